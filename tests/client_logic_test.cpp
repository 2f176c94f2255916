// Client logic that needs no server: construction rules, request headers,
// the retry decision table, status mapping, header parsing, the retry timer,
// percent-encoding and the masked wire trace.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "qx_test_env.h"
#include "qxclnt_curl.h"

namespace {

std::vector<std::string> headerLines(const QXClientCURL& c) {
  std::vector<std::string> out;
  for (curl_slist* p = c.m_headerList; p != nullptr; p = p->next) out.push_back(p->data);
  return out;
}

class ClientLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_root.ok()) << m_root.error();
    m_client.reset(new QXClientCURL("localhost", 1556, CERT_TYPE_HOST, QXCURL_INSECURE));
  }
  QXTestRoot m_root;
  std::unique_ptr<QXClientCURL> m_client;
};

TEST_F(ClientLogicTest, ConstructorRejectsBadArguments) {
  struct Case {
    std::string server;
    int port;
    int session;
    int expected;  // thrown status, 0 = constructed
  } cases[] = {
      {"", 1556, 0, 20}, {"h", 0, 0, 20},    {"h", -5, 0, 20},
      {"h", 1, 0, 0},    {"h", 1556, 4, 20}, {"h", 1556, -1, 20},
  };
  for (const Case& c : cases) {
    int thrown = 0;
    try {
      QXClientCURL client(c.server, c.port, CERT_TYPE_HOST,
                          static_cast<QXCurlSessionType>(c.session));
    } catch (int status) {
      thrown = status;
    }
    EXPECT_EQ(c.expected, thrown) << "server=" << c.server << " port=" << c.port
                                  << " session=" << c.session;
  }
}

TEST_F(ClientLogicTest, DefaultHeadersAndLocale) {
  QXClientCURL shortLocale("h", 1, CERT_TYPE_HOST, QXCURL_INSECURE, nullptr, "", true, false, false,
                           "", "", "", "", "", "", false, false, "f");
  QXClientCURL french("h", 1, CERT_TYPE_HOST, QXCURL_INSECURE, nullptr, "", true, false, false, "",
                      "", "", "", "", "", false, false, "fr_FR");
  const std::string media = "application/vnd.arvion+json;version=6.0";
  std::vector<std::string> expected = {"Accept: " + media, "Content-Type: " + media,
                                       "X-Client-ID: " + shortLocale.m_clientId};
  EXPECT_EQ(expected, headerLines(shortLocale));
  expected.push_back("Accept-Language: fr");
  expected[2] = "X-Client-ID: " + french.m_clientId;
  EXPECT_EQ(expected, headerLines(french));
  EXPECT_EQ("QX-CURL-client_logic_test-" + std::to_string(getpid()), french.m_clientId);
  EXPECT_EQ("https://h:1/", french.m_server_url);
}

TEST_F(ClientLogicTest, InstallPathDefaultsOnlyFillKeyForEca) {
  QXClientCURL eca("h", 1, CERT_TYPE_HOST, QXCURL_INSECURE, nullptr, "/opt/x", true, false, false,
                   "ECA", "", "", "", "", "", true);
  EXPECT_EQ("", eca.m_trustStorePath);
  EXPECT_EQ("/opt/x/var/qbss/credentials/keystore/PrivKeyFile.pem", eca.m_keyPath);
  QXClientCURL qxca("h", 1, CERT_TYPE_HOST, QXCURL_INSECURE, nullptr, "/opt/x", true, false, false,
                    "QXCA", "", "", "", "", "", true);
  EXPECT_EQ("/opt/x/var/webtruststore/cacert.pem", qxca.m_trustStorePath);
}

TEST_F(ClientLogicTest, HeaderListOperations) {
  QXClientCURL& c = *m_client;
  c.addHeaderField("Accept: ", "one");
  c.addHeaderField("Accept: ", "two");
  int acceptLines = 0;
  for (const std::string& l : headerLines(c)) acceptLines += l.rfind("Accept: ", 0) == 0;
  EXPECT_EQ(1, acceptLines);
  std::string value;
  EXPECT_EQ(0, c.getHTTPRequestHeader("Accept: ", value));
  EXPECT_EQ("two", value);

  EXPECT_TRUE(c.findHeaderField("ID"));  // substring of X-Client-ID
  EXPECT_FALSE(c.findHeaderField("Authorization"));
  c.deleteHeaderField("X-Client-ID");
  EXPECT_FALSE(c.findHeaderField("ID"));
  EXPECT_EQ(227, c.getHTTPRequestHeader("X-Client-ID", value));

  c.setJsonMediaTypeAPIVersion("5.0");
  EXPECT_EQ(0, c.getHTTPRequestHeader("Content-Type: ", value));
  EXPECT_EQ("application/vnd.arvion+json;version=5.0", value);
  EXPECT_TRUE(c.findHeaderField("X-Client-ID: QX-CURL-"));
  // A version read from a response header cannot smuggle in a header line.
  EXPECT_EQ(20, c.setJsonMediaTypeAPIVersion("5.0\r\nX-Evil: 1"));
  EXPECT_FALSE(c.findHeaderField("X-Evil"));

  c.deleteHeaderField("Accept");
  c.deleteHeaderField("Content-Type");
  c.deleteHeaderField("X-Client-ID");
  EXPECT_TRUE(headerLines(c).empty());
  EXPECT_FALSE(c.findHeaderField("Accept"));
}

TEST_F(ClientLogicTest, NextConnectRetryActionTable) {
  struct Case {
    int status, curlError, http;
    bool tunnel;
    int expected;
  } cases[] = {
      {8003, 0, 503, false, 1}, {8003, 0, 503, true, 3},  // 503 retries
      {26, 35, 0, false, 0},    {26, 35, 400, true, 0},   // TLS failure
      {26, 35, 200, true, 3},   {26, 35, 0, true, 0},     // tunnel up, TLS down
      {0, 0, 400, false, 0},    {8500, 7, 0, false, 2},   // refused directly
      {8500, 7, 0, true, 4},    {42, 56, 502, true, 0},   // tunnel says host down
      {42, 56, 502, false, 0},  {42, 56, 0, true, 4},     // tunnel down
      {42, 56, 0, false, 0},    {8504, 60, 0, true, 4},   // unknown issuer
      {8504, 60, 0, false, 0},  {8509, 60, 0, true, 4},   // wrong name
      {8509, 60, 0, false, 0},  {8503, 5, 0, true, 4},    // proxy unresolved
      {8503, 5, 0, false, 0},   {41, 28, 0, false, 0},    // timeout
      {8509, 7, 0, true, 4},    {42, 56, 504, true, 0},
  };
  // The tunnel's answer names this client's master (the verdicts for a
  // wrong master are checked with the tunnel road).
  m_client->m_responseHeaders =
      "HTTP/1.1 200 Connection established\r\nX-Target-Master: localhost\r\n";
  for (const Case& c : cases) {
    m_client->m_curlError = c.curlError;
    m_client->m_httpCode = c.http;
    EXPECT_EQ(c.expected, m_client->decideNextConnectRetryAction(c.status, c.tunnel))
        << "status=" << c.status << " curl=" << c.curlError << " http=" << c.http
        << " tunnel=" << c.tunnel;
  }
}

TEST_F(ClientLogicTest, CurlErrorMapping) {
  struct Case {
    int curlError;
    int sslCtxError;
    int expected;
  } cases[] =
      {
          {0, 0, 0},     {2, 0, 103},   {3, 0, 8502},  {6, 0, 47},       {7, 0, 8500},
          {9, 0, 8501},  {23, 0, 44},   {55, 0, 44},   {26, 0, 42},      {56, 0, 42},
          {27, 0, 10},   {28, 0, 41},   {35, 0, 26},   {42, 8787, 8787}, {42, 8786, 8503},
          {42, 0, 8503}, {58, 0, 8511}, {77, 0, 8508}, {1, 0, 8503},     {5, 0, 8503},
          {78, 0, 8503}, {99, 0, 8503}, {60, 0, 8510},  // no transfer yet: no certificate to
                                                        // explain the failure
      };
  for (const Case& c : cases) {
    m_client->m_curlError = c.curlError;
    m_client->m_sslCtxErrorCode = c.sslCtxError;
    EXPECT_EQ(c.expected, m_client->mapCurlError()) << "curl=" << c.curlError;
  }
}

TEST(ClientStatus, SslVerifyErrorCodeReverseTable) {
  const std::pair<int, int> cases[] = {
      {5982, 3},  {9314, 12}, {9318, 23}, {9321, 3},  {9328, 5},  {9329, 8},
      {9330, 11}, {9331, 15}, {9332, 16}, {9333, 33}, {9334, 35}, {9335, 36},
      {9336, 44}, {9337, 54}, {8504, 1},  {0, 1},     {8506, 1},  {-1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, getSSLVerifyErrorCode(c.first)) << c.first;
}

TEST_F(ClientLogicTest, HttpHeaderFieldParsing) {
  struct Case {
    std::string headers, field;
    int status;
    std::string value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Arvion-API-Version: 6.0\r\n\r\n", "X-Arvion-API-Version", 0, "6.0"},
      {"X: \"a b\"\r\n", "X", 0, "a b"},
      {"X: a b\r\n", "X", 0, "a"},
      {"X:\t  v\n", "X", 0, "v"},
      {"X: 6.0", "X", 227, ""},  // no line end after the value
      {"Y: 1\r\n", "X", 227, ""},
      {"x: 1\r\n", "X", 227, ""},  // case-sensitive
      {"X: \"ab\r\n", "X", 7610, ""},
      {"X: a\"b c\"\r\n", "X", 0, "b c"},    // quote before the first blank opens a quoted value
      {"Y: X: v\r\nX: w\r\n", "X", 0, "v"},  // first match wins, even inside a value
      {"X: 1\r\n", "", 20, ""},
      {"", "X", 227, ""},
  };
  for (const Case& c : cases) {
    m_client->m_responseHeaders = c.headers;
    std::string value = "stale";
    EXPECT_EQ(c.status, m_client->getHttpHeaderField(c.field, value)) << c.headers;
    if (c.status == 0) {
      EXPECT_EQ(c.value, value) << c.headers;
    }
  }
  const std::pair<std::string, int> ttls[] = {
      {"X-Cache-Validity: 5\r\n", 5},
      {"", 0},
      {"X-Cache-Validity: junk\r\n", 0},
      {"X-Cache-Validity: -1\r\n", -1},
      // Out of range saturates instead of wrapping into -1 ("do not cache").
      {"X-Cache-Validity: 99999999999999\r\n", INT_MAX},
      {"X-Cache-Validity: -99999999999999\r\n", INT_MIN},
  };
  for (const auto& t : ttls) {
    m_client->m_responseHeaders = t.first;
    EXPECT_EQ(t.second, m_client->getCacheTTLFromAPIHeader()) << t.first;
  }
}

TEST_F(ClientLogicTest, ConfigurationSwitchFallsBackToDefault) {
  ASSERT_TRUE(m_root.writeConfig("SW_ON = yes\nSW_OFF = no\nSW_BAD = maybe\n"));
  struct Case {
    const char* key;
    bool dflt, expected;
  } cases[] = {{"SW_ON", false, true},
               {"SW_OFF", true, false},
               {"SW_MISSING", true, true},
               {"SW_MISSING", false, false},
               {"SW_BAD", true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, m_client->qxcurl_bpconf_keyvalue_state(c.key, c.dflt)) << c.key;
  }
}

// A token manager that answers from a script, and a transfer stand-in that
// records the Authorization line each attempt carried.
class ScriptedTokens : public TokenManager_Base {
 public:
  int getToken(const std::string&, std::string& token, bool forceNew,
               std::vector<std::string>*) override {
    int rc = forceNew ? refreshStatus : fetchStatus;
    if (rc == 0) token = forceNew ? "fresh" : "cached";
    return rc;
  }
  bool isRetryRequired(int, const std::string&) override { return retryAnswers-- > 0; }
  void setupCurlOption(QXClientCURL*) override {}
  int fetchStatus = 0, refreshStatus = 0, retryAnswers = 0;
};

QXClientCURL* g_performing = nullptr;
std::vector<std::string> g_sentAuth;
CURLcode recordAttempt(CURL*) {
  std::string auth = "-";
  for (curl_slist* p = g_performing->m_headerList; p != nullptr; p = p->next) {
    if (std::string(p->data).rfind("Authorization: ", 0) == 0) auth = p->data + 15;
  }
  g_sentAuth.push_back(auth);
  return CURLE_OK;
}

TEST_F(ClientLogicTest, TokenFetchAndSingleRefresh) {
  struct Case {
    QXCurlSessionType session;
    int fetch, refresh, retryAnswers, status;
    std::vector<std::string> sent;  // Authorization of each attempt, "-" for none
  } cases[] = {
      {QXCURL_USE_TOKEN, 0, 0, 0, 0, {"cached"}},
      {QXCURL_USE_TOKEN, 7, 0, 0, 5930, {}},
      {QXCURL_USE_TPCA_CERT, 7, 0, 0, 0, {"-"}},  // not even the last call's token
      {QXCURL_USE_TOKEN, 0, 0, 1, 0, {"cached", "fresh"}},
      {QXCURL_USE_TOKEN, 0, 0, 5, 0, {"cached", "fresh"}},  // refreshed once only
      {QXCURL_USE_TOKEN, 0, 7, 1, 5930, {"cached"}},
      {QXCURL_USE_TPCA_CERT, 0, 7, 1, 0, {"cached", "-"}},
      {QXCURL_INSECURE, 0, 0, 5, 0, {"from-an-earlier-call"}},
  };
  QXClientCURL::T_setCurlEasyPerformer(&recordAttempt);
  for (const Case& c : cases) {
    ScriptedTokens tokens;
    QXClientCURL client("h", 1, CERT_TYPE_HOST, c.session, &tokens);
    g_performing = &client;
    client.addHeaderField("Authorization: ", "from-an-earlier-call");
    tokens.fetchStatus = c.fetch;
    tokens.refreshStatus = c.refresh;
    tokens.retryAnswers = c.retryAnswers;
    g_sentAuth.clear();
    EXPECT_EQ(c.status, client.performCurlOperation()) << "session " << c.session;
    EXPECT_EQ(c.sent, g_sentAuth) << "session " << c.session << " fetch " << c.fetch << " refresh "
                                  << c.refresh;
    EXPECT_EQ(c.sent.size() > 1 && c.sent[1] == "fresh", client.isTokenRefreshed());
  }
  QXClientCURL::T_setCurlEasyPerformer(nullptr);
}

TEST_F(ClientLogicTest, RetryTimerQueue) {
  struct Case {
    int window, count, interval, remainder;
  } cases[] = {{12, 2, 5, 2}, {120, 10, 12, 0}, {55, 10, 5, 5}, {3, 0, 5, 3}, {50, 10, 5, 0}};
  for (const Case& c : cases) {
    for (int run = 0; run < 20; ++run) {
      m_client->m_retryTimerQueue = std::queue<int>();
      m_client->populateTimerQueue(c.window);
      std::vector<int> sleeps;
      for (auto q = m_client->m_retryTimerQueue; !q.empty(); q.pop()) sleeps.push_back(q.front());
      ASSERT_EQ(static_cast<size_t>(c.count + (c.remainder ? 1 : 0)), sleeps.size()) << c.window;
      int moment = 0;
      for (int i = 0; i < c.count; ++i) {
        moment += sleeps[i];
        EXPECT_GE(moment, 1 + i * c.interval) << c.window;
        EXPECT_LE(moment, (i + 1) * c.interval) << c.window;
      }
      if (c.remainder) {
        EXPECT_EQ(c.remainder, sleeps.back());
      }
      EXPECT_LE(std::accumulate(sleeps.begin(), sleeps.end(), 0), c.window);
    }
  }
  for (int window : {0, -7}) {
    m_client->m_retryTimerQueue = std::queue<int>();
    m_client->populateTimerQueue(window);
    EXPECT_TRUE(m_client->m_retryTimerQueue.empty());
  }
  // A window already over leaves nothing to plan: one second.
  m_client->m_connectionTimeout = 5;
  m_client->m_connection_start_time = time(nullptr) - 100;
  EXPECT_EQ(1, m_client->getNextConnectionRetryTime());
}

TEST(ClientEncoding, PercentEncodeDecode) {
  std::string out = "untouched";
  EXPECT_EQ(20, percentEncodeUriPart("", out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(0, percentDecodeUriPart("", out));
  EXPECT_EQ("", out);

  const std::pair<std::string, std::string> pairs[] = {
      {"a b/c", "a%20b%2Fc"}, {"plain-_.~", "plain-_.~"}, {"é", "%C3%A9"}, {"%", "%25"}};
  for (const auto& p : pairs) {
    EXPECT_EQ(0, percentEncodeUriPart(p.first, out));
    EXPECT_EQ(p.second, out);
    EXPECT_EQ(0, percentDecodeUriPart(p.second, out));
    EXPECT_EQ(p.first, out);
  }
  EXPECT_EQ(0, percentDecodeUriPart("a%00b", out));
  EXPECT_EQ(std::string("a\0b", 3), out);
}

TEST_F(ClientLogicTest, JsonStringWrapping) {
  m_client->m_responseBody = std::string("line\n\"q\"\0z", 10);
  std::string json;
  ASSERT_EQ(0, m_client->makeJsonResponseFromString(json));
  m_client->m_responseBody = json;
  ASSERT_EQ(0, m_client->makeStringResponseFromJson());
  EXPECT_EQ(std::string("line\n\"q\"\0z", 10), m_client->m_responseBody);

  const std::pair<std::string, int> bad[] = {{"", 20},
                                             {"not json", 7617},
                                             {"[1]", 7617},
                                             {"{\"QX_STRING_RESPONSE\": 1}", 7610},
                                             {"{\"other\": \"x\"}", 7610}};
  for (const auto& b : bad) {
    m_client->m_responseBody = b.first;
    EXPECT_EQ(b.second, m_client->makeStringResponseFromJson()) << b.first;
    EXPECT_EQ(b.first, m_client->m_responseBody);
  }
}

class ClientTraceTest : public ::testing::Test {
 protected:
  std::vector<std::string> trace(curl_infotype type, const std::string& data) {
    m_capture.clear();
    std::string copy = data;
    QXClientCURL::curl_debug_logger(nullptr, type, &copy[0], copy.size(), nullptr);
    std::vector<std::string> out;
    for (const QXLogLine& l : m_capture.lines()) {
      if (l.tag == "curl_debug_logger()") out.push_back(l.text);
    }
    return out;
  }
  QXLogCapture m_capture;
};

TEST_F(ClientTraceTest, HeadersAreMaskedUnlessAllowed) {
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer eyJhbGciOi.eyJzdWIi.sig", "Authorization: ***"},
      {"Content-Type: application/json", "Content-Type: application/json"},
      {"content-type: x", "content-type: ***"},  // case-sensitive allow-list
      {"X-Secret: abc", "X-Secret: ***"},
      {"X_Token: abc", "X_Token: ***"},
      {"Authorization : abc", "Authorization : ***"},
      {" folded-abc", " ***"},
      {"GET /arvion/ping HTTP/1.1", "GET /arvion/ping HTTP/1.1"},
      {"CONNECT mh:1556 HTTP/1.1", "CONNECT mh:1556 HTTP/1.1"},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    for (curl_infotype type : {CURLINFO_HEADER_OUT, CURLINFO_HEADER_IN}) {
      std::vector<std::string> lines = trace(type, c.first + "\r\n");
      ASSERT_EQ(2u, lines.size()) << c.first;
      EXPECT_EQ("0000: " + c.second, lines[1]);
    }
  }
}

// Every credential member, at any depth and in any letter case; the secret
// text must not survive in the trace.
TEST_F(ClientTraceTest, CredentialMembersAreMasked) {
  struct Case {
    std::string body, mustContain, secret;
  } cases[] = {
      {"{\"userName\":\"a\",\"password\":\"se\\\"cret\"}", "\"password\":\"***\"}", "cret"},
      {"{\"x\": {\"PassPhrase\" : \"p2\"}}", "\"PassPhrase\" : \"***\"", "p2"},
      {"{\"password\":\"unterminated", "\"password\":\"***", "unterminated"},
      {"{\"token\":\"eyJsecret1\",\"validity\":3600}", "\"validity\":3600", "secret1"},
      {"[{\"accessToken\":\"s2\",\"tokenType\":\"Bearer\"}]", "\"tokenType\":\"Bearer\"", "s2"},
      {"{\"a\":{\"b\":[{\"SESSIONTOKEN\":\"s3\"}]}}", "\"SESSIONTOKEN\":\"***\"", "s3"},
      {"{\"apiKey\": 123456, \"n\":1}", "\"apiKey\": ***, \"n\":1", "123456"},
      {"{\"clientSecret\":\"s4\",\"Authorization\":\"Bearer s5\"}", "\"clientSecret\":\"***\"",
       "s5"},
      {"{\"passwordHint\":\"keep\",\"note\":\"token\"}", "keep", "***"},
  };
  for (const Case& c : cases) {
    for (curl_infotype type : {CURLINFO_DATA_OUT, CURLINFO_DATA_IN}) {
      std::string all;
      for (const std::string& l : trace(type, c.body)) all += l.substr(l.find(':') + 2);
      EXPECT_NE(std::string::npos, all.find(c.mustContain)) << c.body << " -> " << all;
      EXPECT_EQ(std::string::npos, all.find(c.secret)) << c.body << " -> " << all;
    }
  }
}

// A value cut by a chunk boundary stays masked in the next chunk, and only
// until its end; a new body starts clean.
TEST_F(ClientTraceTest, CredentialSplitAcrossChunksIsMasked) {
  QXTestRoot root;
  QXClientCURL client("h", 1, CERT_TYPE_HOST, QXCURL_INSECURE);
  auto dump = [&](curl_infotype type, std::string data) {
    m_capture.clear();
    QXClientCURL::curl_debug_logger(nullptr, type, &data[0], data.size(), &client);
    std::string all;
    for (const QXLogLine& l : m_capture.lines()) {
      if (l.tag == "curl_debug_logger()" && l.text.find(": ") != std::string::npos)
        all += l.text.substr(l.text.find(": ") + 2);
    }
    return all;
  };
  EXPECT_EQ(std::string::npos, dump(CURLINFO_DATA_IN, "{\"token\":\"eyJhead.pay").find("pay"));
  std::string rest = dump(CURLINFO_DATA_IN, "load.tail\",\"validity\":3600}");
  EXPECT_EQ(std::string::npos, rest.find("tail")) << rest;
  EXPECT_NE(std::string::npos, rest.find("\"validity\":3600")) << rest;
  dump(CURLINFO_DATA_IN, "{\"token\":\"open");
  dump(CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(std::string::npos, dump(CURLINFO_DATA_IN, "plain").find("plain"));
}

TEST_F(ClientTraceTest, DumpFormat) {
  EXPECT_EQ((std::vector<std::string>{"=> Send header, 0000000006 bytes (0x00000006) ", "0000: ab",
                                      "0004: cd"}),
            trace(CURLINFO_HEADER_OUT, "ab\r\ncd"));
  std::string wide(70, 'x');
  wide[3] = '\x01';
  std::vector<std::string> lines = trace(CURLINFO_DATA_IN, wide);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("<=  Recv  data, 0000000070 bytes (0x00000046) ", lines[0]);
  EXPECT_EQ("0000: xxx." + std::string(60, 'x'), lines[1]);
  EXPECT_EQ("0040: xxxxxx", lines[2]);
  EXPECT_EQ((std::vector<std::string>{"== Info: connected"}), trace(CURLINFO_TEXT, "connected"));
  EXPECT_TRUE(trace(CURLINFO_SSL_DATA_IN, "secret").empty());
}

}  // namespace
