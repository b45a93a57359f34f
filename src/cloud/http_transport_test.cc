#include "cloud/http_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fake_clock.h"
#include "support/cloud_standin.h"

namespace sv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CloudStandin;

// Transient codes are ones a prompt retry may cure: timeouts, refused or reset connections, cut
// transfers, HTTP/2 failures and an aborted callback. The others fail the same way again:
// certificate and CA problems, a bad URL or protocol, a local write error, redirect loops, memory,
// and CURLE_OK itself.
TEST(TransientTest, CurlCodes) {
  const struct {
    CURLcode code;
    bool transient;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, true},
      {CURLE_COULDNT_CONNECT, true},
      {CURLE_COULDNT_RESOLVE_HOST, true},
      {CURLE_SEND_ERROR, true},
      {CURLE_RECV_ERROR, true},
      {CURLE_GOT_NOTHING, true},
      {CURLE_PARTIAL_FILE, true},
      {CURLE_HTTP2, true},
      {CURLE_HTTP2_STREAM, true},
      {CURLE_ABORTED_BY_CALLBACK, true},
      {CURLE_OK, false},
      {CURLE_PEER_FAILED_VERIFICATION, false},
      {CURLE_SSL_CACERT_BADFILE, false},
      {CURLE_URL_MALFORMAT, false},
      {CURLE_UNSUPPORTED_PROTOCOL, false},
      {CURLE_WRITE_ERROR, false},
      {CURLE_TOO_MANY_REDIRECTS, false},
      {CURLE_OUT_OF_MEMORY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(IsTransientCurlCode(c.code), c.transient);
  }
}

// There are three routes to a transient verdict: the error's own flag, a context end (canceled or
// deadline), or transport details containing one of the known texts. A body-too-large error stays
// non-transient.
TEST(TransientTest, ErrorsByFlagContextAndText) {
  AgentError flagged = MakeAgentError(kHttpTransportError, "whatever");
  flagged.transient = true;
  const struct {
    AgentError error;
    bool transient;
  } cases[] = {
      {flagged, true},
      {MakeAgentError(kContextCanceled, ""), true},
      {MakeAgentError(kContextDeadlineExceeded, ""), true},
      {MakeAgentError(kHttpTransportError, "read: Connection reset by peer"), true},
      {MakeAgentError(kHttpTransportError, "unexpected EOF"), true},
      {MakeAgentError(kHttpTransportError, "write: broken pipe"), true},
      {MakeAgentError(kHttpTransportError, "dial tcp: connection refused"), true},
      {MakeAgentError(kHttpTransportError, "software caused connection aborted"), true},
      {MakeAgentError(kHttpTransportError, "use of closed network connection"), true},
      {MakeAgentError(kHttpTransportError, "http2: transport connection broken"), true},
      {MakeAgentError(kHttpTransportError, "Temporary failure in name resolution"), true},
      {MakeAgentError(kHttpTransportError, "SSL certificate problem"), false},
      {MakeAgentError(kHttpTransportError, "eof"), false},  // the text rule is "EOF" as written
      {MakeAgentError(kHttpBodyTooLarge, "answer body above 10 bytes"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code + " / " + c.error.details);
    EXPECT_EQ(isTransientHttpError(c.error), c.transient);
  }
}

// The limit is twice the poll timeout, with 60 s standing in for 0 or below. Timeout 0 gives 120
// s, so 121 s ago closes. Timeout -5 also gives 120 s, so 119 s ago keeps. Timeout 20 gives 40 s,
// so 50 s ago closes and 30 s ago keeps.
TEST(PollConnectionsTest, CloseWhenNeverSucceededOrLongAgo) {
  const WallTime now = WallTime(seconds(1'000'000));
  const struct {
    std::optional<WallTime> last;
    int64_t timeout_sec;
    bool close;
  } cases[] = {
      {std::nullopt, 60, true},
      {now - seconds(120), 60, false},  // exactly twice the timeout is not "more than"
      {now - seconds(121), 60, true},
      {now - seconds(121), 0, true},  // 60 when not above 0
      {now - seconds(119), -5, false},
      {now - seconds(50), 20, true},
      {now - seconds(30), 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_sec);
    EXPECT_EQ(shouldCloseIdlePollConnections(c.last, now, c.timeout_sec), c.close);
  }
}

// The poll timeout is the poll seconds plus 15, with 60 replacing values below 1: 0 and -3 give 75
// s, 1 gives 16 s, 30 gives 45 s. The API client keeps no overall limit and leaves deadlines to
// its callers' Contexts.
TEST(PollConnectionsTest, PollRequestTimeout) {
  EXPECT_EQ(PollRequestTimeout(0), seconds(75));
  EXPECT_EQ(PollRequestTimeout(-3), seconds(75));
  EXPECT_EQ(PollRequestTimeout(1), seconds(16));
  EXPECT_EQ(PollRequestTimeout(30), seconds(45));
  SvApiClients clients = newSvApiTransport(30);
  EXPECT_EQ(clients.api->OverallTimeout(), Duration::zero());
  EXPECT_EQ(clients.poll->OverallTimeout(), seconds(45));
}

// A loopback port with nothing listening on it.
int DeadPort() {
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads which one. Closing
  // the socket without listening leaves that loopback port refusing connections, so a connect
  // there fails with a refusal rather than hanging.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// What every API request carries under the service contract (the stand-in refuses less).
std::vector<std::pair<std::string, std::string>> ApiHeaders() {
  return {{"Content-Type", "application/json"},
          {"x-api-id", "cid"},
          {"x-api-key", "secret"},
          {"x-session-id", "sess"},
          {"x-agent-version", "4.3.82"},
          {"x-trace-id", "trace-1"}};
}

class HttpTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = CloudStandin::Start();
    ASSERT_TRUE(s.ok()) << s.error().details;
    standin_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // Resetting before each test clears the answers and recordings left by the previous test, so
  // request counts start from zero.
  void SetUp() override { ASSERT_TRUE(standin_->Reset().ok()); }

  HttpRequest Heartbeat(std::string body = "{}") {
    HttpRequest r;
    r.url = standin_->url() + "/v2/enterprise/e1/agent/a1/heartbeat";
    r.headers = ApiHeaders();
    r.body = std::move(body);
    return r;
  }
  // Waits (briefly, in real time) until the stand-in has recorded `n` requests.
  void AwaitRequests(size_t n) {
    // Polls every 10 ms for up to 500 rounds, about five seconds in all, so a slow start of the
    // client thread does not fail the test.
    for (int i = 0; i < 500; ++i) {
      auto r = standin_->Requests();
      if (r.ok() && r.value().size() >= n) return;
      std::this_thread::sleep_for(milliseconds(10));
    }
    FAIL() << "stand-in never saw the request";
  }

  static CloudStandin* standin_;
};
CloudStandin* HttpTransportTest::standin_ = nullptr;

// Covers both directions: the scripted 202, the non-ASCII body and the reply header come back
// intact, and the JSON body reaches the server byte for byte. Looking up "x-reply" for a header
// sent as "X-Reply" exercises the case-insensitive lookup, and the method is POST because
// Heartbeat never sets one.
TEST_F(HttpTransportTest, SendsRequestAndReturnsStatusHeadersBody) {
  ASSERT_TRUE(standin_
                  ->Script("heartbeat", {{{"status", 202},
                                          {"body", "accepted \u00e9"},
                                          {"headers", {{"X-Reply", "yes"}}}}})
                  .ok());
  CurlHttpClient client({});
  const std::string body = R"({"a":[1,2,"<&>"],"b":"\u00e9"})";
  auto res = client.Do(Heartbeat(body), Context());
  ASSERT_TRUE(res.ok()) << res.error().details;
  EXPECT_EQ(res.value().status, 202);
  EXPECT_EQ(res.value().body, "accepted \u00e9");
  EXPECT_EQ(res.value().Header("x-reply"), "yes");
  EXPECT_EQ(res.value().Header("absent"), std::nullopt);

  auto recs = standin_->Requests("heartbeat");
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs.value().size(), 1u);
  const auto& rec = recs.value()[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/v2/enterprise/e1/agent/a1/heartbeat");
  EXPECT_EQ(rec.body, body);
  EXPECT_EQ(rec.Header("Content-Type"), "application/json");
  EXPECT_EQ(rec.Header("x-api-id"), "cid");
  EXPECT_EQ(rec.Header("Expect"), std::nullopt);
}

TEST_F(HttpTransportTest, ReusesConnectionUntilIdleConnectionsClosed) {
  CurlHttpClient client({});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Do(Heartbeat(), Context()).ok());
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(Heartbeat(), Context()).ok());
  auto recs = standin_->Requests();
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs.value().size(), 3u);
  EXPECT_EQ(recs.value()[0].client_port, recs.value()[1].client_port);
  EXPECT_NE(recs.value()[1].client_port, recs.value()[2].client_port);
}

TEST_F(HttpTransportTest, IgnoresProxiesFromEnvironment) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
  for (const char* var :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(var, dead.c_str(), 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  CurlHttpClient client({});
  auto res = client.Do(Heartbeat(), Context());
  // The variables are cleared before any assertion, so a failure cannot leave them set for later
  // tests in this process.
  for (const char* var :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(var);
  }
  ASSERT_TRUE(res.ok()) << res.error().details;
  EXPECT_EQ(res.value().status, 200);
}

TEST_F(HttpTransportTest, FailuresAndTheirTransience) {
  ASSERT_TRUE(standin_->Script("heartbeat", {{{"close", true}}}).ok());
  CurlHttpClient client({});
  auto nothing = client.Do(Heartbeat(), Context());
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code, kHttpTransportError);
  EXPECT_TRUE(isTransientHttpError(nothing.error())) << nothing.error().details;

  // A refused connection must carry the transient flag itself, not only pass the text rules.
  HttpRequest refused = Heartbeat();
  refused.url = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/v2/agent/register";
  auto r = client.Do(refused, Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kHttpTransportError);
  EXPECT_TRUE(r.error().transient) << r.error().details;

  HttpClientOptions capped_options;
  capped_options.max_body_bytes = 1000;
  CurlHttpClient capped(capped_options);
  HttpRequest huge;
  huge.method = "GET";
  huge.url = standin_->url() + "/download/huge";
  auto big = capped.Do(huge, Context());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, kHttpBodyTooLarge);
  EXPECT_FALSE(isTransientHttpError(big.error()));

  // The client still works after failures.
  auto ok = client.Do(Heartbeat(), Context());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().status, 200);
}

TEST_F(HttpTransportTest, CancelEndsAHangingRequestAtOnce) {
  ASSERT_TRUE(standin_->Script("heartbeat", {{{"delay_ms", 20000}}}).ok());
  CurlHttpClient client({});
  Context ctx = Context().WithCancel();
  std::optional<Result<HttpResponse>> res;
  std::chrono::steady_clock::time_point returned;
  std::thread t([&] {
    res.emplace(client.Do(Heartbeat(), ctx));
    returned = std::chrono::steady_clock::now();
  });
  AwaitRequests(1);
  const auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  t.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->ok());
  EXPECT_EQ(res->error().code, kContextCanceled);
  EXPECT_LT(returned - cancelled, milliseconds(100));
}

// The deadline lies on a FakeClock, so real time never reaches it. Only Advance moves the clock 61
// s, past the 60 s deadline, and the request must end within 100 ms of that, so the transport
// follows the Context's clock.
TEST_F(HttpTransportTest, HandDrivenClockPassingTheDeadlineEndsARequestAtOnce) {
  ASSERT_TRUE(standin_->Script("heartbeat", {{{"delay_ms", 20000}}}).ok());
  CurlHttpClient client({});
  FakeClock clock;
  Context ctx = Context::Background(clock).WithTimeout(seconds(60));
  std::optional<Result<HttpResponse>> res;
  std::chrono::steady_clock::time_point returned;
  std::thread t([&] {
    res.emplace(client.Do(Heartbeat(), ctx));
    returned = std::chrono::steady_clock::now();
  });
  AwaitRequests(1);
  const auto moved = std::chrono::steady_clock::now();
  clock.Advance(seconds(61));
  t.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->ok());
  EXPECT_EQ(res->error().code, kContextDeadlineExceeded);
  EXPECT_LT(returned - moved, milliseconds(100));
}

TEST_F(HttpTransportTest, DeadlinesOfContextAndClient) {
  ASSERT_TRUE(standin_->SetDefault("heartbeat", {{"delay_ms", 20000}}).ok());
  CurlHttpClient client({});
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Heartbeat(), Context().WithTimeout(milliseconds(200)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kContextDeadlineExceeded);
  EXPECT_TRUE(isTransientHttpError(r.error()));

  HttpClientOptions poll_options;
  poll_options.overall_timeout = milliseconds(200);
  CurlHttpClient poll(poll_options);
  auto p = poll.Do(Heartbeat(), Context());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code, kHttpTransportError);
  EXPECT_TRUE(p.error().transient) << p.error().details;
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

// The stand-in's long-poll and heartbeat answers, as other tests of the cloud link rely on them.
TEST_F(HttpTransportTest, StandinLongPollAndHeartbeat) {
  CurlHttpClient client({});
  HttpRequest poll;
  poll.url = standin_->url() + "/v2/enterprise/e1/agent/a1/commands/pop?limit=1&w=1";
  poll.headers = ApiHeaders();
  const auto start = std::chrono::steady_clock::now();
  auto empty = client.Do(poll, Context());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));  // held for w

  const nlohmann::json package = {{"commands", {{{"task", "sync"}, {"trace", {{"id", "t1"}}}}}},
                                  {"metadata", {{"poll_delay_secs", 0}, {"poll_limit", 5}}}};
  ASSERT_TRUE(standin_->QueueCommands(package).ok());
  auto full = client.Do(poll, Context());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().status, 200);
  EXPECT_EQ(nlohmann::json::parse(full.value().body), package);

  ASSERT_TRUE(standin_->SetDrift(-1500).ok());
  auto hb = client.Do(Heartbeat(), Context());
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(nlohmann::json::parse(hb.value().body)["drift_delta_ms"], -1500);

  auto recs = standin_->Requests("poll");
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs.value().size(), 2u);
  EXPECT_EQ(recs.value()[0].query, "limit=1&w=1");
}

// The stand-in keeps the service contract: an API request missing a required header (or sending
// it empty) is refused with 401 and listed apart; a path with "//" is not routed.
TEST_F(HttpTransportTest, StandinRefusesWhatTheServiceWould) {
  CurlHttpClient client({});
  struct Case {
    std::string path;
    std::string drop;   // header left out
    std::string empty;  // header sent empty
    int want_status;
  };
  // Each row leaves out one header or sends it empty. A 401 must list exactly that header as
  // refused (Content-Type with its required value) and record no accepted request. The "//" rows
  // get 404 but still count as one accepted request with no refusal.
  const Case cases[] = {
      {"/v2/agent/register", "", "", 200},
      {"/v2/agent/register", "x-api-key", "", 401},
      {"/v2/agent/register", "x-trace-id", "", 401},
      {"/v2/enterprise/e1/agent/a1/heartbeat", "x-session-id", "", 401},
      {"/v2/enterprise/e1/agent/a1/heartbeat", "", "x-api-id", 401},
      {"/v2/enterprise/e1/agent/a1/heartbeat", "Content-Type", "", 401},
      {"/v2/enterprise/e1/agent/a1/commands/pop?limit=1&w=0", "x-api-key", "", 401},
      {"/v2/enterprise/e1/agent/a1/commands/pop?limit=1&w=0", "x-agent-version", "", 401},
      {"//v2/agent/register", "", "", 404},
      {"//v2/enterprise/e1/agent/a1/heartbeat", "", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " without " + c.drop + c.empty);
    ASSERT_TRUE(standin_->Reset().ok());
    HttpRequest r;
    r.url = standin_->url() + c.path;
    for (auto& [k, v] : ApiHeaders()) {
      if (k == c.drop) continue;
      r.headers.emplace_back(k, k == c.empty ? "" : v);
    }
    r.body = "{}";
    auto res = client.Do(r, Context());
    ASSERT_TRUE(res.ok()) << res.error().details;
    EXPECT_EQ(res.value().status, c.want_status) << res.value().body;
    auto refused = standin_->Refused();
    auto accepted = standin_->Requests();
    ASSERT_TRUE(refused.ok() && accepted.ok());
    if (c.want_status == 401) {
      ASSERT_EQ(refused.value().size(), 1u);
      EXPECT_EQ(refused.value()[0].refused,
                std::vector<std::string>{c.drop == "Content-Type" ? "Content-Type: application/json"
                                                                  : c.drop + c.empty});
      EXPECT_TRUE(accepted.value().empty());
    } else {
      EXPECT_TRUE(refused.value().empty());
      EXPECT_EQ(accepted.value().size(), 1u);
    }
  }
}

TEST(HttpsTransportTest, TrustsTheGivenCaOnly) {
  testing::StandinOptions tls;
  tls.tls = true;
  auto s = CloudStandin::Start(tls);
  ASSERT_TRUE(s.ok()) << s.error().details;
  HttpRequest req;
  req.url = s.value()->url() + "/v2/enterprise/e/agent/a/heartbeat";
  req.headers = ApiHeaders();
  req.body = "{}";

  HttpClientOptions trusted_options;
  trusted_options.ca_file = s.value()->ca_file();
  CurlHttpClient trusted(trusted_options);
  auto ok = trusted.Do(req, Context());
  ASSERT_TRUE(ok.ok()) << ok.error().details;
  EXPECT_EQ(ok.value().status, 200);
  EXPECT_EQ(ok.value().body, R"({"drift_delta_ms": 0})");

  CurlHttpClient system_store({});
  auto bad = system_store.Do(req, Context());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(isTransientHttpError(bad.error())) << bad.error().details;
}

}  // namespace
}  // namespace sv
