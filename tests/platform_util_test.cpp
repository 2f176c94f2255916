#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/qx_config.h"
#include "platform/qx_util.h"
#include "platform/qx_wnet.h"
#include "qxcurl/qx_status.h"
#include "testing/fixture/qx_test_env.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(UtilTest, CompareApiVersion) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"6.0", "10.0", -1}, {"6", "6.0", 0},       {"6.1", "6.0.9", 1},
               {nullptr, "0.0", 0}, {nullptr, "1", -1},    {"abc", "0", 0},
               {"6a", "6", 0},      {"1.x.2", "1.0.2", 0}, {"99999999999999999999999", "1", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, sign(compare_api_version(c.a, c.b)))
        << (c.a ? c.a : "null") << " vs " << c.b;
    EXPECT_EQ(-c.expected, sign(compare_api_version(c.b, c.a)));
  }
}

TEST(UtilTest, MaskJwt) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJob3N0In0.c2lnbmF0dXJlQ";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {jwt, "ey...Q"},
      {"Bearer " + jwt + "\r\n", "Bearer ey...Q\r\n"},
      {"a=" + jwt + "&b=" + jwt + ".", "a=ey...Q&b=ey...Q."},
      {"eyJhbGciOiJub25lIn0.eyJ4IjoxfQ.",
       "ey..."
       "."},  // unsigned token: empty signature
      {"eyJnotajwt", "eyJnotajwt"},
      {"eyJa.b", "eyJa.b"},
      {"xeyJa.b.c", "xeyJa.b.c"},  // not at a token boundary
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, mask_jwt(c.in)) << c.in;
}

// The list in qx_status.h gives every status its text by construction.
TEST(StatusTest, UnknownStatusesAreNamedAndStable) {
  const char* first = getECmsg(424242);
  EXPECT_STREQ("Unknown status 424242", first);
  EXPECT_STREQ("Unknown status -7", getECmsg(-7));
  const char* seen[4] = {};
  std::thread threads[4];
  for (int t = 0; t < 4; ++t) threads[t] = std::thread([&seen, t] { seen[t] = getECmsg(424242); });
  for (auto& th : threads) th.join();
  for (const char* p : seen) EXPECT_EQ(first, p);
  // Garbage cannot grow the table without end, and still gets a text.
  for (int i = 0; i < 5000; ++i) ASSERT_NE(nullptr, getECmsg(1000000 + i));
  EXPECT_EQ(first, getECmsg(424242));
}

TEST(UtilTest, ProcessFacts) {
  EXPECT_EQ("platform_util_test", get_exe_basename());

  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  char messages[32], ctype[32], tiny[4];
  EXPECT_EQ(0, ovgetlocaleEx(messages, ctype, nullptr, nullptr, nullptr, sizeof messages));
  EXPECT_STREQ("fr_FR.UTF-8", messages);
  EXPECT_STREQ("de_DE.UTF-8", ctype);
  EXPECT_EQ(0, ovgetlocaleEx(tiny, nullptr, nullptr, nullptr, nullptr, sizeof tiny));
  EXPECT_STREQ("fr_", tiny);
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  EXPECT_EQ(0, ovgetlocaleEx(messages, nullptr, nullptr, nullptr, nullptr, sizeof messages));
  EXPECT_STREQ("C", messages);
}

TEST(UtilTest, ConfigurationSwitches) {
  QXTestRoot root;
  struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(nullptr, me);
  std::string myName = me->pw_name;
  std::string otherName = geteuid() == 0 ? "nobody" : "root";
  struct Case {
    std::string config;
    int feature1;
    int feature2;
    int admin;
  } cases[] = {
      {"", 0, 0, 0},
      {"FEATURE_1 = yes\nFEATURE_2 = maybe\n", 1, 0, 0},
      {"SERVICE_USER = " + myName + "\n", 0, 0, 1},
      {"SERVICE_USER = " + std::to_string(geteuid()) + "\n", 0, 0, 1},
      {"SERVICE_USER = " + otherName + "\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    root.writeConfig(c.config);
    EXPECT_EQ(c.feature1, IsFeatureEnabled_c(1)) << c.config;
    EXPECT_EQ(c.feature2, IsFeatureEnabled_c(2)) << c.config;
    EXPECT_EQ(c.admin, is_current_user_configured_service_admin(0) ? 1 : 0) << c.config;
  }
}

TEST(WnetTest, IsServerNeedsThisMachineAndTheConfiguration) {
  QXTestRoot root;
  char host[256] = {0};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  struct Case {
    std::string config;
    const char* host;
    bool expected;
  } cases[] = {
      {"", "localhost", false},
      {"IS_SERVER = YES\n", "localhost", true},
      {"IS_SERVER = YES\n", host, true},
      {std::string("SERVER = ") + host + "\n", "localhost", true},
      {"SERVER = remote\nSERVER = " + std::string(host) + "\n", "localhost", false},
  };
  for (const Case& c : cases) {
    root.writeConfig(c.config);
    EXPECT_EQ(c.expected, wnet_is_server(c.host)) << c.config << " / " << c.host;
  }
  EXPECT_FALSE(wnet_is_server(nullptr));
}

}  // namespace
