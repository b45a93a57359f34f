/*
 * Tests the S3 client end to end against a local HTTP server that plays back scripted answers,
 * then checks the parsers of Retry-After values and S3 error bodies. Each client test builds a
 * FaultServer and points a path-style client at its endpoint. It then inspects the requests the
 * server logged, plus the retry and back-pressure calls captured by Recorded. NoDelay sets the
 * jitter fraction to zero, so back-off delays are deterministic and the 10-attempt cases finish
 * quickly.
 */
#include "cloud/s3_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fake_clock.h"
#include "cloud/token_bucket.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

// A store stand-in on 127.0.0.1 (port 0) answering each request with the next scripted answer.
class FaultServer {
 public:
  // An empty retry_after means no Retry-After header is sent; the body is always sent as
  // application/xml, even when empty.
  struct Answer {
    int status;
    std::string body;
    std::string retry_after;
  };

  // Answers are handed out in script order, one per PUT. Once the script is used up, every further
  // request gets `then`, which defaults to a bare 200, so a script of failures followed by success
  // needs only the failures.
  explicit FaultServer(std::vector<Answer> script, Answer then = {200, "", ""})
      : script_(std::move(script)), then_(std::move(then)) {
    // The handler runs on the server's threads, so the answer cursor and the request log are
    // guarded by mu_. Only PUT is routed, on any path.
    server_.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      const Answer& a = next_ < script_.size() ? script_[next_++] : then_;
      res.status = a.status;
      if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
      res.set_content(a.body, "application/xml");
    });
    // Binding to port 0 lets the OS choose a free port. Listening runs on its own thread, and the
    // loop below waits until it is running so the first request is not refused.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() must come before join(), since listen_after_bind() only returns once the server is
  // stopped.
  ~FaultServer() {
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t Count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Returns a copy taken under the lock; at() throws if fewer than i+1 requests arrived.
  httplib::Request Request(size_t i) {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<Answer> script_;
  Answer then_;
  size_t next_ = 0;
  std::vector<httplib::Request> requests_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Path style puts the bucket in the path (/bkt/key), which the path assertions below rely on.
S3ClientOptions Options(const std::string& endpoint) {
  S3ClientOptions o;
  o.bucket = "bkt";
  o.region = "us-east-1";
  o.access_key = "test:tester";
  o.secret_key = "testing";
  o.endpoint_override = endpoint;
  o.use_path_style = true;
  return o;
}

S3RetryOptions NoDelay() {
  S3RetryOptions r;
  r.jitter = [] { return 0.0; };
  r.attempt_timeout = 10s;
  return r;
}

struct Recorded {
  std::mutex mu;
  std::vector<Duration> backpressure;
  int retries = 0;
  // The hooks capture this, so a Recorded must outlive every client built with its hooks; each
  // test declares it before the client for that reason.
  S3RetryHooks Hooks() {
    return {[this](Duration d) {
              std::lock_guard l(mu);
              backpressure.push_back(d);
            },
            [this](const AgentError&) {
              std::lock_guard l(mu);
              ++retries;
            }};
  }
};

const std::string kSlowDown =
    "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>slow</Message></Error>";

// Every case runs on a fresh server and client. In each row, retries is requests minus one,
// because every on_retry call is followed by another request. The backpressure column lists the
// hook's durations in order.
TEST(S3ClientTest, RetryPolicyCountsAttemptsByAnswer) {
  // Eleven 500s stop at max_attempts, so the 11th answer is never served. A 502 then a 504 are
  // both retryable, and the default 200 ends it after 3 requests. A 503 with Retry-After 2.5 gives
  // 2500 ms of back-pressure. A 429 with no header, and a SlowDown body on a 400 with an
  // unparsable "abc", both fall back to 5 s. InternalError on a 400 is retried without
  // back-pressure.
  struct Case {
    const char* name;
    std::vector<FaultServer::Answer> script;
    bool ok;
    size_t requests;
    int retries;
    std::vector<Duration> backpressure;
  } cases[] = {
      {"eleven 500s stop after 10 attempts",
       std::vector<FaultServer::Answer>(11, {500, "", ""}),
       false,
       10,
       9,
       {}},
      {"403 is final",
       {{403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", ""}},
       false,
       1,
       0,
       {}},
      {"404 is final", {{404, "<Error><Code>NoSuchBucket</Code></Error>", ""}}, false, 1, 0, {}},
      {"two 502s then success", {{502, "", ""}, {504, "", ""}}, true, 3, 2, {}},
      {"503 Retry-After 2.5 sets back-pressure", {{503, kSlowDown, "2.5"}}, true, 2, 1, {2500ms}},
      {"429 without Retry-After falls back to 5 s", {{429, "", ""}}, true, 2, 1, {5s}},
      {"SlowDown code on a 400 is rate limiting", {{400, kSlowDown, "abc"}}, true, 2, 1, {5s}},
      {"InternalError code is retried",
       {{400, "<Error><Code>InternalError</Code></Error>", ""}},
       true,
       2,
       1,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.script);
    Recorded rec;
    FakeClock clock;
    auto client = StartNewAWSClient(Options(server.Endpoint()), clock, rec.Hooks(), NoDelay());
    ASSERT_TRUE(client.ok());
    Status st = client.value()->PutObject({"k/1", "body", "", {}}, Context());
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.code(), kS3RequestError);
    }
    EXPECT_EQ(server.Count(), c.requests);
    EXPECT_EQ(rec.retries, c.retries);
    EXPECT_EQ(rec.backpressure, c.backpressure);
  }
}

// The inner scope starts a server only to learn a port and then stops it, so attempts against that
// port fail at connect. Three attempts give two retries.
TEST(S3ClientTest, ConnectionRefusedIsTransientAndRetried) {
  int port;
  {
    FaultServer gone({});
    port = std::stoi(gone.Endpoint().substr(gone.Endpoint().rfind(':') + 1));
  }
  Recorded rec;
  auto retry = NoDelay();
  retry.max_attempts = 3;
  auto client = StartNewAWSClient(Options("http://127.0.0.1:" + std::to_string(port)),
                                  SystemClock(), rec.Hooks(), retry);
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(client.value()->PutObject({"k", "b", "", {}}, Context()).ok());
  EXPECT_EQ(rec.retries, 2);
}

// Checks the wire form of one upload: the fixed attributes, each metadata name prefixed with
// x-amz-meta-, the body hash, the date from FakeClock's fixed time, and a credential scope of
// access key, date, region and service.
TEST(S3ClientTest, RequestCarriesAttributesMetadataAndBodyHash) {
  FaultServer server({});
  FakeClock clock;
  auto client = StartNewAWSClient(Options(server.Endpoint()), clock, {}, NoDelay());
  ASSERT_TRUE(client.ok());
  const std::string body = "{\"a\":\"b\"}\n";
  ASSERT_TRUE(client.value()
                  ->PutObject({"heartbeat/e/a/t/1-ABC DEFG",
                               body,
                               "x-snappy",
                               {{"agent-token", "tok"}, {"agent-session-id", "sess"}}},
                              Context())
                  .ok());
  ASSERT_EQ(server.Count(), 1u);
  const auto req = server.Request(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/bkt/heartbeat/e/a/t/1-ABC DEFG");  // decoded by the server
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.get_header_value("x-amz-acl"), "private");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.get_header_value("Content-Disposition"), "attachment");
  EXPECT_EQ(req.get_header_value("Content-Encoding"), "x-snappy");
  EXPECT_EQ(req.get_header_value("x-amz-meta-agent-token"), "tok");
  EXPECT_EQ(req.get_header_value("x-amz-meta-agent-session-id"), "sess");
  EXPECT_EQ(req.get_header_value("x-amz-content-sha256"), Sha256Hex(body));
  EXPECT_EQ(req.get_header_value("x-amz-date"), "20200101T000000Z");
  const std::string auth = req.get_header_value("Authorization");
  EXPECT_EQ(
      auth.rfind("AWS4-HMAC-SHA256 Credential=test:tester/20200101/us-east-1/s3/aws4_request,", 0),
      0u)
      << auth;
  // The secret only feeds the key derivation, so it must never appear in the header.
  EXPECT_EQ(auth.find("testing"), std::string::npos);
}

// Presigning sends nothing, so no server is needed. With path style off, the bucket becomes the
// first label of the endpoint host and the path holds only the key.
TEST(S3ClientTest, VirtualHostedStyleUsesBucketHost) {
  auto o = Options("https://s3.example.test");
  o.use_path_style = false;
  auto client = StartNewAWSClient(o, SystemClock());
  ASSERT_TRUE(client.ok());
  auto url = client.value()->PresignPutObject("a/b");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value().url.rfind("https://bkt.s3.example.test/a/b?X-Amz-Algorithm=", 0), 0u)
      << url.value().url;
}

// Each case breaks one setting of an otherwise valid configuration, and none may produce a client.
// This includes endpoints with no http(s) scheme or with user info before the host.
TEST(S3ClientTest, MissingSettingsOrBadEndpointAreUnavailable) {
  struct Case {
    const char* name;
    void (*edit)(S3ClientOptions&);
  } cases[] = {
      {"no bucket", [](S3ClientOptions& o) { o.bucket.clear(); }},
      {"no region", [](S3ClientOptions& o) { o.region.clear(); }},
      {"no access key", [](S3ClientOptions& o) { o.access_key.clear(); }},
      {"no secret", [](S3ClientOptions& o) { o.secret_key.clear(); }},
      {"ftp endpoint", [](S3ClientOptions& o) { o.endpoint_override = "ftp://x"; }},
      {"no scheme", [](S3ClientOptions& o) { o.endpoint_override = "127.0.0.1:80"; }},
      {"userinfo", [](S3ClientOptions& o) { o.endpoint_override = "http://u@h"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options("http://127.0.0.1:1");
    c.edit(o);
    auto client = StartNewAWSClient(o, SystemClock());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().code, kDataClientUnavailable);
  }
}

// A 12-token bucket pays one retry of 5 (7 left) and refuses the timeout retry cost, which must
// therefore exceed 7. It then pays a second retry (2 left) and refuses a third. Release(100)
// saturates at the capacity of 12.
TEST(S3ClientTest, TokenBucketStopsRetriesWhenEmpty) {
  RetryTokenBucket bucket(12);
  EXPECT_TRUE(bucket.Acquire(RetryTokenBucket::kRetryCost));
  EXPECT_FALSE(bucket.Acquire(RetryTokenBucket::kTimeoutRetryCost));
  EXPECT_TRUE(bucket.Acquire(RetryTokenBucket::kRetryCost));
  EXPECT_FALSE(bucket.Acquire(RetryTokenBucket::kRetryCost));
  bucket.Release(100);
  EXPECT_EQ(bucket.Available(), 12);

  // With the limiter on, 500 tokens pay for 100 retries (5 each): 11 uploads get their 10
  // attempts, the 12th one retry, the 13th none.
  FaultServer server({}, {500, "", ""});
  // Every answer is 500, so each full upload spends 9 retries, or 45 tokens. 11 uploads use 495,
  // leaving 5 for one retry in the 12th, giving 110 + 2 + 1 requests.
  auto o = Options(server.Endpoint());
  o.rate_limiter = true;
  auto client = StartNewAWSClient(o, SystemClock(), {}, NoDelay());
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 13; ++i) {
    EXPECT_FALSE(client.value()->PutObject({"k", "b", "", {}}, Context()).ok());
  }
  EXPECT_EQ(server.Count(), 11u * 10 + 2 + 1);
}

// The fallback is 7 s rather than the client's 5 s, so the table shows that zero, negatives, NaN,
// infinity, unit suffixes and non-numbers all return the argument. Surrounding spaces are trimmed
// and exponent notation is accepted.
TEST(ParseRetryAfterTest, Table) {
  struct Case {
    std::string value;
    Duration want;
  } cases[] = {
      {"2.5", 2500ms},
      {"10", 10s},
      {" 1 ", 1s},
      {"0", 7s},
      {"-3", 7s},
      {"", 7s},
      {"abc", 7s},
      {"1e1", 10s},
      {"nan", 7s},
      {"inf", 7s},
      {"2.5s", 7s},
      {"0.001", 1ms},
      // Absurd values are capped instead of overflowing the duration.
      {"1e300", std::chrono::hours(24 * 365)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, 7s), c.want);
  }
}

// A Code element without its closing tag yields an empty code, the same as an empty body.
TEST(S3ErrorCodeTest, ReadsCodeElement) {
  EXPECT_EQ(S3ErrorCodeFromBody(kSlowDown), "SlowDown");
  EXPECT_EQ(S3ErrorCodeFromBody("<Error><Code>Broken"), "");
  EXPECT_EQ(S3ErrorCodeFromBody(""), "");
}

}  // namespace
}  // namespace sv
