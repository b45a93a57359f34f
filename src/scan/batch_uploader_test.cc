#include "scan/batch_uploader.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "scan/scan_test_support.h"
#include "scan/task_scan.h"

namespace sv::scan {
namespace {

using ::testing::ElementsAre;
using testing::kPhp1;

// Guards against a hang turning into a stuck test run; never reached when the code is right.
constexpr auto kGuard = std::chrono::seconds(60);

// A store that can be made slow (each attempt waits for a release) or failing. Items are told
// apart by their `error` text.
class ScriptedPublisher : public ScanResultPublisher {
 public:
  Status Publish(const Context&, const commands::TaskResponse& tr, std::string_view) override {
    std::unique_lock l(mu_);
    ++attempts_;
    cv_.notify_all();
    if (gated_) {
      EXPECT_TRUE(cv_.wait_for(l, kGuard, [&] { return releases_ > 0; }));
      --releases_;
    }
    if (fail_always_ || fail_remaining_ > 0) {
      --fail_remaining_;
      return MakeAgentError("data_publish_error", "store down");
    }
    std::vector<std::string> ids;
    for (const auto& i : tr.items) ids.push_back(i.error);
    published_.push_back(std::move(ids));
    return Status::Ok();
  }

  void Gate() {
    std::lock_guard l(mu_);
    gated_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    ++releases_;
    cv_.notify_all();
  }
  void FailTimes(int n) {
    std::lock_guard l(mu_);
    fail_remaining_ = n;
  }
  void FailAlways(bool on) {
    std::lock_guard l(mu_);
    fail_always_ = on;
  }
  // Blocks until at least n attempts were made.
  void AwaitAttempts(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kGuard, [&] { return attempts_ >= n; }));
  }
  int attempts() const {
    std::lock_guard l(mu_);
    return attempts_;
  }
  std::vector<std::vector<std::string>> published() const {
    std::lock_guard l(mu_);
    return published_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gated_ = false;
  int releases_ = 0;
  int fail_remaining_ = 0;
  bool fail_always_ = false;
  int attempts_ = 0;
  std::vector<std::vector<std::string>> published_;
};

ScanBatch Batch(const std::string& id, int items, uint32_t key) {
  ScanBatch b;
  for (int i = 0; i < items; ++i) {
    commands::TaskResponseItem item;
    item.error = id + "-" + std::to_string(i);
    b.response.items.push_back(std::move(item));
  }
  b.location_keys.push_back({1000, key});
  return b;
}

class ScanBatchUploaderTest : public ::testing::Test {
 protected:
  ScanUploadOptions Options(const Clock& clock) {
    ScanUploadOptions o;
    o.publisher = &store_;
    o.ns = "file_state";
    o.clock = &clock;
    o.scan_ctx = scan_ctx_;
    o.post_counter = [this](std::string_view c) {
      std::lock_guard l(mu_);
      counters_.emplace_back(c);
    };
    o.on_published = [this](const std::vector<ReportedLocationKey>& keys) {
      std::lock_guard l(mu_);
      // Recorded only once the batch is out.
      const size_t out = store_.published().size();
      for (const auto& k : keys) recorded_.push_back({k.key, out});
    };
    return o;
  }
  int Counter(std::string_view name) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& c : counters_) n += c == name;
    return n;
  }
  std::vector<std::pair<uint32_t, size_t>> Recorded() {
    std::lock_guard l(mu_);
    return recorded_;
  }

  ScriptedPublisher store_;
  Context scan_ctx_ = Context().WithCancel();
  std::mutex mu_;
  std::vector<std::string> counters_;
  std::vector<std::pair<uint32_t, size_t>> recorded_;  // key, batches published when recorded
};

TEST_F(ScanBatchUploaderTest, SlowStoreKeepsOrderAndTheWalkAtMostOneBatchAhead) {
  store_.Gate();
  ScanBatchUploader up(Options(SystemClock()));
  constexpr int kBatches = 6;
  std::atomic<int> submitted{0};
  std::thread walk([&] {
    for (int i = 0; i < kBatches; ++i) {
      up.Submit(Batch("b" + std::to_string(i), 2, static_cast<uint32_t>(i)));
      ++submitted;
    }
  });
  for (int i = 0; i < kBatches; ++i) {
    store_.AwaitAttempts(i + 1);
    // Batch i is being uploaded: one more may wait in the queue, no further one is accepted.
    EXPECT_LE(submitted.load(), i + 2) << "batch " << i;
    store_.Release();
  }
  walk.join();
  ASSERT_TRUE(up.Drain().ok());
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < kBatches; ++i) {
    const std::string id = "b" + std::to_string(i);
    want.push_back({id + "-0", id + "-1"});
  }
  EXPECT_EQ(store_.published(), want);
  EXPECT_EQ(up.Published(), kBatches);
  std::vector<std::pair<uint32_t, size_t>> recorded = Recorded();
  ASSERT_EQ(recorded.size(), static_cast<size_t>(kBatches));
  for (int i = 0; i < kBatches; ++i) {
    EXPECT_EQ(recorded[i].first, static_cast<uint32_t>(i));
    EXPECT_EQ(recorded[i].second, static_cast<size_t>(i + 1));  // after its own publication
  }
}

TEST_F(ScanBatchUploaderTest, FailedUploadsAreRetriedWithDoublingBackoff) {
  FakeClock clock;
  store_.FailTimes(3);
  ScanBatchUploader up(Options(clock));
  up.Submit(Batch("a", 3, 7));
  // The retries wait 50, 100 and 200 ms of the scan's clock.
  for (const auto delay : {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                           std::chrono::milliseconds(200)}) {
    clock.AwaitWaiters(1);
    const int before = store_.attempts();
    clock.Advance(delay - std::chrono::milliseconds(1));
    EXPECT_EQ(store_.attempts(), before);  // not yet
    clock.Advance(std::chrono::milliseconds(1));
    store_.AwaitAttempts(before + 1);
  }
  ASSERT_TRUE(up.Drain().ok());
  EXPECT_EQ(store_.attempts(), 4);
  EXPECT_THAT(store_.published(), ElementsAre(ElementsAre("a-0", "a-1", "a-2")));
  EXPECT_EQ(Counter("scanner_s3_upload_timeout"), 3);
  EXPECT_EQ(Counter("scan_publish_failed"), 0);
  EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(ScanBatchUploaderTest, CancelledMidRetryMakesOneLastAttemptAndKeepsItsItemsInOrder) {
  FakeClock clock;
  store_.FailAlways(true);
  ScanBatchUploader up(Options(clock));
  up.Submit(Batch("a", 2, 1));
  clock.AwaitWaiters(1);  // in its first backoff
  scan_ctx_.Cancel();
  Status s = up.Drain();
  EXPECT_EQ(s.code(), "timeout_exceeded");
  EXPECT_EQ(store_.attempts(), 2);
  EXPECT_EQ(Counter("scan_publish_failed"), 1);
  EXPECT_TRUE(Recorded().empty());  // nothing published, no location recorded

  // The kept items go out in front of the next batch, with one attempt now that the scan ended.
  store_.FailAlways(false);
  up.Submit(Batch("b", 1, 2));
  ASSERT_TRUE(up.Drain().ok());
  EXPECT_THAT(store_.published(), ElementsAre(ElementsAre("a-0", "a-1", "b-0")));
  EXPECT_EQ(store_.attempts(), 3);
  std::vector<std::pair<uint32_t, size_t>> recorded = Recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].first, 1u);
  EXPECT_EQ(recorded[1].first, 2u);
}

TEST_F(ScanBatchUploaderTest, DestroyedWhileTheStoreIsDownEndsAfterOneAttemptEach) {
  FakeClock clock;
  store_.FailAlways(true);
  {
    ScanBatchUploader up(Options(clock));
    up.Submit(Batch("a", 1, 1));
    up.Submit(Batch("b", 1, 2));
    clock.AwaitWaiters(1);
  }  // must not wait for the store (the scan itself is still running)
  EXPECT_EQ(store_.attempts(), 3);  // a, a's last attempt, a+b once
  EXPECT_TRUE(store_.published().empty());
  EXPECT_FALSE(scan_ctx_.Done());
}

// The scan with its uploader: the walk goes on while a batch uploads, and what the cloud sees
// keeps the order in which the files were reported.
class ScanUploadTest : public testing::ScanFixture {
 protected:
  // Files the chain has started, and the walk's view of it for a gated store.
  std::mutex walk_mu_;
  std::condition_variable walk_cv_;
  int started_ = 0;
};

// Holds the first upload until the walk has gone past the next batch's files.
class WaitForWalkPublisher : public testing::FakePublisher {
 public:
  std::function<bool()> walked_far_enough;
  Status Publish(const Context& ctx, const commands::TaskResponse& tr,
                 std::string_view ns) override {
    if (first_.exchange(false) && walked_far_enough) {
      overlapped = walked_far_enough();
    }
    return FakePublisher::Publish(ctx, tr, ns);
  }
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<bool> first_{true};
};

TEST_F(ScanUploadTest, WalkOverlapsTheUploadAndOrderIsKept) {
  for (int i = 0; i < 7; ++i) Write("f" + std::to_string(i) + ".php", kPhp1 + std::to_string(i));
  agent_->truncate_limit = 2;
  std::vector<std::string> reported_order;
  files_->before_read = [&](const std::string& p) { reported_order.push_back(p); };
  hook_ = [&](int n) {
    std::lock_guard l(walk_mu_);
    started_ = n;
    walk_cv_.notify_all();
  };
  WaitForWalkPublisher store;
  // With uploads blocking the walk, file 4 would never start while batch 1 uploads.
  store.walked_far_enough = [&] {
    std::unique_lock l(walk_mu_);
    return walk_cv_.wait_for(l, kGuard, [&] { return started_ >= 4; });
  };
  ScanDeps deps = Deps();
  deps.publisher = &store;
  commands::TaskObj cmd = commands::NewTask("sync");
  FileOpHandle h(Context(), deps, ScanSettings{}, commands::NewTaskResponse(cmd, SystemClock()));
  h.stats.StartOrResume(false, SystemClock().WallNowMs());
  FileOpChain chain = BuildChain(h.settings, *agent_, false, false);
  ASSERT_TRUE(ScanDirectory(h, nullptr, root_, chain, nullptr, 0).ok());
  ASSERT_TRUE(BlockingFileOpUpload(h).ok());
  EXPECT_TRUE(store.overlapped);
  std::vector<std::string> published_order;
  for (const auto& item : store.Items()) published_order.push_back(item["file"]["path"]);
  EXPECT_EQ(published_order, reported_order);
  EXPECT_EQ(published_order.size(), 7u);
  EXPECT_EQ(store.batches.size(), 4u);
}

TEST_F(ScanUploadTest, ProgressFollowsTheBatchesItCovers) {
  for (int i = 0; i < 3; ++i) Write("d1/f" + std::to_string(i) + ".php", kPhp1 + std::to_string(i));
  for (int i = 0; i < 2; ++i) Write("d2/f" + std::to_string(i) + ".php", kPhp1 + std::to_string(i));
  agent_->truncate_limit = 2;
  publisher_.fail_remaining = 1;  // the first upload is slow to succeed: one backoff
  ScanSettings s;
  s.reporting_depth = 1;
  auto h = Handle(s);
  h->stats.StartOrResume(false, SystemClock().WallNowMs());
  FileOpChain chain = BuildChain(h->settings, *agent_, false, false);
  std::vector<size_t> published_at_progress;
  std::vector<int64_t> files_at_progress;
  ASSERT_TRUE(ScanDirectory(
                  *h, nullptr, root_, chain,
                  [&](commands::TaskResponse r) {
                    published_at_progress.push_back(publisher_.Items().size());
                    auto st = nlohmann::json::parse(r.current_scan_statistics);
                    files_at_progress.push_back(st["delta_files"].get<int64_t>());
                  },
                  0)
                  .ok());
  ASSERT_TRUE(BlockingFileOpUpload(*h).ok());
  ASSERT_EQ(published_at_progress.size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(published_at_progress[0]), files_at_progress[0]);
  EXPECT_EQ(static_cast<int64_t>(published_at_progress[1]), files_at_progress[1]);
  EXPECT_EQ(files_at_progress[1], 5);
}

TEST_F(ScanUploadTest, ScanCancelledMidUploadEndsTerminatedWithTheDeltaReferenceKept) {
  for (int i = 0; i < 6; ++i)
    Write("base/f" + std::to_string(i) + ".php", kPhp1 + std::to_string(i));
  agent_->truncate_limit = 2;
  record_.SetLastScanStartMs(1234);
  struct Case {
    const char* name;
    bool store_recovers;  // the last attempt after cancellation succeeds
  };
  for (const Case c : {Case{"store stays down", false}, Case{"last attempt succeeds", true}}) {
    SCOPED_TRACE(c.name);
    publisher_.batches.clear();
    {
      std::lock_guard l(mu_);
      counters_.clear();
    }
    ScriptedPublisher store;
    store.FailAlways(true);
    Context scan_ctx = Context().WithCancel();
    hook_ = [&](int n) {
      if (n != 4) return;
      // Batch 1 is failing and being retried while the walk goes on; stop the scan then.
      store.AwaitAttempts(2);
      if (c.store_recovers) store.FailAlways(false);
      scan_ctx.Cancel();
    };
    ScanDeps deps = Deps();
    deps.publisher = &store;
    ConfigReader reader(ConfigReaderOptions{[](const std::string&) { return true; }});
    auto cfg = reader.Parse("/cfg/agent.conf",
                            "client_id=a\nclient_secret=b\nbase = " + root_ + "/base/\n");
    ASSERT_TRUE(cfg.ok());
    std::vector<SorvelConfig> bases;
    for (auto& b : cfg.value().scan_bases) {
      if (b.path.starts_with(root_)) bases.push_back(b);
    }
    TaskScan task(deps, [&] { return bases; });
    commands::TaskObj cmd = commands::NewTask("sync");
    cmd.settings = nlohmann::json::parse(R"({"update_scan_stats":true})");
    std::vector<commands::TaskResponse> out;
    task.Run(scan_ctx, cmd, [&](commands::TaskResponse r) { out.push_back(std::move(r)); });
    ASSERT_FALSE(out.empty());
    EXPECT_FALSE(out.back().complete);
    EXPECT_TRUE(out.back().terminated);
    EXPECT_EQ(record_.LastScanStartMs(), 1234);
    size_t published = 0;
    for (const auto& b : store.published()) published += b.size();
    if (c.store_recovers) {
      // Nothing collected was lost: the kept batch and what followed went out in one piece.
      EXPECT_EQ(published, 4u);
      EXPECT_EQ(Counter("scan_publish_failed"), 0);
    } else {
      EXPECT_EQ(published, 0u);
      EXPECT_GE(Counter("scan_publish_failed"), 1);
    }
  }
}

}  // namespace
}  // namespace sv::scan
