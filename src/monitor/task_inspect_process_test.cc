/*
 * Runs inspect_process end to end as root against the live process table. It inspects the test
 * process itself with one level of children, exercises the missing-pid and no-match paths with and
 * without discard_missing, and matches criteria against a refreshed registry. The fake clock
 * stamps only the responses, while the registry and its reader use the system clock.
 */
#include "monitor/task_inspect_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fake_clock.h"
#include "monitor/test_children.h"

namespace sv::monitor {
namespace {

// Builds one directive per target, in order, so response items line up with the targets' indices.
commands::TaskObj InspectCommand(std::vector<commands::TaskFile> targets, nlohmann::json settings) {
  commands::TaskObj cmd;
  cmd.task = "inspect_process";
  cmd.raw_trace = R"({"id":"t2"})";
  cmd.settings = std::move(settings);
  for (auto& t : targets) {
    commands::Directive d;
    d.target = std::move(t);
    cmd.directives.push_back(std::move(d));
  }
  return cmd;
}

class InspectProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  }
  commands::TaskResponse Run(const commands::TaskObj& cmd) {
    return HandleInspectProcess(Context(), registry_, cmd, clock_);
  }
  FakeClock clock_;
  os::ProcReader reader_{SystemClock(), ""};
  ProcessRegistry registry_{SystemClock(), reader_, NameLookups{}};
};

TEST_F(InspectProcessTest, DumpsAProcessAndItsChildren) {
  Child child = Child::Start("/bin/sleep", {"sleep", "1000"}, kNobody);
  commands::TaskFile t;
  t.pid = ::getpid();
  // A 1 ms CPU sample avoids the 250 ms default wait, and depth 1 includes the direct child
  // started above.
  auto resp = Run(InspectCommand({t}, {{"cpu_sample_duration_ms", 1}, {"child_depth", 1}}));
  ASSERT_EQ(resp.items.size(), 1u);
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error;
  auto j = nlohmann::json::parse(resp.items[0].process_debug);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["summary"]["pid"], ::getpid());
  EXPECT_GE(j["threads"].get<int>(), 1);
  EXPECT_GT(j["memory_info"]["rss"].get<uint64_t>(), 0u);
  EXPECT_GT(j["memory_percent"].get<double>(), 0.0);
  EXPECT_EQ(j["memory_maps"].size(), 1u);
  EXPECT_EQ(j["io_nice"], 0);
  EXPECT_TRUE(j["cpu_affinity"].empty());
  EXPECT_FALSE(j["open_files"].empty());
  bool has_nofile = false;
  // The test process holds open descriptors, so the used count for the open-files limit must be
  // positive.
  for (const auto& r : j["rlimit_usage"]) {
    if (r["resource"] == "Max open files") has_nofile = r["used"].get<uint64_t>() > 0;
  }
  EXPECT_TRUE(has_nofile);
  for (const char* step :
       {"threads_us", "open_files_us", "io_counters_us", "connections_us", "memory_maps_us",
        "cpu_sample_us", "children_us", "total_us", "total_real_ms"}) {
    EXPECT_TRUE(j["stats"].contains(step)) << step;
  }
  // Children are keyed by their pid as a string.
  ASSERT_TRUE(j["children"].contains(std::to_string(child.pid()))) << j["children"].dump();
  EXPECT_EQ(j["children"][std::to_string(child.pid())]["summary"]["uids"][0], kNobody);
  EXPECT_EQ(j["stats"]["children_count"].get<int>(), static_cast<int>(j["children"].size()));
  // An inspection writes last_inspection_ms back into the registry's record.
  auto rec = registry_.ProcessStateForPid(::getpid(), true);
  ASSERT_TRUE(rec.ok());
  EXPECT_GT(rec.value().last_inspection_ms, 0);
}

TEST_F(InspectProcessTest, MissingPidsAndUnmatchedCriteria) {
  Child child = Child::Start("/bin/sleep", {"sleep", "1000"}, kNobody);
  const pid_t gone = child.pid();
  // Reaped, so the pid names no process when the commands run.
  child.KillAndReap();
  commands::TaskFile by_pid;
  by_pid.pid = gone;
  // With discard_missing the missing pid adds no item, and the empty response is not sent.
  auto quiet = Run(InspectCommand({by_pid}, {{"discard_missing", true}}));
  EXPECT_TRUE(quiet.items.empty());
  EXPECT_FALSE(quiet.send_to_cloud);
  // An empty settings object keeps the defaults, so the missing pid becomes an error item.
  auto loud = Run(InspectCommand({by_pid}, nlohmann::json::object()));
  ASSERT_EQ(loud.items.size(), 1u);
  EXPECT_EQ(loud.items[0].error, kProcessNotFound);

  commands::TaskFile none;
  // No running process has this executable, so the item fails with an empty error code.
  none.executable = "/nonexistent/binary";
  commands::TaskFile bad;
  bad.process_cmdline_regex = "[";
  auto resp = Run(InspectCommand({none, bad}, nlohmann::json::object()));
  ASSERT_EQ(resp.items.size(), 2u);
  EXPECT_FALSE(resp.items[0].success);
  EXPECT_EQ(resp.items[0].error, "");
  EXPECT_FALSE(resp.items[1].success);
  // RE2's own message for "[" becomes the item's error code.
  EXPECT_EQ(resp.items[1].error, "missing ]: [");
}

TEST_F(InspectProcessTest, ByCriteriaInspectsKnownMatches) {
  Child child = Child::Start("/bin/sleep", {"sleep", "4242"}, kNobody);
  (void)registry_.Refresh();
  commands::TaskFile t;
  // The distinct argument 4242 keeps other sleep processes on the machine from matching.
  t.process_cmdline_regex = "^sleep 4242$";
  auto resp = Run(InspectCommand({t}, {{"cpu_sample_duration_ms", 1}}));
  ASSERT_EQ(resp.items.size(), 1u);
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error;
  EXPECT_EQ(nlohmann::json::parse(resp.items[0].process_debug)["pid"], child.pid());
}

}  // namespace
}  // namespace sv::monitor
