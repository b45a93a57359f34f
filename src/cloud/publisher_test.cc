/*
 * Tests the publisher in two ways: against a real object store, started once as a global test
 * environment and inspected through its command-line reader, and against FakeS3 injected with
 * Install. The store tests check what actually lands: key, suffix, headers, metadata, ACL, body
 * bytes and presigned uploads. The fake tests cover the failure paths, the counters, key layout
 * under clock correction and the alternative encodings. A separate table test drives
 * triggerScanBackpressure through FakeThrottle. Tests that read counters rely on CounterCapture
 * seeing only the posts made during that test.
 */
#include "cloud/publisher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/corrected_clock.h"
#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/snappy_framing.h"
#include "cloud/envelope.h"
#include "cloud/test_support.h"

namespace sv {
namespace {

using namespace std::chrono_literals;
using sv::testing::RunProcess;
using sv::testing::SourceDir;
using sv::testing::TrimNewline;

using sv::testing::SwiftStore;

// Registered at static initialisation so the store is running before the first test; gtest owns
// and deletes the environment.
const ::testing::Environment* const kSwift = ::testing::AddGlobalTestEnvironment(new SwiftStore);

// ---------------------------------------------------------------------------------------------

struct TestItem {
  std::string name;
  double score = 0;
  // The fields carry the test inputs: `name` takes HTML characters or invalid UTF-8, and a NaN
  // `score` makes the whole message unencodable.
  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Member("name", name);
    w.Member("score", score);
    w.EndObject();
  }
};

// Shaped like the heartbeat and the other envelope messages.
struct TestMessage {
  Timestamp timestamp = 0;
  Trace trace;
  Event event{"heartbeat", ""};
  std::vector<TestItem> items;
  // Writes its members in the order @timestamp, trace, agent, event, items;
  // MessageLandsWithAttributesAndMetadata checks that this order survives into the stored body.
  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    WriteTimestampMember(w, timestamp, SystemClock());  // a zero timestamp is the real now
    WriteTraceMember(w, "", &trace);
    WriteAgentMember(w);
    w.Member("event", event);
    w.Key("items");
    w.Array(items, [](JsonWriter& jw, const TestItem& i) { jw.Value(i); });
    w.EndObject();
  }
};

// Records every PutObjectInput, failed ones included, so tests can inspect exactly what the
// publisher sent. A non-empty `fail_with` makes each put fail with kS3RequestError carrying that
// text. The mutex guards `puts` while publishing; tests read `puts` only after the publish call
// has returned.
class FakeS3 : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& input, const Context&) override {
    std::lock_guard l(mu);
    puts.push_back(input);
    if (!fail_with.empty()) return MakeAgentError(kS3RequestError, fail_with);
    return Status::Ok();
  }
  // Returns a fixed URL built from the key, enough for a publisher that only forwards the result.
  Result<PresignedRequest> PresignPutObject(const std::string& key, std::chrono::seconds) override {
    return PresignedRequest{"http://x/" + key, "PUT", {}};
  }
  std::mutex mu;
  std::vector<PutObjectInput> puts;
  std::string fail_with;
};

// Every key built by the fixtures has "ent-1/agent-9" after the namespace.
const KeyOwner kOwner{"ent-1", "agent-9"};

// Splits "ns/ent/agent/trace/T-R" and checks the leaf's shape; returns T.
int64_t CheckStandardKey(const std::string& key, std::string_view ns, std::string_view trace) {
  const std::string prefix = std::string(ns) + "/ent-1/agent-9/" + std::string(trace) + "/";
  EXPECT_EQ(key.rfind(prefix, 0), 0u) << key;
  const std::string leaf = key.substr(prefix.size());
  const size_t dash = leaf.find('-');
  EXPECT_NE(dash, std::string::npos) << key;
  const std::string letters = leaf.substr(dash + 1, 8);
  EXPECT_EQ(letters.size(), 8u);
  for (char c : letters) EXPECT_TRUE(c >= 'A' && c <= 'Y') << key;
  return std::stoll(leaf.substr(0, dash));
}

// ---------------------------------------------------------------------------------------------
// Against the real store.

class StorePublishTest : public ::testing::Test {
 protected:
  // `secret` is a parameter so that one test can sign with a wrong key; path style is used because
  // the local endpoint has no per-bucket host names.
  S3PublishSettings Settings(bool snappy, std::string secret = "testing") {
    S3PublishSettings s;
    s.client.bucket = "agent-bucket";
    s.client.region = "us-east-1";
    s.client.access_key = "test:tester";
    s.client.secret_key = std::move(secret);
    s.client.endpoint_override = SwiftStore::endpoint;
    s.client.use_path_style = true;
    s.compress_snappy = snappy;
    s.agent_token = "token-123";
    return s;
  }
  // A jitter of zero makes every backoff delay zero, so retries against the store run without
  // sleeping.
  S3RetryOptions Fast() {
    S3RetryOptions r;
    r.jitter = [] { return 0.0; };
    return r;
  }
  // Lists the stored keys under `prefix`; the trimmed output is empty when nothing was stored
  // there.
  std::string Keys(const std::string& prefix) {
    auto res = SwiftStore::Read({"list", prefix});
    EXPECT_EQ(res.exit_code, 0) << res.out;
    return TrimNewline(res.out);
  }
  // Parsing without exceptions turns unparsable tool output into a discarded value instead of
  // aborting the test.
  nlohmann::json Head(const std::string& key) {
    auto res = SwiftStore::Read({"head", key});
    EXPECT_EQ(res.exit_code, 0) << res.out;
    return nlohmann::json::parse(res.out, nullptr, false);
  }
  std::string Get(const std::string& key) {
    auto res = SwiftStore::Read({"get", key});
    EXPECT_EQ(res.exit_code, 0) << res.out;
    return res.out;
  }
};

TEST_F(StorePublishTest, MessageLandsWithAttributesAndMetadata) {
  for (bool snappy : {false, true}) {
    SCOPED_TRACE(snappy ? "snappy" : "plain");
    Publisher pub(SystemClock());
    ASSERT_TRUE(pub.Configure(Settings(snappy), "session-7", kOwner, Fast()).ok());
    TestMessage msg;
    msg.trace = Trace::New();
    // The first name needs HTML escaping; the second has a valid two-byte sequence followed by two
    // bytes that are not valid UTF-8.
    msg.items = {{"a<b>&c", 1.5}, {"caf\xc3\xa9 \xff\xfe", 2}};
    JsonWriter w;
    w.Value(msg);
    const std::string json = w.str();  // timestamp resolved again below: compare parsed
    const std::string key = pub.StandardKey(kNsHeartbeat, msg.trace.id);
    ASSERT_TRUE(pub.MarshallValidateAndPublish(msg, key).ok());

    const std::string stored_key = Keys("heartbeat/ent-1/agent-9/" + msg.trace.id + "/");
    // StandardKey itself carries no suffix; ".sz" is appended only by the upload of a compressed
    // message.
    EXPECT_EQ(stored_key, key + (snappy ? ".sz" : ""));
    CheckStandardKey(key, kNsHeartbeat, msg.trace.id);

    const nlohmann::json head = Head(stored_key);
    EXPECT_EQ(head["ContentType"], "application/octet-stream");
    EXPECT_EQ(head["ContentDisposition"], "attachment");
    if (snappy) {
      EXPECT_EQ(head["ContentEncoding"], "x-snappy");
    } else {
      EXPECT_TRUE(head["ContentEncoding"].is_null()) << head;
    }
    // The publisher sends these as "x-amz-meta-" headers; the store reports them back without that
    // prefix.
    EXPECT_EQ(head["Metadata"],
              (nlohmann::json{{"agent-token", "token-123"}, {"agent-session-id", "session-7"}}));
    // PutOnce sends "x-amz-acl: private", so the object's ACL should hold a single grant.
    auto acl = SwiftStore::Read({"acl", stored_key});
    EXPECT_EQ(acl.exit_code, 0) << acl.out;
    EXPECT_EQ(nlohmann::json::parse(acl.out).size(), 1u) << acl.out;  // owner only: private

    std::string body = Get(stored_key);
    if (snappy) {
      EXPECT_EQ(body.rfind(std::string(kSnappyStreamIdentifier), 0), 0u);
      // The framed body is decoded by an external script, which reads it from a temporary file;
      // the file is removed before the decode result is asserted.
      char path[] = "/tmp/sv-sz-XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
      close(fd);
      auto dec = RunProcess(
          {"/usr/bin/python3", SourceDir() + "/tests/tools/snappy_frame_decode.py", path});
      unlink(path);
      ASSERT_EQ(dec.exit_code, 0) << dec.out;
      body = dec.out;
    }
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    // HTML characters escaped, invalid bytes replaced.
    EXPECT_NE(body.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << body;
    const auto parsed = nlohmann::json::parse(body);
    // The valid sequence survives, and each of the two invalid bytes is replaced separately.
    EXPECT_EQ(parsed["items"][1]["name"], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(parsed["agent"], (nlohmann::json{{"version", "4.3.82"}}));
    EXPECT_EQ(parsed["trace"]["id"], msg.trace.id);
    EXPECT_EQ(parsed["event"], (nlohmann::json{{"module", "heartbeat"}}));
    // Milliseconds since the epoch; the bound only shows that a zero timestamp was replaced by a
    // real current time.
    EXPECT_GT(parsed["@timestamp"].get<int64_t>(), 1600000000000);
    auto member_order = std::vector<std::string>{};
    // Collects the byte offset of each member name; the offsets are kept as strings and compared
    // numerically, so sorted offsets mean the members were written in this order.
    for (const char* k : {"\"@timestamp\"", "\"trace\"", "\"agent\"", "\"event\"", "\"items\""}) {
      member_order.push_back(std::to_string(body.find(k)));
    }
    EXPECT_TRUE(std::is_sorted(member_order.begin(), member_order.end(),
                               [](auto& a, auto& b) { return std::stoul(a) < std::stoul(b); }));
    (void)json;
  }
}

// A 403 status is not in IsRetryable's status list, and the store's error code is expected to be
// absent from its code list, so one attempt is made. The failure is then counted and reported as
// data_publish_error.
TEST_F(StorePublishTest, WrongSecretIsRefusedByTheStore) {
  CounterCapture counters;
  Publisher pub(SystemClock());
  ASSERT_TRUE(pub.Configure(Settings(false, "not-the-secret"), "s", kOwner, Fast()).ok());
  const std::string key = pub.StandardKey(kNsHeartbeat, "wrong-secret");
  Status st = pub.PublishRawData("{}\n", key);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), kDataPublishError);
  EXPECT_NE(st.error().details.find("status 403"), std::string::npos) << st.error().details;
  EXPECT_EQ(counters.Count("s3_upload_failures"), 1);
  EXPECT_EQ(counters.Count("aws_retry"), 0);  // a refused signature is final
  EXPECT_EQ(Keys("heartbeat/ent-1/agent-9/wrong-secret/"), "");
}

// The FakeClock fixes the signing time. "expired" is signed two hours in the past, and with the
// default expiry the store is expected to refuse it with 403.
TEST_F(StorePublishTest, PresignedPutStoresTheObjectUntilItExpires) {
  struct Case {
    const char* name;
    WallTime signed_at;
    long want_status;
  } cases[] = {
      {"fresh", std::chrono::system_clock::now(), 200},
      {"expired", std::chrono::system_clock::now() - 2h, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.signed_at);
    Publisher pub(clock);
    ASSERT_TRUE(pub.Configure(Settings(false), "s", kOwner, Fast()).ok());
    // The space and "+" in the key make the presigned URL depend on correct escaping of the path.
    const std::string key = std::string("uploads/") + c.name + "/file name+1";
    auto pre = pub.GetPresignedPutObjectURL(Context(), key);
    ASSERT_TRUE(pre.ok());
    // A real HTTP client sends the signed headers with the PUT, because the presigned signature
    // covers the "x-amz-acl" header too.
    CurlHttpClient http(HttpClientOptions{});
    HttpRequest req{"PUT", pre.value().url, pre.value().signed_headers, "uploaded"};
    auto res = http.Do(req, Context());
    ASSERT_TRUE(res.ok()) << res.error().details;
    EXPECT_EQ(res.value().status, c.want_status) << res.value().body;
    if (c.want_status == 200) {
      EXPECT_EQ(Get(key), "uploaded");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// With an injected client.

class FakePublishTest : public ::testing::Test {
 protected:
  // Every fake test starts with an uncompressed target whose token is "tok" and whose session is
  // "sess".
  FakePublishTest() : pub_(clock_) {
    fake_ = std::make_shared<FakeS3>();
    pub_.Install({fake_, false, "tok", "sess", kOwner});
  }
  // The clock correction is process-wide state, so it is reset here to keep
  // KeysUseTheCorrectedClock from leaking into later tests.
  ~FakePublishTest() override { SetClockCorrectionMs(0); }
  // A fixed time of 1700000000123 ms makes the time part of every key predictable.
  FakeClock clock_{WallTime(std::chrono::milliseconds(1700000000123))};
  Publisher pub_;
  std::shared_ptr<FakeS3> fake_;
  CounterCapture counters_;
};

TEST_F(FakePublishTest, WithoutClientEveryPublishIsUnavailable) {
  // A Publisher that has been through neither Configure nor Install has no target at all.
  Publisher pub(clock_);
  EXPECT_EQ(pub.PublishRawData("x", "k").code(), kDataClientUnavailable);
  EXPECT_EQ(pub.MarshallValidateAndPublish(TestMessage{}, "k").code(), kDataClientUnavailable);
  EXPECT_EQ(pub.GetPresignedPutObjectURL(Context(), "k").error().code, kDataClientUnavailable);
}

TEST_F(FakePublishTest, EmptyDataUploadsNothing) {
  // Empty data returns Ok without calling the client, and it is counted as empty rather than as an
  // attempt.
  EXPECT_TRUE(pub_.PublishRawData("", "k").ok());
  EXPECT_TRUE(fake_->puts.empty());
  EXPECT_EQ(counters_.Count("s3_upload_empty"), 1);
  EXPECT_EQ(counters_.Count("s3_upload_attempts"), 0);
}

TEST_F(FakePublishTest, FailedUploadIsCountedAndLost) {
  // The failure text contains "S3" so that the test can check that it is removed from the returned
  // error details.
  fake_->fail_with = "S3 status 500";
  Status st = pub_.PublishRawData("data", "k");
  EXPECT_EQ(st.code(), kDataPublishError);
  EXPECT_EQ(st.error().details.find("S3"), std::string::npos) << st.error().details;
  EXPECT_EQ(counters_.Count("s3_upload_attempts"), 1);
  EXPECT_EQ(counters_.Count("s3_upload_failures"), 1);
  EXPECT_EQ(counters_.Count("data_publish_error"), 1);
}

TEST_F(FakePublishTest, UnencodableValueBecomesMalformedReport) {
  TestMessage msg;
  msg.trace = Trace::New();
  // JSON cannot represent NaN, so encoding fails and the publisher uploads a malformed-message
  // report instead of the message.
  msg.items = {{"x", std::nan("")}};
  const std::string key = pub_.StandardKey(kNsHeartbeat, msg.trace.id);
  Status st = pub_.MarshallValidateAndPublish(msg, key);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), kDataPublishInvalid);
  EXPECT_EQ(counters_.Count("s3_upload_malformed"), 1);
  ASSERT_EQ(fake_->puts.size(), 1u);
  const PutObjectInput& put = fake_->puts[0];
  // The report is uploaded uncompressed even though it replaces a message.
  EXPECT_EQ(put.content_encoding, "");
  const auto report = nlohmann::json::parse(put.body);
  EXPECT_EQ(report["message"], "Malformed agent message");
  EXPECT_EQ(report["context"]["key"], key);
  EXPECT_EQ(report["context"]["error"].get<std::string>().rfind("json: ", 0), 0u) << report;
  EXPECT_TRUE(report["body"].is_string());
  EXPECT_NE(report["body"].get<std::string>().find(msg.trace.id), std::string::npos);
  // The report gets a fresh trace id and a debug-namespace key of its own, distinct from those of
  // the rejected message.
  CheckStandardKey(put.key, kNsDebug, report["trace"]["id"].get<std::string>());
  EXPECT_NE(report["trace"]["id"], msg.trace.id);
}

TEST_F(FakePublishTest, KeysUseTheCorrectedClock) {
  const std::string trace = "0b5c6f1e-0000-4000-8000-000000000001";
  struct Case {
    int64_t correction_ms;
  } cases[] = {{0}, {86400000}, {-5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.correction_ms);
    SetClockCorrectionMs(c.correction_ms);
    const std::string key = pub_.StandardKey(kNsHeartbeat, trace);
    EXPECT_EQ(CheckStandardKey(key, kNsHeartbeat, trace), 1700000000123 + c.correction_ms);
    const std::string task = pub_.TaskKey(kNsCommandResult, trace, "sync");
    const std::string prefix = "command_result/ent-1/agent-9/" + trace + "/sync/" +
                               std::to_string(1700000000123 + c.correction_ms) + "-";
    EXPECT_EQ(task.rfind(prefix, 0), 0u) << task;
    // The task leaf is the corrected time, a dash and exactly eight letters.
    EXPECT_EQ(task.size(), prefix.size() + 8);
    // A zero timestamp in a message is the corrected time as well.
    JsonWriter w;
    // With a zero timestamp, the clock passed in plus the global correction supplies the time.
    WriteTimestampMember(w, 0, clock_);
    EXPECT_EQ(w.str(), "\"@timestamp\":" + std::to_string(1700000000123 + c.correction_ms));
  }
}

TEST_F(FakePublishTest, KeyLettersCoverAToYOnly) {
  std::set<char> seen;
  // 2000 draws are enough to see every letter at least once; the set must then hold exactly the 25
  // letters from 'A' to 'Y'.
  for (int i = 0; i < 2000; ++i)
    for (char c : RandomKeyLetters()) seen.insert(c);
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(*seen.begin(), 'A');
  EXPECT_EQ(*seen.rbegin(), 'Y');
}

TEST_F(FakePublishTest, BytesArePublishedAsBase64String) {
  // The body is a JSON string holding the padded Base64 of the input plus the trailing newline;
  // the "<" and ">" of the input never reach the JSON writer, so nothing is escaped.
  ASSERT_TRUE(pub_.MarshallValidateAndPublishBytes("{\"m\":\"<x>\"}", "debug/k").ok());
  ASSERT_EQ(fake_->puts.size(), 1u);
  EXPECT_EQ(fake_->puts[0].body, "\"eyJtIjoiPHg+In0=\"\n");
  EXPECT_EQ(fake_->puts[0].metadata,
            (HeaderList{{"agent-token", "tok"}, {"agent-session-id", "sess"}}));
}

TEST_F(FakePublishTest, SnappyTargetFramesAndSuffixes) {
  // Install replaces the fixture's target with a compressed one that uses the same fake client.
  pub_.Install({fake_, true, "tok", "sess", kOwner});
  ASSERT_TRUE(pub_.MarshallValidateAndPublish(TestMessage{}, "heartbeat/k").ok());
  ASSERT_EQ(fake_->puts.size(), 1u);
  EXPECT_EQ(fake_->puts[0].key, "heartbeat/k.sz");
  EXPECT_EQ(fake_->puts[0].content_encoding, "x-snappy");
  // The decoded payload must be the same newline-terminated JSON that an uncompressed publish
  // would send.
  auto plain = DecodeSnappyFramed(fake_->puts[0].body);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().back(), '\n');
  EXPECT_FALSE(nlohmann::json::parse(plain.value(), nullptr, false).is_discarded());
}

TEST_F(FakePublishTest, ReplacedClientServesLaterPublishes) {
  auto second = std::make_shared<FakeS3>();
  // The snapshot taken before Install must still point at the first client after the replacement.
  auto held = pub_.Target();  // an upload in flight keeps its snapshot
  pub_.Install({second, false, "tok2", "sess2", kOwner});
  ASSERT_TRUE(pub_.PublishRawData("x", "k").ok());
  EXPECT_TRUE(fake_->puts.empty());
  ASSERT_EQ(second->puts.size(), 1u);
  // The token is the first metadata entry and the session id the second, as
  // BytesArePublishedAsBase64String also checks.
  EXPECT_EQ(second->puts[0].metadata[0].second, "tok2");
  EXPECT_EQ(held->client, fake_);
}

// Serves a fixed view and records every SetBackpressure call in order.
class FakeThrottle : public ScanThrottleControl {
 public:
  View view;
  std::vector<std::pair<int64_t, Duration>> set;
  View Read() const override { return view; }
  void SetBackpressure(int64_t rps, Duration d) override { set.emplace_back(rps, d); }
};

TEST(ScanBackpressureTest, Table) {
  struct Case {
    const char* name;
    ScanThrottleControl::View view;
    std::vector<std::pair<int64_t, Duration>> want;
  } cases[] = {
      {"measured rate", {0.5, 41, 100}, {{20, 2500ms}}},
      {"configured max when idle", {0.25, 0, 100}, {{25, 2500ms}}},
      {"at least one", {0.01, 10, 0}, {{1, 2500ms}}},
      {"no fraction", {0, 41, 100}, {}},
      {"no rate", {0.5, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that each case counts only its own post.
    CounterCapture counters;
    FakeThrottle t;
    t.view = c.view;
    triggerScanBackpressure(&t, 2500ms);
    EXPECT_EQ(t.set, c.want);
    EXPECT_EQ(counters.Count("scan_s3_backpressure"), c.want.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace sv
