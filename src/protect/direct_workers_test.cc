/*
 * Tests the protect workers that drain direct-message channels: activation batching, queued direct
 * requests and error reporting. It also tests the pure helpers that pick an error-type counter and
 * detect a loader-include failure. Each fixture test wires RaspWorkerDeps to fakes: the fake
 * clock, settings behind a mutex, a publish hook that parses and records every message, a fixed
 * millisecond reading, a recording log-monitor hook and a constant random draw. Handlers run on a
 * Worker thread. Tests feed the channels and wait for published messages, then Stop and Join the
 * worker before reading the recorded log vectors.
 */
#include "protect/direct_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/worker.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sink for the publish hook, shared between the worker thread and the test. Each message is parsed
// back to JSON so tests can compare members, and every add wakes all waiters.
class Published {
 public:
  Status Add(std::string_view ns, const std::string& json_text) {
    std::lock_guard lock(mu_);
    messages_.push_back({std::string(ns), json::parse(json_text)});
    cv_.notify_all();
    return Status::Ok();
  }
  // Waits up to 5 s for `n` messages.
  std::vector<std::pair<std::string, json>> Wait(size_t n) {
    std::unique_lock lock(mu_);
    // The wait is in real time, not on the fake clock. When 5 s pass it returns whatever is held,
    // so a shortfall shows up in the caller's size assertion instead of a hang.
    cv_.wait_for(lock, 5s, [&] { return messages_.size() >= n; });
    return messages_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> messages_;
};

class RaspWorkersTest : public ::testing::Test {
 protected:
  // Builds fresh dependencies on each call. The settings lambda returns whatever SetSettings last
  // stored, under mu_, so it can be read from the worker thread.
  RaspWorkerDeps Deps() {
    RaspWorkerDeps d;
    d.clock = &clock_;
    d.settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    d.publish = [this](const Context&, std::string_view ns, const std::string&,
                       const std::string& j) { return published_.Add(ns, j); };
    // A fixed reading, which is why the first test expects start and end both to equal it.
    d.now_ms = [] { return int64_t{1700000000000}; };
    // Appends under mu_. Tests read these vectors only after Join, so the worker has stopped
    // writing.
    d.log_monitor = [this](std::string_view key, const AgentError& e) {
      std::lock_guard lock(mu_);
      log_keys_.emplace_back(key);
      log_details_.push_back(e.details);
    };
    d.uniform = [] { return 0.5f; };
    return d;
  }
  void SetSettings(DirectSettings s) {
    std::lock_guard lock(mu_);
    settings_ = std::make_shared<const DirectSettings>(std::move(s));
  }

  FakeClock clock_;
  std::mutex mu_;
  // Holds defaults until a test calls SetSettings. A replacement swaps the pointer, so a handler
  // holding the old one keeps a valid object.
  std::shared_ptr<const DirectSettings> settings_ = std::make_shared<const DirectSettings>();
  Published published_;
  std::vector<std::string> log_keys_;
  std::vector<std::string> log_details_;
};

// Action 2 and request id r1 are fixed. A positive frame count adds a backtrace of objects named
// f0, f1 and so on, so 5 frames give f0 through f4.
std::string Activation(std::string_view path, int frames = 0) {
  json bt = json::array();
  for (int i = 0; i < frames; ++i) bt.push_back({{"function", "f" + std::to_string(i)}});
  json j = {{"path", path}, {"action", 2}, {"request_id", "r1"}};
  if (frames > 0) j["backtrace"] = bt;
  return j.dump();
}

TEST_F(RaspWorkersTest, ActivationBatchesFlushBySizeByTimeAndAtTheEnd) {
  DirectSettings s;
  // The truncate limit of 2 forces a flush once more than two items are held. The 30 s interval is
  // what the test advances the clock by. The backtrace limit of 3 keeps three of five frames.
  s.activation_truncate_limit = 2;
  s.truncate_interval_sec = 30;
  s.backtrace_size_limit = 3;
  SetSettings(s);
  const RaspWorkerDeps deps = Deps();
  Channel<std::string> data(20);
  Channel<RaspItem> items(100);
  CounterCapture counters;
  Worker w = Worker::Start(
      "rasp-activation",
      [&](const Context& ctx) { RaspDirectActivationHandler(ctx, data, items, deps); },
      Context::Background(clock_));

  // A message that finds more than the limit (2) held flushes them first: d flushes a, b, c.
  ASSERT_TRUE(data.Send(Activation("/nonexistent/a.php", 5), Context()));
  // Unparseable input adds no item but still counts toward protect_rasp. That makes four in all
  // (a, this one, c and d), one of them malformed.
  ASSERT_TRUE(data.Send("not json", Context()));
  RaspItem handed;
  handed.activation = ProtectActivationMsg{};
  handed.activation->path = "/b.php";
  // An item handed over on the second channel joins the same batch without raising protect_rasp.
  ASSERT_TRUE(items.Send(handed, Context()));
  ASSERT_TRUE(data.Send(Activation("/nonexistent/c.php"), Context()));
  ASSERT_TRUE(data.Send(Activation("/nonexistent/d.php"), Context()));
  auto got = published_.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "activation");
  const json& m = got[0].second;
  EXPECT_EQ(m["event"], json({{"module", "protect"}, {"category", "rasp"}}));
  // These are a, b and c; d stays held for the ticker.
  ASSERT_EQ(m["items"].size(), 3u);
  // The two queues are served in the wait set's order, not in arrival order across them.
  json a;
  for (const json& item : m["items"]) {
    if (item["activation"]["path"] == "/nonexistent/a.php") a = item["activation"];
  }
  ASSERT_TRUE(a.is_object());
  // The numeric action 2 comes out as the string blocked. A single occurrence gives count 1, and
  // start and end are both the fixed reading.
  EXPECT_EQ(a["action"], "blocked");
  EXPECT_EQ(a["count"], 1);
  EXPECT_EQ(a["start"], 1700000000000);
  EXPECT_EQ(a["end"], 1700000000000);
  // Trimming 5 frames to the limit of 3 keeps the first two and the last, f0, f1 and f4.
  // backtrace_original_size still reports 5.
  EXPECT_EQ(a["backtrace_original_size"], 5);
  EXPECT_EQ(a["backtrace"], json::parse(R"([{"function":"f0"},{"function":"f1"},
                                            {"function":"f4"}])"));
  EXPECT_EQ(counters.Count("protect_rasp"), 4);
  EXPECT_EQ(counters.Count("protect_rasp_malformed"), 1);

  // The ticker publishes what is left.
  clock_.AwaitWaiters(1);
  // Advancing by truncate_interval_sec fires the ticker. It publishes the held d as a second
  // message with one item.
  clock_.Advance(30s);
  got = published_.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second["items"].size(), 1u);

  ASSERT_TRUE(data.Send(Activation("/nonexistent/e.php"), Context()));
  while (data.Len() != 0) std::this_thread::yield();
  // The data channel is drained before stopping. Stopping then makes the handler publish e as a
  // last batch.
  w.Stop();
  w.Join();
  got = published_.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].second["items"][0]["activation"]["path"], "/nonexistent/e.php");
}

TEST_F(RaspWorkersTest, QueuedDirectRequestsArePublishedAndRepliesCounted) {
  FakeClock& clock = clock_;
  // The service gets default settings and the fake clock, and the test makes no request through
  // it.
  auto settings = std::make_shared<SorvelSettings>();
  DirectRequestDeps dd;
  dd.clock = &clock;
  dd.settings = [settings] { return settings; };
  DirectRequestService service(std::move(dd));
  const RaspWorkerDeps deps = Deps();
  Channel<std::string> queue(20);
  CounterCapture counters;
  Worker w = Worker::Start(
      "rasp-direct", [&](const Context& ctx) { RaspDirectMsgHandler(ctx, queue, service, deps); },
      Context::Background(clock_));
  // A generic message for a path that does not exist is published under rasp_signal, with the file
  // owner given as unknown.
  const json generic = {{"path", "/nonexistent/g.php"},
                        {"rasp", {{"version", "1"}, {"action", "custom"}, {"payload", {}}}}};
  // This report is never published. The test expects the not-waiting counter and the
  // unhandled-async-response counter each at 1.
  const json report = {{"rasp", {{"version", "1"}, {"action", "site-audit-log:report"}}}};
  ASSERT_TRUE(queue.Send(generic.dump(), Context()));
  ASSERT_TRUE(queue.Send(report.dump(), Context()));
  while (queue.Len() != 0) std::this_thread::yield();
  // Stop comes only after the queue is empty, so the worker has taken both messages before it
  // exits.
  w.Stop();
  w.Join();
  auto got = published_.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "rasp_signal");
  ASSERT_EQ(got[0].second["items"].size(), 1u);
  EXPECT_EQ(got[0].second["items"][0]["file"]["owner"], "unknown");
  EXPECT_EQ(counters.Count("protect_rasp_site_audit_log_report_not_waiting"), 1);
  EXPECT_EQ(counters.Count("protect_rasp_unhandled_async_response"), 1);
}

TEST_F(RaspWorkersTest, ErrorsAreCountedSampledAndLogged) {
  DirectSettings s;
  s.error_sample_rate = 0.5;  // the fake draw is 0.5: sampled
  SetSettings(s);
  const RaspWorkerDeps deps = Deps();
  Channel<std::string> queue(20);
  CounterCapture counters;
  Worker w = Worker::Start(
      "protect-error", [&](const Context& ctx) { ProtectErrorHandler(ctx, queue, deps); },
      Context::Background(clock_));
  // A type 2 message naming the on-disk loader path with a failure phrase. Its log key carries a
  // fixed text instead of the raw message.
  const std::string loader =
      R"({"type":2,"message":"include(/var/lib/x/sorvel-protect/loader.php): Failed to open stream","php":"8.2"})";
  ASSERT_TRUE(queue.Send(loader, Context()));
  // Type 123456 lands in the other bucket, and its message text boom becomes the log key.
  ASSERT_TRUE(queue.Send(R"({"type":123456,"message":"boom"})", Context()));
  // A string type makes the input malformed. It is still published, counted under protect_error
  // and logged under the malformed key.
  ASSERT_TRUE(queue.Send(R"({"type":"x"})", Context()));
  auto got = published_.Wait(3);
  w.Stop();
  w.Join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "debug");
  EXPECT_EQ(got[0].second["message"], "protect_error_message");
  EXPECT_EQ(counters.Count("protect_error"), 3);
  EXPECT_EQ(counters.Count("protect_error_type_2"), 1);
  // A type outside the known set never becomes a counter of its own.
  EXPECT_EQ(counters.Count("protect_error_type_123456"), 0);
  EXPECT_EQ(counters.Count("protect_error_type_other"), 1);
  EXPECT_EQ(counters.Count("protect_error_malformed"), 1);
  ASSERT_EQ(log_keys_.size(), 3u);
  EXPECT_EQ(log_keys_[0], "protect_error_message:failed to include rasp on-disk loader");
  EXPECT_EQ(log_keys_[1], "protect_error_message:boom");
  EXPECT_EQ(log_keys_[2], "protect_error_malformed");
}

TEST(ProtectErrorTest, KnownTypesAndLoaderFailures) {
  // Each listed known value gets its own counter. Values next to them, such as 17 and 32768, and
  // negative values go to other.
  for (auto [type, want] :
       std::vector<std::pair<int64_t, std::string>>{{0, "protect_error_type_0"},
                                                    {16, "protect_error_type_16"},
                                                    {17, "protect_error_type_other"},
                                                    {1024, "protect_error_type_1024"},
                                                    {16384, "protect_error_type_16384"},
                                                    {32768, "protect_error_type_other"},
                                                    {-1, "protect_error_type_other"}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ErrorTypeCounter(type), want);
  }
  struct Case {
    const char* message;
    bool want;
  } cases[] = {
      {"x/sorvel-protect/loader.php: failed opening required", true},
      {"x/sorvel-protect/loader.php: Failed to open stream", true},
      {"x/sorvel-protect/other.php: failed opening", false},
      {"x/sorvel-protectloader.php failed opening", false},
      {"sorvel-protect/loader.php permission denied", false},
      {"a/sorvel-protect/x then sorvel-protect/loader.php failed opening", false},
  };
  // Only the first two messages count, each with the loader path after a slash and one of the two
  // failure phrases. A different file, a missing slash, a missing phrase, or an earlier
  // sorvel-protect/ path followed by other text all give false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(IsLoaderIncludeFailure(c.message, "loader.php"), c.want);
  }
}

}  // namespace
}  // namespace sv::protect
