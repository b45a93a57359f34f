/*
 * Tests CmdQueuePoller on a real temporary directory, one ScanForNewTask round at a time, and also
 * through a FaultyFileSystem that injects single errors. The fixture's Poller() reads settings_
 * and last_scan_ through lambdas at scan time, so tests set them before scanning. uniform is fixed
 * at 0.5, so sample rates below it never sample and rates above it do. Drain empties the package
 * channel after each round, and CounterCapture observes the posted counters.
 */
#include "commands/cmdqueue_poller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "testing/faulty_file_system.h"

namespace sv::commands {
namespace {

namespace fs = std::filesystem;

// Builds a one-command "sync" package with the given trace id; a non-empty type is placed under
// trace.context.type.
std::string SyncPackage(std::string_view id, std::string_view type = "") {
  nlohmann::json trace = {{"id", id}};
  if (!type.empty()) trace["context"] = {{"type", type}};
  return nlohmann::json{{"commands", {{{"task", "sync"}, {"trace", trace}}}}}.dump();
}

class CmdQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv-cmdqueue-XXXXXX";
    // mkdtemp fills in the template in place; base_ keeps the resulting path for TearDown.
    base_ = mkdtemp(tmpl);
    dir_ = base_ + "/cmdqueue";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  void Write(const std::string& name, const std::string& content) {
    // Files are written under their final names, so every name here is a real queue entry unless
    // its form marks it as temporary.
    std::ofstream(dir_ + "/" + name) << content;
  }
  CmdQueuePoller Poller() {
    CmdQueueDeps d;
    d.clock = &clock_;
    d.fs = fs_;
    d.registry = &registry_;
    d.settings = [this] { return settings_; };
    d.last_scan_start_time = [this] { return last_scan_; };
    d.log_monitor = [this](std::string_view k, std::string_view) { monitor_.emplace_back(k); };
    d.uniform = [] { return 0.5; };
    return CmdQueuePoller(std::move(d));
  }
  std::vector<TaskPackage> Drain() {
    std::vector<TaskPackage> out;
    while (auto p = packages_.TryReceive()) out.push_back(std::move(*p));
    return out;
  }

  FakeClock clock_;
  FileSystem* fs_ = &RealFileSystem();
  RunningTaskRegistry registry_{clock_};
  CmdQueueSettings settings_;
  int64_t last_scan_ = 0;
  std::vector<std::string> monitor_;
  Channel<TaskPackage> packages_{kPackageQueueCapacity};
  std::string base_, dir_;
};

TEST_F(CmdQueueTest, StaleHighThroughputFileIsDeletedUnread) {
  CounterCapture counters;
  // Unreadable content proves the file was never read: reading it would count a decode error.
  Write("auditd-1", "{not json");
  // A scan start one hour in the future, in milliseconds, makes the new file's ctime earlier than
  // it, so the file counts as stale.
  last_scan_ = (static_cast<int64_t>(time(nullptr)) + 3600) * 1000;
  Poller().ScanForNewTask(Context(), dir_, packages_);
  EXPECT_FALSE(fs::exists(dir_ + "/auditd-1"));
  EXPECT_EQ(counters.Count("stale_sync_command_dropped"), 1);
  EXPECT_EQ(counters.Count("tasks_poll_json_failed"), 0);
  EXPECT_TRUE(Drain().empty());
}

// Only the rate for the file's own prefix matters. fchange-b ignores its auditd rate of 1,
// auditd-d's 0.4 falls below the 0.5 draw, auditd-e's 0.6 does not, and plain gets no settings at
// all.
TEST_F(CmdQueueTest, HighThroughputSettingsAndSampling) {
  struct Case {
    const char* name;
    double auditd_rate, fchange_rate;
    bool sampled;
  } cases[] = {
      {"fchange-a", 0, 1, true},   {"fchange-b", 1, 0, false}, {"auditd-c", 1, 0, true},
      {"auditd-d", 0.4, 0, false}, {"auditd-e", 0.6, 0, true}, {"plain", 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.auditd_sample_rate = c.auditd_rate;
    settings_.fchange_sample_rate = c.fchange_rate;
    Write(c.name, SyncPackage(c.name));
    Poller().ScanForNewTask(Context(), dir_, packages_);
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].commands.size(), 1u);
    const auto& cmd = got[0].commands[0];
    EXPECT_EQ(cmd.trace.id, c.name);
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.name));
    if (std::string_view(c.name) == "plain") {
      EXPECT_FALSE(cmd.settings.has_value());
      continue;
    }
    const auto& s = *cmd.settings;
    EXPECT_EQ(s["delta_only"], true);
    EXPECT_EQ(s["high_throughput"], true);
    EXPECT_EQ(s["collate_for_enrichment"], true);
    EXPECT_EQ(s["fadv_dont_need_enabled"], false);
    EXPECT_EQ(s.value("sampled", false), c.sampled);
    EXPECT_EQ(s.value("publish_result", false), c.sampled);
    // A sampled command keeps files that are missing, so discard_missing flips to false.
    EXPECT_EQ(s["discard_missing"], !c.sampled);
  }
}

// Temporary names stay untouched. "broken" has a numeric task, so it is counted, reported to the
// monitor, deleted, and yields no package; "good" goes through normally.
TEST_F(CmdQueueTest, TemporaryNamesAreSkippedAndBadFilesLoseNoOtherCommand) {
  CounterCapture counters;
  Write(".fchange-1.tmp", "{\"commands\":[");  // half-written
  Write("fchange-2.tmp", "{\"commands\":[");
  Write("broken", "{\"commands\":[{\"task\":5}]}");
  Write("good", SyncPackage("g"));
  Poller().ScanForNewTask(Context(), dir_, packages_);
  EXPECT_TRUE(fs::exists(dir_ + "/.fchange-1.tmp"));
  EXPECT_TRUE(fs::exists(dir_ + "/fchange-2.tmp"));
  EXPECT_FALSE(fs::exists(dir_ + "/broken"));
  EXPECT_FALSE(fs::exists(dir_ + "/good"));
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].commands[0].trace.id, "g");
  EXPECT_EQ(counters.Count("tasks_poll_json_failed"), 1);
  EXPECT_EQ(monitor_, std::vector<std::string>{"cmdqueue_poll_json"});
}

// A fifo and a link can never be read. Each failure ends its round, so two rounds are needed to
// delete both, giving two error counts. Only the link is removed; its target stays.
TEST_F(CmdQueueTest, UnreadableFilesAreDeletedAndEndTheRound) {
  CounterCapture counters;
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", dir_ + "/link");
  CmdQueuePoller p = Poller();
  for (int i = 0; i < 2; ++i) p.ScanForNewTask(Context(), dir_, packages_);
  EXPECT_FALSE(fs::exists(dir_ + "/fifo"));
  // symlink_status is used because exists would follow the link.
  EXPECT_FALSE(fs::symlink_status(dir_ + "/link").type() == fs::file_type::symlink);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_EQ(counters.Count("cmdqueue_poll_error"), 2);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(CmdQueueTest, FullQueueAndBusySyncsHoldFilesBack) {
  // The 76 queued packages are meant to put the fill above 0.75, so the round reads nothing.
  for (int i = 0; i < 76; ++i) ASSERT_TRUE(packages_.TrySend(TaskPackage{}));
  Write("plain", SyncPackage("p"));
  Poller().ScanForNewTask(Context(), dir_, packages_);
  EXPECT_TRUE(fs::exists(dir_ + "/plain")) << "more than 75 % full: nothing read";
  Drain();

  // Listing order is not fixed, so the test accepts either auditd file as the one left behind.
  settings_.max_concurrent_syncs = 2;
  RunningTask running;
  running.task = "sync";
  running.trace_type = "auditd";
  registry_.Register("r1", running);
  Write("auditd-1", SyncPackage("a1"));
  Write("auditd-2", SyncPackage("a2"));
  Poller().ScanForNewTask(Context(), dir_, packages_);
  auto got = Drain();
  // One running plus one taken reaches the limit; the other file waits, the plain one goes.
  size_t left = fs::exists(dir_ + "/auditd-1") + fs::exists(dir_ + "/auditd-2");
  EXPECT_EQ(left, 1u);
  // One package comes from the auditd file that was taken and one from the plain file.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ + "/plain"));
}

TEST_F(CmdQueueTest, OversizeFileIsDeleted) {
  CounterCapture counters;
  CmdQueueDeps d;
  d.clock = &clock_;
  d.fs = fs_;
  d.registry = &registry_;
  d.settings = [this] { return settings_; };
  d.max_file_bytes = 64;
  CmdQueuePoller p(std::move(d));
  // The 100-character id pushes the file past the 64-byte cap; the read fails with EFBIG, which is
  // permanent, so the file is deleted.
  Write("big", SyncPackage(std::string(100, 'x')));
  p.ScanForNewTask(Context(), dir_, packages_);
  EXPECT_FALSE(fs::exists(dir_ + "/big"));
  EXPECT_EQ(counters.Count("cmdqueue_poll_error"), 1);
}

// A command file whose read fails for a passing reason is kept and read on a later round: the
// command is not lost. Failures to list or to open the directory end the round and touch nothing.
TEST_F(CmdQueueTest, PassingReadFaultsKeepTheCommandFile) {
  using ::sv::testing::FsFault;
  using ::sv::testing::FsOp;
  // Each case injects one fault that fires once. The first round keeps the file and sends nothing.
  // File faults are counted, while directory faults are only logged. The second round, now
  // fault-free, reads and deletes the file.
  struct Case {
    const char* name;
    ::sv::testing::FsFault fault;
    int errors;  // cmdqueue_poll_error counted in the failing round
  } cases[] = {
      {"EIO on read", FsFault::Error(FsOp::kRead, "keep", EIO), 1},
      {"no memory on read", FsFault::Error(FsOp::kRead, "keep", ENOMEM), 1},
      {"no descriptors on open", FsFault::Error(FsOp::kOpen, "keep", EMFILE), 1},
      {"EIO on the file's stat", FsFault::Error(FsOp::kStat, "keep", EIO), 1},
      {"EIO listing the directory", FsFault::Error(FsOp::kReadDirectory, "cmdqueue", EIO), 0},
      {"directory open fails", FsFault::Error(FsOp::kOpen, "cmdqueue", EMFILE), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterCapture counters;
    Write("keep", SyncPackage("k"));
    ::sv::testing::FaultyFileSystem faulty(RealFileSystem());
    faulty.Inject(c.fault);
    fs_ = &faulty;
    CmdQueuePoller p = Poller();
    p.ScanForNewTask(Context(), dir_, packages_);
    // Exactly one firing shows the fault was spent, so the second round runs on the real file
    // system.
    EXPECT_EQ(faulty.fired(), 1);
    EXPECT_TRUE(fs::exists(dir_ + "/keep"));
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(counters.Count("cmdqueue_poll_error"), c.errors);
    p.ScanForNewTask(Context(), dir_, packages_);
    EXPECT_FALSE(fs::exists(dir_ + "/keep"));
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].commands[0].trace.id, "k");
    // Restores fs_ because faulty is destroyed at the end of the iteration.
    fs_ = &RealFileSystem();
  }
}

}  // namespace
}  // namespace sv::commands

namespace sv::commands {
namespace {

// The default record yields 0. A group holding other members still gives its sample_rate, and a
// string value falls back to 0.
TEST(CmdQueueSettingsTest, SampleRatesComeFromTheStoredGroups) {
  SorvelSettings s;
  EXPECT_EQ(CmdQueueSettingsFrom(s).auditd_sample_rate, 0);
  s.auditd.received = "{\"enabled\":true,\"sample_rate\":0.25}";
  s.fchange_monitor.json = "{\"sample_rate\":1}";
  const CmdQueueSettings c = CmdQueueSettingsFrom(s);
  EXPECT_EQ(c.auditd_sample_rate, 0.25);
  EXPECT_EQ(c.fchange_sample_rate, 1);
  s.auditd.received = "{\"sample_rate\":\"high\"}";
  EXPECT_EQ(CmdQueueSettingsFrom(s).auditd_sample_rate, 0);
}

}  // namespace
}  // namespace sv::commands
