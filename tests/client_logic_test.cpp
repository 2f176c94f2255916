// Client logic that needs no server: construction rules, request headers,
// the retry rules, status mapping, header parsing, percent-encoding and the
// masked wire trace.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "client/qxclnt_retry.h"
#include "qxcurl/qx_status.h"
#include "qxcurl/qxclnt_curl.h"
#include "testing/fixture/qx_test_env.h"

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

TEST_F(ClientLogicTest, ConstructionRulesAndDefaults) {
  struct Case {
    std::string server;
    int port;
    int session;
    int expected;  // thrown status, 0 = constructed
  } cases[] = {
      {"", 1556, 0, QX_ERR_BAD_ARGUMENT},
      {"h", 0, 0, QX_ERR_BAD_ARGUMENT},
      {"h", 1, 0, 0},
      {"h", 1556, 4, QX_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    int thrown = 0;
    try {
      QXClientCURL client(c.server, c.port, CERT_TYPE_HOST,
                          static_cast<QXCurlSessionType>(c.session));
    } catch (int status) {
      thrown = status;
    }
    EXPECT_EQ(c.expected, thrown) << c.server << " " << c.port << " " << c.session;
  }
}

TEST_F(ClientLogicTest, HeaderListOperations) {
  QXClientCURL& c = *m_client;
  c.addHeaderField("Accept: ", "one");
  c.addHeaderField("Accept: ", "two");  // replaces, never a second line
  std::string value;
  EXPECT_EQ(0, c.getHTTPRequestHeader("Accept: ", value));
  EXPECT_EQ("two", value);
  EXPECT_EQ(3u, headerLines(c).size());
  // A version read from a response header cannot smuggle in a header line.
  EXPECT_EQ(QX_ERR_BAD_ARGUMENT, c.setJsonMediaTypeAPIVersion("5.0\r\nX-Evil: 1"));
  EXPECT_FALSE(c.findHeaderField("X-Evil"));
}

// A 503 retries where it went; a TLS failure behind a tunnel that answered
// 200 retries the tunnel; a refusal, a tunnel that is down (no answer to
// CONNECT), an unknown issuer or a wrong name behind a tunnel, or a proxy name
// that does not resolve, move on to the next tunnel; the rest stop.
TEST(ClientRetry, NextActionTable) {
  using namespace qxretry;
  struct Case {
    int status, curlError, http;
    bool tunnel;
    int expected;
  } cases[] = {
      {8003, 0, 503, false, RETRY_DIRECT},
      {8003, 0, 503, true, RETRY_TUNNEL},
      {QX_ERR_TLS_CONNECT, 35, 0, false, STOP},
      {QX_ERR_TLS_CONNECT, 35, 200, true, RETRY_TUNNEL},
      {QX_ERR_TLS_CONNECT, 35, 0, true, STOP},
      {0, 0, 400, false, STOP},
      {QX_ERR_CONNECT, 7, 0, false, NEXT_SILENT},
      {QX_ERR_CONNECT, 7, 0, true, NEXT_TUNNEL},
      {QX_ERR_RECEIVE, 56, 502, true, STOP},
      {QX_ERR_RECEIVE, 56, 0, true, NEXT_TUNNEL},
      {QX_ERR_RECEIVE, 56, 0, false, STOP},
      {QX_ERR_UNKNOWN_ISSUER, 60, 0, true, NEXT_TUNNEL},
      {QX_ERR_HOST_MISMATCH, 60, 0, true, NEXT_TUNNEL},
      {QX_ERR_HOST_MISMATCH, 60, 0, false, STOP},
      {QX_ERR_CURL_OTHER, 5, 0, true, NEXT_TUNNEL},
      {QX_ERR_CURL_OTHER, 5, 0, false, STOP},
      {QX_ERR_TIMEOUT, 28, 0, false, STOP},
  };
  // The tunnel names this client's master (a wrong master is the tunnel road's).
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected,
              decideNextAction(
                  Attempt{c.status, c.curlError, c.http, c.tunnel}, [] { return true; }, "test"))
        << "status=" << c.status << " curl=" << c.curlError << " http=" << c.http
        << " tunnel=" << c.tunnel;
  }
}

TEST_F(ClientLogicTest, RetryWindowPlan) {
  struct Case {
    int window, count, interval, remainder;
  } cases[] = {{12, 2, 5, 2}, {120, 10, 12, 0}, {55, 10, 5, 5}, {3, 0, 5, 3}};
  for (const Case& c : cases) {
    const qxretry::Plan p = qxretry::plan(c.window);
    EXPECT_EQ(c.count, p.count) << c.window;
    EXPECT_EQ(c.interval, p.interval) << c.window;
    EXPECT_EQ(c.remainder, p.remainder) << c.window;
    // Each retry lands inside its own interval, whatever the random source says.
    for (int r : {0, 7, INT_MAX}) {
      std::vector<int> gaps = qxretry::randomGaps(p.count, p.interval, [r] { return r; });
      ASSERT_EQ(static_cast<size_t>(p.count), gaps.size());
      int moment = 0;
      for (int i = 0; i < p.count; ++i) {
        moment += gaps[i];
        EXPECT_GE(moment, 1 + i * p.interval) << c.window;
        EXPECT_LE(moment, (i + 1) * p.interval) << c.window;
      }
      EXPECT_LE(moment + p.remainder, c.window);
    }
  }
  m_client->populateTimerQueue(-7);
  EXPECT_TRUE(m_client->m_retryTimerQueue.empty());
}

// Certificate problems (60) need the transfer's certificate to be explained;
// before any transfer they are 8510.
TEST_F(ClientLogicTest, CurlErrorMapping) {
  const struct {
    int status;
    std::vector<int> curlErrors;
  } cases[] = {
      {QX_OK, {0}},
      {QX_ERR_CURL_INIT, {2}},
      {QX_ERR_BAD_URL, {3}},
      {QX_ERR_RESOLVE, {6}},
      {QX_ERR_CONNECT, {7}},
      {QX_ERR_SEND, {23, 55}},
      {QX_ERR_RECEIVE, {26, 56}},
      {QX_ERR_TIMEOUT, {28}},
      {QX_ERR_TLS_CONNECT, {35}},
      {QX_ERR_CLIENT_CERT, {58}},
      {QX_ERR_TRUST_STORE, {77}},
      {QX_ERR_NO_CERT_INFO, {60}},
      {QX_ERR_CURL_OTHER, {1, 5, 42, 78, 99}},
  };
  for (const auto& c : cases) {
    for (int curl : c.curlErrors) {
      m_client->m_curlError = curl;
      EXPECT_EQ(c.status, m_client->mapCurlError()) << "curl=" << curl;
    }
  }
  // An abort by the TLS set-up callback is a FIPS refusal only when it says so.
  m_client->m_curlError = 42;
  for (int ctx : {QX_ERR_KEY_NOT_FIPS, 8786}) {
    m_client->m_sslCtxErrorCode = ctx;
    EXPECT_EQ(ctx == QX_ERR_KEY_NOT_FIPS ? ctx : QX_ERR_CURL_OTHER, m_client->mapCurlError());
  }
  // Back from a status to the verification result it stands for.
  const std::pair<int, int> verify[] = {
      {QX_ERR_CRL_UNAVAILABLE, 3}, {QX_ERR_CERT_REVOKED, 23}, {QX_ERR_CRL_PATH, 54}, {-1, 1}};
  for (const auto& v : verify) EXPECT_EQ(v.second, getSSLVerifyErrorCode(v.first)) << v.first;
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
      {"X: 6.0", "X", QX_ERR_HEADER_FIELD, ""},    // no line end after the value
      {"x: 1\r\n", "X", QX_ERR_HEADER_FIELD, ""},  // case-sensitive
      {"X: \"ab\r\n", "X", QX_ERR_BAD_RESPONSE, ""},
      {"X: a\"b c\"\r\n", "X", 0, "b c"},    // quote before the first blank opens a quoted value
      {"Y: X: v\r\nX: w\r\n", "X", 0, "v"},  // first match wins, even inside a value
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
      {"X-Cache-Validity: junk\r\n", 0},
      {"X-Cache-Validity: -1\r\n", -1},
      // Out of range saturates instead of wrapping into -1 ("do not cache").
      {"X-Cache-Validity: 99999999999999\r\n", INT_MAX},
  };
  for (const auto& t : ttls) {
    m_client->m_responseHeaders = t.first;
    EXPECT_EQ(t.second, m_client->getCacheTTLFromAPIHeader()) << t.first;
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
      {QXCURL_USE_TOKEN, 7, 0, 0, QX_ERR_TOKEN, {}},
      {QXCURL_USE_TPCA_CERT, 7, 0, 0, 0, {"-"}},  // not even the last call's token
      {QXCURL_USE_TOKEN, 0, 0, 1, 0, {"cached", "fresh"}},
      {QXCURL_USE_TOKEN, 0, 0, 5, 0, {"cached", "fresh"}},  // refreshed once only
      {QXCURL_USE_TOKEN, 0, 7, 1, QX_ERR_TOKEN, {"cached"}},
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

TEST_F(ClientLogicTest, EncodingAndStringWrapping) {
  std::string out = "untouched";
  EXPECT_EQ(QX_ERR_BAD_ARGUMENT, percentEncodeUriPart("", out));
  EXPECT_EQ(0, percentEncodeUriPart("a b/é", out));
  EXPECT_EQ("a%20b%2F%C3%A9", out);
  EXPECT_EQ(0, percentDecodeUriPart("a%00b", out));
  EXPECT_EQ(std::string("a\0b", 3), out);

  const std::pair<std::string, int> bad[] = {{"not json", QX_ERR_JSON_PARSE},
                                             {"{\"other\": \"x\"}", QX_ERR_BAD_RESPONSE}};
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
      {"X-Secret: abc", "X-Secret: ***"},
      {" folded-abc", " ***"},
      {"GET /arvion/ping HTTP/1.1", "GET /arvion/ping HTTP/1.1"},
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
  EXPECT_EQ((std::vector<std::string>{"== Info: connected"}), trace(CURLINFO_TEXT, "connected"));
  EXPECT_TRUE(trace(CURLINFO_SSL_DATA_IN, "secret").empty());
}

}  // namespace
