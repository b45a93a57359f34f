/*
 * Tests FileChangeMonitor against a real shell script that plays the helper. Each test writes the
 * script body into a temporary agent directory and builds the monitor from Deps() with a fake
 * clock. It then checks what ProcessFileChanges or Tick returned, the files left in the command
 * queue, the arguments the helper was run with, and the status. One test feeds the queued files to
 * the command-queue poller to show they can be consumed. Others cover helper failures, write
 * errors injected through FaultyFileSystem, settings that switch the monitor off, the 8-byte state
 * file, and the heartbeat JSON of FileChangeStatus.
 */
#include "collator/file_change_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/fake_clock.h"
#include "commands/cmdqueue_poller.h"
#include "testing/faulty_file_system.h"

namespace sv::collator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using sv::testing::FaultyFileSystem;
using sv::testing::FsFault;
using sv::testing::FsOp;

// Reads the whole file as raw bytes; when nothing can be read the result is an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class FileChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so afterwards tmpl names the directory it created;
    // each test gets its own directory, which TearDown removes with everything in it.
    char tmpl[] = "/tmp/sv_fchange_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The monitor writes its command files into agent/cmdqueue and its state file .fchange into
    // agent, so both directories must exist before any test runs.
    std::filesystem::create_directories(dir_ + "/agent/cmdqueue");
    helper_ = dir_ + "/backup-helper";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stand-in helper: a shell script that records its arguments and runs `body`.
  void WriteHelper(const std::string& body) {
    // The script first appends its whole argument line to dir_/calls, so Calls() shows how many
    // times and with what arguments the monitor ran it; each call replaces the script, which is
    // then made executable.
    std::ofstream(helper_) << "#!/bin/sh\necho \"$@\" >> " << dir_ << "/calls\n" << body << "\n";
    ::chmod(helper_.c_str(), 0755);
  }
  // One entry per helper run, in run order; empty when the helper never ran, since then the calls
  // file does not exist.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::ifstream f(dir_ + "/calls");
    for (std::string l; std::getline(f, l);) calls.push_back(l);
    return calls;
  }

  // Uses the real file system unless a test passes a FaultyFileSystem. The agent directory,
  // settings group and last scan are read through lambdas on every call, so a test can change them
  // between Ticks.
  FileChangeMonitorDeps Deps(FileSystem& fs = RealFileSystem()) {
    FileChangeMonitorDeps d;
    d.clock = &clock_;
    d.fs = &fs;
    d.runner = &SystemProcessRunner();
    d.helper_path = helper_;
    d.helper_timeout = seconds(10);
    d.agent_dir = [this] { return dir_ + "/agent"; };
    d.settings_group = [this] {
      std::lock_guard l(mu_);
      return group_;
    };
    // last_scan_ is read without the lock; tests set it before building the monitor.
    d.last_completed_scan = [this] { return last_scan_; };
    return d;
  }
  void SetGroup(std::string g) {
    std::lock_guard l(mu_);
    group_ = std::move(g);
  }

  // Every entry of the queue directory: name -> content.
  std::map<std::string, std::string> QueueFiles() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/agent/cmdqueue")) {
      out[e.path().filename().string()] = Slurp(e.path().string());
    }
    return out;
  }

  std::string dir_, helper_;
  // The fake clock starts at this Unix-millisecond instant, which is 1765706400 seconds, the event
  // time most helpers print, so expected file names and timestamps are that time times 1000.
  FakeClock clock_{WallTime(std::chrono::milliseconds(1'765'706'400'000))};
  std::mutex mu_;
  std::string group_;
  // A (start, end) pair in Unix milliseconds; for example a start of 1764000000123 makes the
  // monitor pass --time 1764000000, dropping the milliseconds.
  std::optional<std::pair<int64_t, int64_t>> last_scan_;
};

// Helper output: a first line ending in ",<event time>", then 12000 "M:" lines with the distinct
// paths f0.php to f11999.php.
constexpr const char* kTwelveThousand =
    "echo '2026-12-14 10:00:00,1765706400'\n"
    "awk 'BEGIN { for (i = 0; i < 12000; i++) print \"M:/home/u/public_html/f\" i \".php\" }'";

TEST_F(FileChangeMonitorTest, TwelveThousandPathsBecomeThreeWholeCommandFiles) {
  WriteHelper(kTwelveThousand);
  FileChangeMonitor m(Deps());

  // A reader that looks at the queue the whole time, as the poller does: every name it does not
  // skip must hold a complete command package.
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::vector<std::string> torn;
  // The reader skips temporary names and records as torn any other name whose content is not
  // complete JSON. It therefore proves that a file appears under its final name only once it has
  // been written whole.
  std::thread reader([&] {
    while (!done) {
      for (const auto& e : std::filesystem::directory_iterator(dir_ + "/agent/cmdqueue")) {
        const std::string name = e.path().filename().string();
        if (commands::IsTemporaryCommandFileName(name)) continue;
        const std::string content = Slurp(e.path().string());
        if (!nlohmann::json::accept(content)) torn.push_back(name);
        ++seen;
      }
    }
  });
  // Asks for the changes since 1765000000; the result is the newest event time from the helper's
  // first line.
  Result<int64_t> r = m.ProcessFileChanges(Context(), 1765000000);
  done = true;
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().details;
  EXPECT_EQ(r.value(), 1765706400);
  // gtest builds the message only when the check fails, so front() is reached only when torn is
  // not empty.
  EXPECT_TRUE(torn.empty()) << torn.front();
  // The helper ran exactly once, with the asked time after --time.
  EXPECT_EQ(Calls(), std::vector<std::string>{"--time 1765000000"});

  const auto files = QueueFiles();
  ASSERT_EQ(files.size(), 3u);
  std::multiset<size_t> sizes;
  std::set<std::string> paths;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    // fchange-<Unix ms>-<trace id>.json, owner-only.
    EXPECT_TRUE(name.starts_with("fchange-1765706400000-")) << name;
    EXPECT_TRUE(name.ends_with(".json"));
    // Queue files must be owner read/write only.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/agent/cmdqueue/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = nlohmann::json::parse(content);
    ASSERT_EQ(doc["commands"].size(), 1u);
    const auto& cmd = doc["commands"][0];
    EXPECT_EQ(cmd["@timestamp"], 1765706400000);
    EXPECT_EQ(cmd["task"], "sync");
    EXPECT_EQ(cmd["trace"]["context"], nlohmann::json({{"type", "fchange"}}));
    // The command's trace id also appears in its file name, which ties the file to the command.
    EXPECT_NE(name.find(cmd["trace"]["id"].get<std::string>()), std::string::npos);
    sizes.insert(cmd["directives"].size());
    for (const auto& d : cmd["directives"]) {
      // A directive holds nothing but its target path.
      EXPECT_EQ(d, nlohmann::json({{"target", {{"path", d["target"]["path"]}}}}));
      paths.insert(d["target"]["path"]);
    }
  }
  // 12000 paths are split as 5000 + 5000 + 2000; the multiset ignores which file holds which
  // batch.
  EXPECT_EQ(sizes, (std::multiset<size_t>{2000, 5000, 5000}));
  EXPECT_EQ(paths.size(), 12000u);
  EXPECT_TRUE(paths.contains("/home/u/public_html/f11999.php"));
  const FileChangeStatus st = m.GetFileChangeStatus();
  // total_events counts every path line the helper printed, and enqueued counts the files written.
  EXPECT_EQ(st.total_events, 12000);
  EXPECT_EQ(st.enqueued, 3);

  // The command-queue poller takes all three as high-throughput syncs of exactly those paths.
  commands::RunningTaskRegistry registry(clock_);
  commands::CmdQueueDeps qd;
  qd.clock = &clock_;
  qd.fs = &RealFileSystem();
  qd.registry = &registry;
  qd.settings = [this] {
    commands::CmdQueueSettings s;
    s.base_dir = dir_ + "/agent";
    return s;
  };
  commands::CmdQueuePoller poller(std::move(qd));
  Channel<commands::TaskPackage> packages(100);
  // A single scan takes every ready file; the channel has room for 100 packages, so three never
  // block it.
  poller.ScanForNewTask(Context(), dir_ + "/agent/cmdqueue", packages);
  std::set<std::string> queued_paths;
  int syncs = 0;
  while (auto p = packages.TryReceive()) {
    for (const auto& cmd : p->commands) {
      ++syncs;
      EXPECT_EQ(cmd.task, "sync");
      EXPECT_EQ(cmd.trace.context.value("type", ""), "fchange");
      // The parsed commands carry delta_only and collate_for_enrichment set to true.
      EXPECT_EQ((*cmd.settings)["delta_only"], true);
      EXPECT_EQ((*cmd.settings)["collate_for_enrichment"], true);
      for (const auto& d : cmd.directives) queued_paths.insert(d.target.path);
    }
  }
  EXPECT_EQ(syncs, 3);
  EXPECT_EQ(queued_paths, paths);
  // The poller removes the files it has taken, so the queue is left empty.
  EXPECT_TRUE(QueueFiles().empty());
}

// Every case must end within 5 s even where the script sleeps 30 s, return the expected code or
// time, and leave no queue file and an enqueued count of 0.
TEST_F(FileChangeMonitorTest, AnswersThatQueueNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string code;  // empty: success
    std::string details_part;
  };
  const Case cases[] = {
      // The newest time equals the question: the helper is stopped at once (the sleep would
      // otherwise hold the test for 30 s).
      {"nothing changed", "echo 'x,1765000000'; echo 'M:/home/u/a.php'; sleep 30", "", ""},
      {"missing privileges", "echo 'Error: Superuser privileges are required' >&2; exit 1",
       "file_change_api_permission", "Superuser privileges are required"},
      {"damaged data", "echo 'sqlite: database disk image is malformed' >&2; exit 1",
       "file_change_image_malformed", "disk image is malformed"},
      {"other failure", "echo 'something else' >&2; exit 2", "file_change_api_failed",
       "exit status 2: something else"},
      {"killed", "kill -9 $$", "file_change_api_failed", "signal: Killed"},
      {"no output at all", "exit 0", "file_change_output_invalid", "no first line"},
      {"binary garbage", "head -c 3000 /dev/urandom | tr -d ',\\n'; printf '\\n\\001\\002:/x\\n'",
       "file_change_output_invalid", "first line has no event time"},
      {"endless line", "echo 'x,1765706400'; head -c 200000 /dev/zero | tr '\\0' 'a'; sleep 30",
       "file_change_output_invalid", "line longer than 65536 bytes"},
  };
  // Each case rewrites the helper and builds a new monitor, so its status counters start at zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHelper(c.body);
    FileChangeMonitor m(Deps());
    const auto start = std::chrono::steady_clock::now();
    Result<int64_t> r = m.ProcessFileChanges(Context(), 1765000000);
    // Measured on the steady clock, because the helper's sleep is real time that the fake clock
    // does not control.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().details;
      // For "nothing changed" the newest event time equals the asked time, so the same 1765000000
      // comes back.
      EXPECT_EQ(r.value(), 1765000000);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_NE(r.error().details.find(c.details_part), std::string::npos) << r.error().details;
    }
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(m.GetFileChangeStatus().enqueued, 0);
  }
}

TEST_F(FileChangeMonitorTest, HelperThatHangsIsKilledAtItsLimit) {
  // It has printed half a batch and then hangs holding its output open.
  WriteHelper("echo 'x,1765706400'; echo 'M:/home/u/a.php'; sleep 30");
  FileChangeMonitorDeps d = Deps();
  // A 300 ms limit, far below the helper's 30 s sleep.
  d.helper_timeout = milliseconds(300);
  FileChangeMonitor m(std::move(d));
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> r = m.ProcessFileChanges(Context(), 1765000000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "file_change_api_failed");
  // The error details give the limit in milliseconds.
  EXPECT_NE(r.error().details.find("timed out after 300 ms"), std::string::npos);
  EXPECT_TRUE(QueueFiles().empty());  // the unfinished batch is not queued
}

// Only the good line and the "A:" line survive; the line with byte \377, the relative path, the
// line without a colon and the control bytes are dropped.
TEST_F(FileChangeMonitorTest, PathsNoFileCanHaveAreSkipped) {
  WriteHelper(
      "echo 'x,1765706400'\n"
      "echo 'M:/home/u/good.php'\n"
      "printf 'M:/home/u/\\377bad.php\\n'\n"
      "echo 'M:relative.php'\n"
      "echo 'no colon'\n"
      "printf '\\001\\002\\003\\n'\n"
      "echo 'A:/home/u/odd:name.php'");
  FileChangeMonitor m(Deps());
  // Asking from time 0 still yields one batch.
  Result<int64_t> r = m.ProcessFileChanges(Context(), 0);
  ASSERT_TRUE(r.ok()) << r.error().details;
  const auto files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  auto doc = nlohmann::json::parse(files.begin()->second);
  std::vector<std::string> paths;
  for (const auto& dv : doc["commands"][0]["directives"]) paths.push_back(dv["target"]["path"]);
  // Order is kept, and the path is taken after the first colon only, so a colon inside the name
  // stays.
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/good.php", "/home/u/odd:name.php"}));
}

TEST_F(FileChangeMonitorTest, WriteFailuresStopTheHelperAndLeaveNoHalfFile) {
  struct Case {
    int err;
    std::string code;
  };
  // EACCES is reported as file_change_api_permission, and ENOSPC as fchange_enqueue_failed.
  const Case cases[] = {{EACCES, "file_change_api_permission"}, {ENOSPC, "fchange_enqueue_failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::filesystem::remove(dir_ + "/calls");
    // The second batch cannot be written; the helper would otherwise print for 30 s more.
    WriteHelper(std::string(kTwelveThousand) + "; sleep 30");
    FaultyFileSystem faulty(RealFileSystem());
    // Fails writes to files whose name contains "fchange-" with the case's errno, letting the
    // first one through, so the first batch lands whole and the second fails.
    faulty.Inject(FsFault::Error(FsOp::kWrite, "fchange-", c.err).Skip(1));
    FileChangeMonitor m(Deps(faulty));
    const auto start = std::chrono::steady_clock::now();
    Result<int64_t> r = m.ProcessFileChanges(Context(), 0);
    // The helper is still printing when the write fails and then would sleep 30 s, so a quick
    // return shows the monitor stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    const auto files = QueueFiles();
    EXPECT_EQ(files.size(), 1u);  // the first batch, whole; no temporary file left
    for (const auto& [name, content] : files) {
      EXPECT_FALSE(commands::IsTemporaryCommandFileName(name)) << name;
      EXPECT_TRUE(nlohmann::json::accept(content));
    }
    // Clearing the queue lets the next case count only its own file.
    for (const auto& [name, content] : files)
      std::filesystem::remove(dir_ + "/agent/cmdqueue/" + name);
  }
}

TEST_F(FileChangeMonitorTest, MissingHelperSlowsToHourlyAndPermissionSwitchesOff) {
  // The settings enable the monitor and ask for a 20 s refresh.
  SetGroup(R"({"enabled": true, "refresh_msec": 20000})");
  FileChangeMonitor missing(Deps());  // no helper written
  // A missing helper overrides the 20 s refresh with one hour, shown in the status as 3600000 ms.
  EXPECT_EQ(missing.Tick(Context()), std::chrono::hours(1));
  FileChangeStatus st = missing.GetFileChangeStatus();
  EXPECT_FALSE(st.installed);
  EXPECT_EQ(st.refresh_msec, 3'600'000);
  // last_error is the fake clock's time in milliseconds when the failure was seen.
  EXPECT_EQ(st.last_error, 1'765'706'400'000);
  EXPECT_NE(st.last_error_reason.find("file_change_api_not_installed"), std::string::npos);

  WriteHelper("echo 'Superuser privileges are required' >&2; exit 1");
  // A new monitor whose helper refuses with the permission message is switched off: enabled false
  // and refresh_msec 0.
  FileChangeMonitor m(Deps());
  m.Tick(Context());
  st = m.GetFileChangeStatus();
  EXPECT_FALSE(st.enabled);
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.refresh_msec, 0);
  EXPECT_NE(st.last_error_reason.find("Superuser privileges are required"), std::string::npos);
  // StatusJson reports the same switched-off state and reason in the heartbeat.
  auto hb = nlohmann::json::parse(m.StatusJson());
  EXPECT_EQ(hb["enabled"], false);
  EXPECT_NE(hb["last_error_reason"].get<std::string>().find("Superuser"), std::string::npos);
  // Switched off: later rounds do not ask again, until a settings change restarts it.
  m.Tick(Context());
  m.Tick(Context());
  // Still one call: neither of the two later Ticks ran the helper.
  EXPECT_EQ(Calls().size(), 1u);
  SetGroup(R"({"enabled": true, "refresh_msec": 30000})");
  // A changed settings group makes it ask once more; on the new refusal Tick returns 15 minutes.
  EXPECT_EQ(m.Tick(Context()), std::chrono::minutes(15));  // asked again, refused again
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(FileChangeMonitorTest, RoundsMoveTheLastEventTimeAndPersistIt) {
  WriteHelper("echo 'x,1765706400'; echo 'M:/home/u/a.php'");
  SetGroup(R"({"enabled": true, "refresh_msec": 20000, "persist_state_msec": 600000})");
  last_scan_ = std::make_pair(int64_t{1'764'000'000'123}, int64_t{1'764'000'100'000});
  FileChangeMonitor m(Deps());
  // Tick returns the configured 20 s refresh after a successful round.
  EXPECT_EQ(m.Tick(Context()), seconds(20));
  // No stored time: it started from the last completed scan's start.
  EXPECT_EQ(Calls(), std::vector<std::string>{"--time 1764000000"});
  EXPECT_EQ(m.last_event_time(), 1765706400);
  // The state file holds the last event time as exactly 8 bytes.
  std::string state = Slurp(dir_ + "/agent/.fchange");
  ASSERT_EQ(state.size(), 8u);
  EXPECT_EQ(state, std::string("\xa0\x8a\x3e\x69\x00\x00\x00\x00", 8));  // 1765706400 LE
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/agent/.fchange").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FileChangeStatus s = m.GetFileChangeStatus();
  EXPECT_EQ(s.last_event, 1'765'706'400'000);
  // The next persist time is now plus persist_state_msec: 1765706400000 + 600000 = 1765707000000.
  EXPECT_EQ(s.next_persist_state, 1'765'707'000'000);

  // A newer event within the persist interval is not written yet; after it, it is.
  WriteHelper("echo 'x,1765706500'");
  m.Tick(Context());
  EXPECT_EQ(m.last_event_time(), 1765706500);
  // 1765706500 has not reached the persist time of 1765707000 s, so the file still holds
  // 1765706400.
  EXPECT_EQ(m.FetchState(), 1765706400);
  // The persist time (Unix seconds, from the host clock) is compared with the event time, so
  // the file follows once the event time passes it.
  WriteHelper("echo 'x,1765707100'");
  m.Tick(Context());
  // 1765707100 is past 1765707000, so this round writes it.
  EXPECT_EQ(m.FetchState(), 1765707100);

  // A restarted monitor starts from the stored time; a settings change with a positive
  // `next_change_timestamp` moves it.
  FileChangeMonitor again(Deps());
  // FetchState reads the file, so a new monitor sees the time the first monitor stored.
  EXPECT_EQ(again.FetchState(), 1765707100);
  SetGroup(R"({"enabled": true, "next_change_timestamp": 1700000000})");
  std::filesystem::remove(dir_ + "/calls");
  WriteHelper("echo 'x,1700000000'");
  // The first monitor m ticks here: next_change_timestamp replaces its last event time 1765707100,
  // so the helper gets --time 1700000000.
  m.Tick(Context());
  EXPECT_EQ(Calls(), std::vector<std::string>{"--time 1700000000"});
}

TEST_F(FileChangeMonitorTest, DisabledOrBadSettingsNeverRunTheHelper) {
  WriteHelper("echo 'x,1'");
  for (const char* group :
       {"", R"({"enabled": false})", R"({"enabled": "yes"})", "[1,2]", "not json"}) {
    SCOPED_TRACE(group);
    SetGroup(group);
    FileChangeMonitor m(Deps());
    // Every one of them waits 15 minutes and reports enabled false.
    EXPECT_EQ(m.Tick(Context()), std::chrono::minutes(15));
    EXPECT_FALSE(m.GetFileChangeStatus().enabled);
  }
  // Checked once after the loop, so no group in the list ran the helper.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(FileChangeMonitorTest, StateFileOfAnyOtherSizeReadsAsZero) {
  FileChangeMonitor m(Deps());
  EXPECT_EQ(m.FetchState(), 0);  // missing
  // Only a file of exactly 8 bytes is read; 0, 7 or 9 bytes count as no state, like a missing
  // file.
  for (std::string content : {std::string(), std::string(7, 'x'), std::string(9, 'x')}) {
    std::ofstream(dir_ + "/agent/.fchange", std::ios::binary) << content;
    EXPECT_EQ(m.FetchState(), 0) << content.size();
  }
  // Negative values are stored and read back unchanged.
  ASSERT_TRUE(m.PersistState(-2).ok());
  EXPECT_EQ(m.FetchState(), -2);
}

// enabled, installed, refresh_msec and last_duration_msec are always written, in that order; the
// remaining members are left out while they are zero or empty and are appended in the order shown.
TEST(FileChangeStatusTest, HeartbeatMembersAndOmissions) {
  FileChangeStatus s;
  s.enabled = true;
  s.refresh_msec = 20000;
  JsonWriter w;
  w.Value(s);
  EXPECT_EQ(w.str(),
            R"({"enabled":true,"installed":false,"refresh_msec":20000,"last_duration_msec":0})");
  s.last_error = 1;
  s.last_error_reason = "r";
  s.last_event = 2;
  s.next_persist_state = 3;
  s.total_events = 4;
  s.enqueued = 5;
  JsonWriter w2;
  w2.Value(s);
  EXPECT_EQ(w2.str(),
            R"({"enabled":true,"installed":false,"refresh_msec":20000,"last_duration_msec":0,)"
            R"("last_error":1,"last_error_reason":"r","last_event":2,"next_persist_state":3,)"
            R"("total_events":4,"enqueued":5})");
}

}  // namespace
}  // namespace sv::collator
