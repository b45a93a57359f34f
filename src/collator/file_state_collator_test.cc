/*
 * Tests FileStateCollator with a fake clock and a publish callback that records each batch in
 * Published. It covers the per-path merge rules, items without a path, the size limit, ticks and
 * shutdown of Run on a Worker, a blocking publisher that fills the pool, and the JSON of one batch
 * as SendCollatableItems hands it to a Publisher over a fake S3 client.
 */
#include "collator/file_state_collator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fake_clock.h"
#include "base/worker.h"
#include "cloud/publisher.h"
#include "cloud/s3_client.h"

namespace sv::collator {
namespace {

using std::chrono::seconds;

// An item with only a current path and tags set.
scan::CollatableFileState Item(const std::string& path, std::set<std::string> tags = {}) {
  scan::CollatableFileState s;
  s.current.path = path;
  s.tags = std::move(tags);
  return s;
}

std::shared_ptr<const file::PriorAgentFileState> Prior(const std::string& sha) {
  auto p = std::make_shared<file::PriorAgentFileState>();
  p->hash.sha256 = sha;
  return p;
}

commands::Directive DirectiveFor(const std::string& path) {
  commands::Directive d;
  d.target.path = path;
  return d;
}

// Records the published batches; the worker and the pool threads both publish.
struct Published {
  // Guarded because both the worker thread and the pool threads call Add.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CollatedBatch> batches;

  void Add(CollatedBatch b) {
    std::lock_guard l(mu);
    batches.push_back(std::move(b));
    cv.notify_all();
  }
  // Waits up to 10 s for n batches and returns a copy taken under the lock; on timeout it records
  // a failure and returns what has arrived.
  std::vector<CollatedBatch> WaitFor(size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, seconds(10), [&] { return batches.size() >= n; }))
        << "only " << batches.size() << " of " << n << " batches";
    return batches;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return batches.size();
  }
};

// The limits are captured by value; out must outlive the collator, since publish refers to it.
FileStateCollatorDeps DepsFor(const Clock& clock, Published& out, CollatorLimits limits = {}) {
  FileStateCollatorDeps d;
  d.clock = &clock;
  d.limits = [limits] { return limits; };
  d.publish = [&out](const Context&, CollatedBatch b) { out.Add(std::move(b)); };
  return d;
}

std::vector<std::string> Paths(const CollatedBatch& b) {
  std::vector<std::string> paths;
  for (const auto& i : b) paths.push_back(i.current.path);
  return paths;
}

TEST(FileStateCollatorTest, ItemsForOnePathAreMerged) {
  // Each case sends a first and a second item for "/a"; one merged item must come out.
  struct Case {
    std::string name;
    scan::CollatableFileState first, second;
    std::string want_prior, want_deposit, want_directive, want_error, want_size;
    std::set<std::string> want_tags;
  };
  // Returns a copy of s changed by f, so each case can be written as one expression.
  auto with = [](scan::CollatableFileState s, auto f) {
    f(s);
    return s;
  };
  // Expected values: the prior's sha, the deposit, the directive's path, the error and
  // current.size as decimal text, with "" for absent.
  const Case cases[] = {
      {"prior of the first, current and tags of both",
       with(Item("/a", {"fchange"}),
            [](auto& s) {
              s.prior = Prior("p1");
              s.current.size = 1;
            }),
       with(Item("/a", {"auditd"}),
            [](auto& s) {
              s.prior = Prior("p2");
              s.current.size = 2;
            }),
       "p1",
       "",
       "",
       "",
       "2",
       {"auditd", "fchange"}},
      {"prior and deposit of the second when the first has none",
       Item("/a"),
       with(Item("/a"),
            [](auto& s) {
              s.prior = Prior("p2");
              s.deposit = R"({"d":2})";
            }),
       "p2",
       R"({"d":2})",
       "",
       "",
       "0",
       {}},
      {"deposit of the first wins",
       with(Item("/a"), [](auto& s) { s.deposit = R"({"d":1})"; }),
       with(Item("/a"), [](auto& s) { s.deposit = R"({"d":2})"; }),
       "",
       R"({"d":1})",
       "",
       "",
       "0",
       {}},
      {"directive of the second when it has one",
       with(Item("/a"), [](auto& s) { s.directive = DirectiveFor("/d1"); }),
       with(Item("/a"), [](auto& s) { s.directive = DirectiveFor("/d2"); }),
       "",
       "",
       "/d2",
       "",
       "0",
       {}},
      {"directive of the first when the second has none",
       with(Item("/a"), [](auto& s) { s.directive = DirectiveFor("/d1"); }),
       Item("/a"),
       "",
       "",
       "/d1",
       "",
       "0",
       {}},
      {"error is always the second's",
       with(Item("/a"), [](auto& s) { s.error = "e1"; }),
       Item("/a"),
       "",
       "",
       "",
       "",
       "0",
       {}},
      {"error of the second",
       Item("/a"),
       with(Item("/a"), [](auto& s) { s.error = "e2"; }),
       "",
       "",
       "",
       "e2",
       "0",
       {}},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published out;
    {
      // The inner scope destroys the collator, shutting its pool down, before the batch is
      // awaited.
      FileStateCollator col(DepsFor(clock, out));
      EXPECT_FALSE(col.Add(Context(), c.first));
      EXPECT_FALSE(col.Add(Context(), c.second));
      EXPECT_EQ(col.Pending(), 1u);
      col.Flush(Context());
    }
    auto batches = out.WaitFor(1);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1u);
    const scan::CollatableFileState& m = batches[0][0];
    EXPECT_EQ(m.prior ? m.prior->hash.sha256 : "", c.want_prior);
    EXPECT_EQ(m.deposit, c.want_deposit);
    EXPECT_EQ(m.directive ? m.directive->target.path : "", c.want_directive);
    EXPECT_EQ(m.error, c.want_error);
    // The size is compared as text; the current record is always the second item's.
    EXPECT_EQ(std::to_string(m.current.size), c.want_size);
    EXPECT_EQ(m.tags, c.want_tags);
  }
}

TEST(FileStateCollatorTest, ItemsWithoutAPathAreNeverMergedAway) {
  FakeClock clock;
  Published out;
  {
    FileStateCollator col(DepsFor(clock, out));
    // Two items without a path, each carrying only a deposit.
    for (const char* d : {R"({"n":1})", R"({"n":2})"}) {
      scan::CollatableFileState s;
      s.deposit = d;
      (void)col.Add(Context(), s);
    }
    (void)col.Add(Context(), Item("/a"));
    // Neither pathless item merged with the other or with "/a".
    EXPECT_EQ(col.Pending(), 3u);
    col.Flush(Context());
  }
  auto batches = out.WaitFor(1);
  ASSERT_EQ(batches[0].size(), 3u);
  // Pathless items keep their arrival order.
  EXPECT_EQ(batches[0][0].deposit, R"({"n":1})");
  EXPECT_EQ(batches[0][1].deposit, R"({"n":2})");
}

TEST(FileStateCollatorTest, TheLimitPlusOnethDistinctPathPublishesTheFirstBatch) {
  FakeClock clock;
  Published out;
  {
    // CollatorLimitsFrom(0, 0) gives the defaults: a limit of 1000.
    FileStateCollator col(DepsFor(clock, out, CollatorLimitsFrom(0, 0)));  // defaults: 1000
    for (int i = 0; i < 1000; ++i) {
      ASSERT_FALSE(col.Add(Context(), Item("/f" + std::to_string(i))));
    }
    // A repeat of a pending path is merged, not counted.
    EXPECT_FALSE(col.Add(Context(), Item("/f0", {"again"})));
    EXPECT_EQ(out.Count(), 0u);
    // The 1001st distinct path returns true after handing the first 1000 to the pool.
    EXPECT_TRUE(col.Add(Context(), Item("/f1000")));
    auto batches = out.WaitFor(1);
    ASSERT_EQ(batches[0].size(), 1000u);
    EXPECT_EQ(batches[0][0].current.path, "/f0");
    // The repeat's tags were merged into "/f0", which itself had none.
    EXPECT_EQ(batches[0][0].tags, std::set<std::string>{"again"});
    EXPECT_EQ(batches[0][999].current.path, "/f999");
    EXPECT_EQ(col.Pending(), 1u);
    // The new map starts empty: the first path is new again.
    EXPECT_FALSE(col.Add(Context(), Item("/f0")));
    EXPECT_EQ(col.Pending(), 2u);
  }
}

TEST(FileStateCollatorTest, WorkerPublishesOnEveryTickAndAtShutdown) {
  FakeClock clock;
  Published out;
  int64_t interval_s = 120;
  std::mutex mu;
  FileStateCollatorDeps d = DepsFor(clock, out);
  // The interval is read under mu through this lambda, so the test can change it while the worker
  // runs.
  d.limits = [&] {
    std::lock_guard l(mu);
    return CollatorLimitsFrom(interval_s, 0);
  };
  FileStateCollator col(std::move(d));
  Channel<CollatableItemPtr> queue(100);
  Context run = Context::Background(clock).WithCancel();
  Worker w = Worker::Start(
      "Collator", [&](const Context& ctx) { col.Run(ctx, queue); }, run);

  auto send = [&](const std::string& path) {
    ASSERT_TRUE(queue.Send(std::make_shared<const scan::CollatableFileState>(Item(path)), run));
  };
  send("/a");
  send("/b");
  // The second "/a" merges, leaving "/a" and "/b" pending in first-arrival order.
  send("/a");
  ASSERT_TRUE(queue.WaitEmpty(run));
  // Waits until the worker sleeps on its timer, so the Advance that follows reaches an armed
  // timer.
  clock.AwaitWaiters(1);
  EXPECT_EQ(out.Count(), 0u);
  {
    std::lock_guard l(mu);
    // The timer is still armed for 120 s; the new value applies only from the next tick on.
    interval_s = 10;  // read again at the tick
  }
  // The tick publishes both items and then rearms with the 10 s read at that tick.
  clock.Advance(seconds(120));
  auto batches = out.WaitFor(1);
  EXPECT_EQ(Paths(batches[0]), (std::vector<std::string>{"/a", "/b"}));

  send("/c");
  ASSERT_TRUE(queue.WaitEmpty(run));
  clock.AwaitWaiters(1);
  clock.Advance(seconds(10));  // the new interval
  batches = out.WaitFor(2);
  EXPECT_EQ(Paths(batches[1]), (std::vector<std::string>{"/c"}));

  // An empty tick publishes nothing.
  clock.AwaitWaiters(1);
  clock.Advance(seconds(10));
  clock.AwaitWaiters(1);

  // What is pending or still queued when the run ends is published by the worker.
  send("/d");
  // "/d" may still be queued or already pending; either way Run publishes it before returning.
  run.Cancel();
  w.Join();
  batches = out.WaitFor(3);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2][0].current.path, "/d");
}

TEST(FileStateCollatorTest, ItemsQueuedWhenTheRunEndsArePublished) {
  FakeClock clock;
  Published out;
  FileStateCollator col(DepsFor(clock, out));
  Channel<CollatableItemPtr> queue(100);
  for (const char* p : {"/x", "/y", "/x"}) {
    ASSERT_TRUE(queue.TrySend(std::make_shared<const scan::CollatableFileState>(Item(p))));
  }
  // The run's context has ended before Run starts, so the wait loop stops at once and only the
  // drain runs.
  Context ended = Context::Background(clock).WithCancel();
  ended.Cancel();
  // Run merges the second "/x" during the drain and publishes the two items on this thread before
  // it returns.
  col.Run(ended, queue);
  auto batches = out.WaitFor(1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Paths(batches[0]), (std::vector<std::string>{"/x", "/y"}));
}

TEST(FileStateCollatorTest, ASlowStoreDoesNotStopTheWorkerWhileThePoolHasRoom) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> published{0};
  FileStateCollatorDeps d;
  d.clock = &clock;
  // Limit 2 with one thread and one queue slot: "/p2" hands off ("/p0", "/p1"), which blocks the
  // thread, and "/p4" hands off ("/p2", "/p3"), which waits in the slot.
  d.limits = [] { return CollatorLimitsFrom(0, 2); };
  d.publish_threads = 1;
  d.publish_queue = 1;
  d.publish = [&](const Context&, CollatedBatch) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    ++published;
  };
  {
    FileStateCollator col(std::move(d));
    // Batch 1 blocks the pool thread, batch 2 waits in the pool queue; both hand-offs return.
    for (int i = 0; i < 5; ++i) (void)col.Add(Context(), Item("/p" + std::to_string(i)));
    // Only "/p4" is still pending.
    EXPECT_EQ(col.Pending(), 1u);
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    col.Flush(Context());
  }
  // The destructor's pool shutdown let all three batches finish before this point.
  EXPECT_EQ(published.load(), 3);
}

TEST(FileStateCollatorTest, BatchIsPublishedAsOneFileStateMessage) {
  // Records every put instead of uploading it.
  class FakeS3 : public S3Client {
   public:
    bool IsInitialized() const override { return true; }
    Status PutObject(const PutObjectInput& input, const Context&) override {
      puts.push_back(input);
      return Status::Ok();
    }
    Result<PresignedRequest> PresignPutObject(const std::string& key,
                                              std::chrono::seconds) override {
      return PresignedRequest{"http://x/" + key, "PUT", {}};
    }
    std::vector<PutObjectInput> puts;
  };
  FakeClock clock;
  auto s3 = std::make_shared<FakeS3>();
  Publisher publisher(clock);
  PublishTarget target;
  target.client = s3;
  // The owner used to build standard keys.
  target.owner = KeyOwner{"ent-1", "agent-9"};
  publisher.Install(target);

  CollatedBatch batch;
  scan::CollatableFileState full = Item("/home/u/a.php", {"fchange", "auditd"});
  full.prior = Prior("abc");
  full.deposit = R"({"k":1})";
  full.directive = DirectiveFor("/home/u/a.php");
  full.error = "file_not_found";
  batch.push_back(full);
  scan::CollatableFileState bare;
  bare.deposit = R"({"k":2})";
  batch.push_back(bare);
  ASSERT_TRUE(SendCollatableItems(publisher, batch, Context(), clock).ok());
  ASSERT_EQ(s3->puts.size(), 1u);
  const PutObjectInput& put = s3->puts[0];
  EXPECT_NE(put.key.find("file_state"), std::string::npos) << put.key;
  // ordered_json keeps the document's member order, so the order can be checked.
  auto doc = nlohmann::ordered_json::parse(put.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "trace", "agent", "event", "items"}));
  EXPECT_EQ(doc["event"]["module"], "collator");
  const std::string id = doc["trace"]["id"];
  // The trace id is 36 characters long and also appears in the object key.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(put.key.find(id), std::string::npos);
  ASSERT_EQ(doc["items"].size(), 2u);
  const auto& first = doc["items"][0];
  keys.clear();
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "previous", "deposit", "directive", "context",
                                            "error"}));
  EXPECT_EQ(first["file"]["path"], "/home/u/a.php");
  EXPECT_EQ(first["deposit"]["k"], 1);
  // Tags come out in set order, so "auditd" precedes "fchange".
  EXPECT_EQ(first["context"]["tags"], nlohmann::ordered_json::array({"auditd", "fchange"}));
  EXPECT_EQ(first["error"], "file_not_found");
  // Absent members are left out; the context is always there.
  EXPECT_EQ(doc["items"][1].dump(), R"({"deposit":{"k":2},"context":{}})");
}

}  // namespace
}  // namespace sv::collator
