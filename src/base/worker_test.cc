// Workers and the recovery net around them.
#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/panic.h"

namespace sv {

// Named (exported) frames for the stack test; the test bodies themselves have local symbols.
[[gnu::noinline]] std::vector<std::string> StackProbeInner(size_t max) {
  // Keeps only names that begin with the probe prefix, so frames of gtest and of the capture
  // itself drop out. The list stays outermost first.
  auto names = CurrentStackFunctions(max, 0);
  // Keep only the probe's own frames.
  std::erase_if(names, [](const std::string& n) { return n.rfind("sv::StackProbe", 0) != 0; });
  return names;
}
[[gnu::noinline]] std::vector<std::string> StackProbeMiddle(size_t max) {
  auto v = StackProbeInner(max);
  asm volatile("" ::: "memory");  // not a tail call
  return v;
}
[[gnu::noinline]] std::vector<std::string> StackProbeOuter(size_t max) {
  auto v = StackProbeMiddle(max);
  asm volatile("" ::: "memory");
  return v;
}

namespace {

// Records every entry at every level. Errors copies out the kError ones under the same lock that
// Write takes, because workers log from their own threads.
class CaptureSink : public LogSink {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Write(const LogEntry& e) override {
    std::lock_guard lock(mu);
    entries.push_back(e);
  }
  std::vector<LogEntry> Errors() {
    std::lock_guard lock(mu);
    std::vector<LogEntry> out;
    for (auto& e : entries) {
      if (e.level == LogLevel::kError) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<LogEntry> entries;
};

class WorkerTest : public ::testing::Test {
 protected:
  // Routes logs to the capture sink and panic reports into reports_ for each test. TearDown
  // removes the hook and puts the earlier sink back so later tests log as before.
  void SetUp() override {
    previous_ = CurrentLogSink();
    InstallLogSink(sink_);
    InstallPanicReportHook([this](const PanicReport& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
    });
  }
  void TearDown() override {
    InstallPanicReportHook(nullptr);
    InstallLogSink(previous_);
  }
  std::shared_ptr<LogSink> previous_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::mutex mu_;
  std::vector<PanicReport> reports_;
};

[[gnu::noinline]] void ThrowingStep(int kind) {
  if (kind == 0) throw std::runtime_error("disk on fire");
  throw 42;
}

[[gnu::noinline]] void WorkerBodyThatPanics(int kind) { ThrowingStep(kind); }

TEST_F(WorkerTest, PanicIsLoggedWithFramesAndReportedAndProcessLivesOn) {
  struct Case {
    int kind;
    std::string value;
  };
  // Kind 0 throws a std::runtime_error, whose text becomes the panic value. Kind 1 throws an int,
  // which carries no text and is reported as "unknown".
  const Case cases[] = {{0, "disk on fire"}, {1, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    sink_->entries.clear();
    reports_.clear();
    Context root;
    Worker w = Worker::Start(
        "Panicky", [&](const Context&) { WorkerBodyThatPanics(c.kind); }, root);
    // Join returns only once the thread has ended, so the flags and the logged entry are settled
    // before they are checked.
    w.Join();
    EXPECT_TRUE(w.Finished());
    EXPECT_TRUE(w.Panicked());
    auto errors = sink_->Errors();
    ASSERT_EQ(errors.size(), 1u);
    // The single error entry reads "panic '<value>' in " followed by the comma-separated function
    // names.
    const std::string prefix = "panic '" + c.value + "' in ";
    ASSERT_EQ(errors[0].msg.rfind(prefix, 0), 0u) << errors[0].msg;
    std::string functions = errors[0].msg.substr(prefix.size());
    // Outermost first, ending at the recovery net that caught the panic; frames of local
    // functions (lambdas, anonymous namespaces) have no name and are left out.
    size_t n = std::count(functions.begin(), functions.end(), ',') + 1;
    // Commas plus one gives the frame count; for example, "a,b,c" is three. The list is capped at
    // ten, and the reporting function itself is left out.
    EXPECT_LE(n, 10u);
    EXPECT_EQ(functions.find("sv::ReportPanic"), std::string::npos) << functions;
#if !defined(__SANITIZE_THREAD__) && !defined(__OPTIMIZE__)
    // Unoptimised builds keep the recovery net's own frame; optimised ones may inline it.
    EXPECT_NE(functions.find("sv::RunWithRecovery"), std::string::npos) << functions;
    EXPECT_EQ(functions.substr(functions.rfind(',') + 1), "sv::RunWithRecovery") << functions;
#endif
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].value, c.value);
    EXPECT_EQ(reports_[0].where, "Panicky");
    // The report hook receives the same value and function list as the log line, with the worker's
    // name as where.
    EXPECT_EQ(reports_[0].functions, functions);
  }
  // The process goes on: another worker runs normally afterwards.
  Context root;
  std::atomic<bool> ran{false};
  Worker after = Worker::Start(
      "After", [&](const Context&) { ran = true; }, root);
  after.Join();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(after.Panicked());
}

TEST_F(WorkerTest, AThrowingReportHookDoesNotEscape) {
  InstallPanicReportHook([](const PanicReport&) { throw std::runtime_error("hook broke"); });
  // The hook's own exception is caught as well. RunWithRecovery still returns false, and two error
  // entries are logged, one more than the single entry a panic alone gives in the test above.
  EXPECT_FALSE(RunWithRecovery("x", [] { throw std::logic_error("first"); }));
  EXPECT_EQ(sink_->Errors().size(), 2u);
}

TEST_F(WorkerTest, StopCancelsOnlyItsOwnContextAndDestructorJoins) {
  Context root;
  std::atomic<int> ended{0};
  auto body = [&](const Context& ctx) {
    // Sleeps until the context is cancelled, so each increment of ended marks one worker whose
    // cancel arrived.
    ctx.Sleep(std::chrono::hours(1));
    ++ended;
  };
  Worker a = Worker::Start("a", body, root);
  {
    Worker b = Worker::Start("b", body, root);
    b.Stop();
    b.Join();
    EXPECT_EQ(ended.load(), 1);
    // b's context is a child of root, so cancelling it leaves root and worker a running.
    EXPECT_FALSE(root.Done());
  }
  // Moving hands over the running thread's state; the worker keeps its name "a" and is not stopped
  // by the move.
  Worker moved = std::move(a);
  EXPECT_FALSE(moved.Finished());
  root.Cancel();  // the parent's cancel reaches the worker
  moved.Join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(moved.name(), "a");
  { Worker c = Worker::Start("c", body, Context()); }  // destructor stops and joins
  EXPECT_EQ(ended.load(), 3);
}

TEST(StackFunctionsTest, NamesOutermostFirstWithoutParameters) {
  auto names = StackProbeOuter(7);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "sv::StackProbeOuter");
  EXPECT_EQ(names[1], "sv::StackProbeMiddle");
  EXPECT_EQ(names[2], "sv::StackProbeInner");
  // With a limit of one, only the innermost frame remains, so the limit keeps the frames nearest
  // the capture point.
  names = StackProbeOuter(1);
  EXPECT_EQ(names, std::vector<std::string>{"sv::StackProbeInner"});
  names = CurrentStackFunctions(10, 0);
  EXPECT_LE(names.size(), 10u);
  // A '(' may appear only where "(anonymous" begins, so no name carries a parameter list. When
  // neither is present, both finds give npos.
  for (const auto& n : names) EXPECT_EQ(n.find('('), n.find("(anonymous")) << n;
}

}  // namespace
}  // namespace sv
