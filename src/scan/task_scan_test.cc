/*
 * Tests TaskScan::Run end to end on a fixture with a temporary root, injectable file system
 * behaviour, a recording publisher and a scan record. Each run builds a fresh TaskScan over bases
 * parsed from a configuration and collects every response in order. Tests then check the
 * responses, the published items, the statistics JSON and the record. LocationCacheScanTest adds a
 * state directory with the reported-location cache on, and checks which paths delta syncs report.
 * The last test checks ScanStatistics resume, checkpoint and serialization directly.
 */
#include "scan/task_scan.h"

#include <gmock/gmock.h>
#include <sys/xattr.h>

#include <thread>

#include "file/xattr_metadata.h"
#include "scan/scan_adapters.h"
#include "scan/scan_test_support.h"

namespace sv::scan {
namespace {

using testing::kPhp1;
using testing::kPhp1Sha;
using testing::kPhp22;

class TaskScanTest : public testing::ScanFixture {
 protected:
  // The scan bases of a configuration naming `lines` (the defaults it adds are dropped).
  void Configure(const std::string& lines) {
    // The options callback answers true for every string it is given.
    ConfigReader reader(ConfigReaderOptions{[](const std::string&) { return true; }});
    // The client lines are always put ahead of the caller's lines.
    auto r = reader.Parse("/cfg/agent.conf", "client_id=a\nclient_secret=b\n" + lines);
    ASSERT_TRUE(r.ok()) << r.error().details;
    bases_.clear();
    for (auto& b : r.value().scan_bases) {
      // Keeps only bases under the test root, so default bases outside it never get scanned.
      if (b.path.starts_with(root_)) bases_.push_back(b);
    }
  }

  // Each call builds a new TaskScan whose callback returns the current bases_, so a Configure
  // between runs takes effect. An empty settings string leaves the settings unset.
  std::vector<commands::TaskResponse> Run(const std::string& settings_json,
                                          std::vector<commands::Directive> directives = {},
                                          Context ctx = Context()) {
    commands::TaskObj cmd = commands::NewTask("sync");
    if (!settings_json.empty()) cmd.settings = nlohmann::json::parse(settings_json);
    cmd.directives = std::move(directives);
    TaskScan task(Deps(), [this] { return bases_; });
    std::vector<commands::TaskResponse> out;
    // Appends in arrival order, so out.back() is the final response.
    task.Run(ctx, cmd, [&](commands::TaskResponse r) { out.push_back(std::move(r)); });
    return out;
  }

  // Setting only the path makes a file target; setting only the directory makes a directory
  // target.
  static commands::Directive FileTarget(const std::string& path, bool force = false) {
    commands::Directive d;
    d.target.path = path;
    d.target.force = force;
    return d;
  }
  static commands::Directive DirTarget(const std::string& path) {
    commands::Directive d;
    d.target.directory = path;
    return d;
  }

  std::vector<SorvelConfig> bases_;
};

// Four files in three directories (alice/www, alice/www/sub, bob/www) and two base directories
// matched by "(.*)". readme.txt fails the filter, so 3 files are scanned and published, while
// total_files counts all 4.
TEST_F(TaskScanTest, FullScanAnswersStartAndCompleteFinalWithExactStatistics) {
  Write("home/alice/www/a.php", kPhp1);
  Write("home/alice/www/sub/b.php", kPhp22);
  Write("home/alice/www/readme.txt", "not scanned text");
  Write("home/bob/www/c.php", kPhp1);
  Configure("base = " + root_ + "/home/(.*)/www/\n");
  // Taken before the run, so the start time must not be earlier.
  const int64_t before = SystemClock().WallNowMs();
  auto out = Run(R"({"update_scan_stats":true,"publish_result":true,"state_namespace":"ns1"})");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].complete);
  ASSERT_TRUE(out[0].context.has_value());
  EXPECT_GE((*out[0].context)["start_time"].get<int64_t>(), before);
  const commands::TaskResponse& fin = out[1];
  EXPECT_TRUE(fin.complete);
  EXPECT_FALSE(fin.terminated);
  EXPECT_TRUE(fin.send_to_cloud);
  EXPECT_TRUE(fin.context->contains("end_time"));
  auto st = nlohmann::json::parse(fin.scan_statistics);
  EXPECT_EQ(st["files"], 3);
  EXPECT_EQ(st["total_files"], 4);
  EXPECT_EQ(st["delta_files"], 3);
  EXPECT_EQ(st["directories"], 3);
  EXPECT_EQ(st["total_directories"], 3);
  EXPECT_EQ(st["scan_bases"], 1);
  EXPECT_EQ(st["scan_base_directories"], 2);
  EXPECT_EQ(st["file_failed_filter"], 1);
  EXPECT_EQ(st["num_starts"], 1);
  EXPECT_EQ(st["scan_type"], "sync");
  EXPECT_EQ(publisher_.Items().size(), 3u);
  EXPECT_EQ(publisher_.namespaces.back(), "ns1");
  // The completed scan moves the delta reference to its start.
  EXPECT_EQ(record_.LastScanStartMs(), st["start_time"].get<int64_t>());
  ASSERT_TRUE(record_.LastScan().has_value());
  EXPECT_EQ(record_.LastScan()->files, 3);
  EXPECT_EQ(record_.Live(), nullptr);
}

TEST_F(TaskScanTest, PublishStartFalseSuppressesTheStartMessage) {
  Configure("base = " + root_ + "/\n");
  // Two responses are the start response plus the final one; without the start response only the
  // final one remains.
  EXPECT_EQ(Run(R"({"publish_start":false})").size(), 1u);
  EXPECT_EQ(Run(R"({"publish_start":true})").size(), 2u);
}

TEST_F(TaskScanTest, InvalidSettingsEndTheCommandAtOnce) {
  struct Case {
    const char* settings;
    std::vector<commands::Directive> directives;
    const char* details;
  };
  // The first case fails in parsing; the other two fail the identity-check rules.
  const std::vector<Case> cases = {
      {R"({"delta_only":"yes"})", {}, "delta_only must be a boolean"},
      {R"({"identity_check_only":true})", {}, "identity_check_only requires file targets"},
      {R"({"identity_check_only":true})",
       {DirTarget("/tmp")},
       "identity_check_only does not support directory targets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto out = Run(c.settings, c.directives);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].complete);
    EXPECT_EQ((*out[0].context)["error"], "invalid_settings");
    EXPECT_EQ((*out[0].context)["details"], c.details);
  }
  // No file content was read, which shows that invalid settings stop the command before any walk.
  EXPECT_EQ(files_->content_reads, 0);
}

TEST_F(TaskScanTest, FileTargetsInsideOutsideAndForced) {
  const std::string in = Write("base/in.php", kPhp1);
  const std::string out_file = Write("other/out.php", kPhp1);
  Configure("base = " + root_ + "/base/\n");
  struct Case {
    const char* name;
    commands::Directive d;
    std::string settings;
    int reported;
    int outside;
    std::string error;
  };
  // Columns: the number of items published, the expected dir_outside_scanbase count, and the error
  // code of the single item, where empty means a success item.
  const std::vector<Case> cases = {
      {"inside", FileTarget(in), "{}", 1, 0, ""},
      {"outside", FileTarget(out_file), "{}", 0, 1, ""},
      {"outside, force_reporting", FileTarget(out_file), R"({"force_reporting":true})", 1, 1,
       "invalid_sync_directory"},
      {"outside, forced target", FileTarget(out_file, true), "{}", 1, 0, ""},
      {"missing", FileTarget(root_ + "/base/gone.php"), "{}", 1, 0, "file_not_found"},
      {"missing, discarded", FileTarget(root_ + "/base/gone.php"), R"({"discard_missing":true})", 0,
       0, ""},
      {"directory as file", FileTarget(root_ + "/base"), "{}", 1, 0, "file_not_found"},
      {"file as directory", DirTarget(in), "{}", 1, 0, "invalid_sync_directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_.batches.clear();
    ::removexattr(in.c_str(), file::kXattrMetadata);
    ::removexattr(out_file.c_str(), file::kXattrMetadata);
    auto out = Run(c.settings, {c.d});
    auto items = publisher_.Items();
    ASSERT_EQ(static_cast<int>(items.size()), c.reported);
    if (!c.error.empty()) {
      EXPECT_EQ(items[0]["error"], c.error);
    }
    // A success item carries the file's hash and the directive it answers.
    if (c.reported == 1 && c.error.empty()) {
      EXPECT_EQ(items[0]["file"]["hash"]["sha256"], kPhp1Sha);
      EXPECT_TRUE(items[0].contains("directive"));
    }
    auto st = nlohmann::json::parse(out.back().scan_statistics);
    // A default of 0 is needed because counters that are zero are left out of the JSON.
    EXPECT_EQ(st.value("dir_outside_scanbase", 0), c.outside);
  }
}

TEST_F(TaskScanTest, IdentityCheckReportsOnlyMismatches) {
  const std::string f = Write("base/f.php", kPhp1);
  Configure("base = " + root_ + "/base/\n");
  // Both directives name the same file; only the one expecting a different hash should produce an
  // item.
  commands::Directive good = FileTarget(f);
  good.target.sha256 = kPhp1Sha;
  commands::Directive bad = FileTarget(f);
  bad.target.sha256 = std::string(64, '0');
  Run(R"({"identity_check_only":true})", {good, bad});
  auto items = publisher_.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["error"], "non_matching_sha256");
  EXPECT_EQ(items[0]["file"]["hash"]["sha256"], kPhp1Sha);
}

TEST_F(TaskScanTest, StoppedScanIsTerminatedAndKeepsTheDeltaReference) {
  for (int i = 0; i < 5; ++i) Write("base/f" + std::to_string(i) + ".php", kPhp1);
  Configure("base = " + root_ + "/base/\n");
  record_.SetLastScanStartMs(1234);
  Context ctx = Context().WithCancel();
  // The fixture calls the hook with a count; cancelling at 2 stops the scan part-way through the
  // five files.
  hook_ = [ctx](int n) {
    if (n == 2) ctx.Cancel();
  };
  auto out = Run(R"({"update_scan_stats":true})", {}, ctx);
  const auto& fin = out.back();
  EXPECT_FALSE(fin.complete);
  EXPECT_TRUE(fin.terminated);
  EXPECT_EQ((*fin.context)["error"], "task_aborted");
  EXPECT_THAT((*fin.context)["details"].get<std::string>(),
              ::testing::HasSubstr("sync stopped by the agent"));
  // Exactly the two items collected before the stop are published.
  EXPECT_EQ(publisher_.Items().size(), 2u);  // what was collected was published
  // The checkpoint it stopped at travels with it; only a complete scan has final statistics.
  EXPECT_TRUE(fin.scan_statistics.empty());
  ASSERT_FALSE(fin.current_scan_statistics.empty());
  auto checkpoint = nlohmann::json::parse(fin.current_scan_statistics);
  EXPECT_GE(checkpoint["total_files"].get<int64_t>(), 2);
  // The earlier delta reference stays and no completed scan is recorded.
  EXPECT_EQ(record_.LastScanStartMs(), 1234);
  EXPECT_FALSE(record_.LastScan().has_value());
}

TEST_F(TaskScanTest, UnpublishableFinalBatchLeavesTheScanIncomplete) {
  Write("base/a.php", kPhp1);
  Configure("base = " + root_ + "/base/\n");
  record_.SetLastScanStartMs(1234);
  // Every publish attempt fails, so the final batch keeps retrying.
  publisher_.fail_remaining = 1'000'000;
  Context ctx = Context().WithCancel();
  // The final batch retries until the scan is stopped, then gives up.
  std::thread stopper([&] {
    while (publisher_.attempts < 2) std::this_thread::yield();
    ctx.Cancel();
  });
  auto out = Run(R"({"update_scan_stats":true})", {}, ctx);
  stopper.join();
  EXPECT_FALSE(out.back().complete);
  EXPECT_EQ(record_.LastScanStartMs(), 1234);
  // At least one publish failure is counted.
  EXPECT_GE(Counter("scan_publish_failed"), 1);
}

// A scan base directory whose stat fails: one that does not exist is skipped quietly; a
// transient failure is retried; any other failure is reported, and the scan, which could not
// look there, answers incomplete and keeps the delta reference, so a later delta sync still
// reports what changed there.
TEST_F(TaskScanTest, ScanBaseDirectoryWhoseStatFails) {
  struct Case {
    const char* name;
    int err;
    int times;
    bool complete;
    std::string error;  // the failure item's code, empty: none
  };
  // `times` is how many consecutive stats of bob's directory fail. 1'000'000 never runs out within
  // a run, and 2 fails twice and then succeeds.
  const std::vector<Case> cases = {
      {"permission denied", EACCES, 1'000'000, false, "file_permission_error"},
      {"input/output error", EIO, 1'000'000, false, "input/output error"},
      {"too many open files, twice", EMFILE, 2, true, ""},
      {"vanished", ENOENT, 1'000'000, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseFakeRetryClock(10);
    const std::string alice = Write("home/alice/www/a.php", kPhp1);
    const std::string bob = Write("home/bob/www/b.php", kPhp22);
    Configure("base = " + root_ + "/home/(.*)/www/\n");
    publisher_.batches.clear();
    record_.SetLastScanStartMs(1234);
    const std::string bob_dir = root_ + "/home/bob/www";
    int failed = 0;
    // Only bob's directory fails, with or without the trailing slash; alice's directory is always
    // stated normally.
    files_->stat_errno = [&](const std::string& path) {
      if (path != bob_dir && path != bob_dir + "/") return 0;
      return failed < c.times ? (++failed, c.err) : 0;
    };
    auto out = Run(R"({"update_scan_stats":true})");
    EXPECT_EQ(out.back().complete, c.complete);
    EXPECT_FALSE(out.back().terminated);
    std::map<std::string, nlohmann::json> by_path;
    std::vector<nlohmann::json> failures;
    for (const auto& i : publisher_.Items()) {
      if (i["success"] == true) {
        by_path[i["file"]["path"]] = i;
      } else {
        failures.push_back(i);
      }
    }
    EXPECT_TRUE(by_path.contains(alice));
    // Bob's file is reported only when his directory was walked: complete and not vanished.
    EXPECT_EQ(by_path.contains(bob), c.complete && c.err != ENOENT);
    if (c.error.empty()) {
      EXPECT_TRUE(failures.empty());
      if (c.err != ENOENT) {
        // Two failed attempts give exactly 2 retries, following StatTarget's counting.
        EXPECT_EQ(nlohmann::json::parse(out.back().scan_statistics)["stat_call_retries"], 2);
      }
    } else {
      // A single failure item whose context names the directory that could not be stated.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0]["error"], c.error);
      EXPECT_THAT(failures[0]["context"]["error"].get<std::string>(),
                  ::testing::HasSubstr(bob_dir));
    }
    // The delta reference moves exactly when the scan completed.
    if (c.complete) {
      EXPECT_NE(record_.LastScanStartMs(), 1234);
    } else {
      EXPECT_EQ(record_.LastScanStartMs(), 1234);
      EXPECT_FALSE(record_.LastScan().has_value());
    }
  }
}

TEST_F(TaskScanTest, EmptyDirectoryExclusionDisablesTheAgentPattern) {
  Write("base/cache/a.php", kPhp1);
  Configure("base = " + root_ + "/base/\n");
  // The agent's pattern matches the cache directory, so the first run filters it out.
  agent_->directory_exclusion = "/cache/";
  CheckSetDefault(*agent_);
  auto st1 = nlohmann::json::parse(Run("{}").back().scan_statistics);
  EXPECT_EQ(st1["dir_failed_filter"], 1);
  EXPECT_EQ(st1["files"], 0);
  // An empty directory_exclusion in the settings turns off the agent pattern, and the file is
  // found.
  auto st2 = nlohmann::json::parse(Run(R"({"directory_exclusion":""})").back().scan_statistics);
  EXPECT_EQ(st2.value("dir_failed_filter", 0), 0);
  EXPECT_EQ(st2["files"], 1);
}

// Delta scans with the reported-location cache on: every file's change time is older than the
// reference, so only a location the cache does not know makes a file reported.
class LocationCacheScanTest : public TaskScanTest {
 protected:
  // Points the agent at a fresh state directory, turns the location cache on and writes two files
  // under a single base.
  void SetUp() override {
    TaskScanTest::SetUp();
    state_ = root_ + "/state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    agent_->sorvel_directory = state_;
    agent_->reported_location_cache_v2.json = R"({"enabled":true})";
    locations_ = &agent_locations_;
    Write("base/a.php", kPhp1);
    Write("base/b.php", kPhp22);
    Configure("base = " + root_ + "/base/\n");
  }

  // A full delta sync; `extra` adds settings members.
  std::vector<commands::TaskResponse> FullSync(const std::string& extra = "",
                                               Context ctx = Context()) {
    // One hour, 3,600,000 ms, ahead of now, so every file's change time is older than the delta
    // reference. The `extra` argument must begin with a comma, since it is placed right before the
    // closing brace.
    const int64_t future = SystemClock().WallNowMs() + 3'600'000;
    return Run(R"({"can_terminate":true,"terminate_existing_sync":true,"delta_only":true,)"
               R"("update_scan_stats":true,"delta_from":)" +
                   std::to_string(future) + extra + "}",
               {}, ctx);
  }
  // Paths reported since the last call, with their location-miss flags.
  std::map<std::string, bool> Reported() {
    std::map<std::string, bool> out;
    for (const auto& i : publisher_.Items()) {
      out[i["file"]["path"]] = i["file"]["context"].value("location_hash_miss", false);
    }
    // Clears the batches so each call sees only what was reported since the previous one.
    publisher_.batches.clear();
    return out;
  }
  static nlohmann::json Stats(const std::vector<commands::TaskResponse>& out) {
    return nlohmann::json::parse(out.back().scan_statistics);
  }
  bool Exists(const std::string& rel) {
    struct stat st;
    return ::lstat((state_ + "/" + rel).c_str(), &st) == 0;
  }

  std::string state_;
  AgentReportedLocations agent_locations_{RealFileSystem(), nullptr, SystemClock()};
};

TEST_F(LocationCacheScanTest, UnknownLocationsAreReportedOnceAndSeededOnTheFirstSync) {
  // First sync on the host: nothing is reported, every location is seeded.
  auto out = FullSync();
  ASSERT_TRUE(out.back().complete);
  EXPECT_TRUE(Reported().empty());
  // The first sync seeds both locations without reporting them.
  EXPECT_EQ(Stats(out)["location_cache_cardinality"], 2);
  EXPECT_TRUE(Stats(out).contains("location_cache_writer_stats"));
  EXPECT_TRUE(Exists("loc/" + LocationBitmapFileName(::geteuid())));

  // A copy keeps content and change time older than the reference, but its location is new.
  const std::string copy = Write("base/copy.php", kPhp1);
  out = FullSync();
  ASSERT_TRUE(out.back().complete);
  // Only the copy is reported, flagged as a location miss.
  EXPECT_EQ(Reported(), (std::map<std::string, bool>{{copy, true}}));
  EXPECT_EQ(Stats(out)["location_hash_misses"], 1);
  EXPECT_EQ(Stats(out)["location_cache_cardinality"], 3);
  ASSERT_TRUE(record_.LastScan().has_value());
  EXPECT_EQ(record_.LastScan()->location_cache_cardinality, 3u);

  // Reported once: the next sync knows it.
  out = FullSync();
  EXPECT_TRUE(Reported().empty());
  EXPECT_EQ(Stats(out).value("location_hash_misses", 0), 0);
}

TEST_F(LocationCacheScanTest, AnUnpublishedReportDoesNotRecordItsLocation) {
  FullSync();  // seeds a and b
  const std::string copy = Write("base/copy.php", kPhp1);
  // Publishing fails until the stop, so the copy's report never goes out.
  publisher_.fail_remaining = 1'000'000;
  Context ctx = Context().WithCancel();
  std::thread stopper([&] {
    while (publisher_.attempts < 2) std::this_thread::yield();
    ctx.Cancel();
  });
  auto out = FullSync("", ctx);
  stopper.join();
  EXPECT_FALSE(out.back().complete);
  // Nothing reached the publisher during the failed sync.
  EXPECT_TRUE(Reported().empty());
  // The report never reached the cloud, so the location is still unknown and reported again.
  publisher_.fail_remaining = 0;
  out = FullSync();
  EXPECT_TRUE(out.back().complete);
  // Because the failed report did not record the location, the copy is reported again once
  // publishing works.
  EXPECT_EQ(Reported(), (std::map<std::string, bool>{{copy, true}}));
}

TEST_F(LocationCacheScanTest, RebuildCarriesKnownLocationsIntoTheNewStore) {
  FullSync();
  const std::string copy = Write("base/copy.php", kPhp1);
  auto out = FullSync(R"(,"rebuild_location_cache":true)");
  ASSERT_TRUE(out.back().complete);
  EXPECT_EQ(Reported(), (std::map<std::string, bool>{{copy, true}}));
  // Swapped in: the rebuilt store holds the carried keys and the newly reported one.
  EXPECT_FALSE(Exists("loc.tmp"));
  // Three keys: the two carried from the old store plus the copy reported in this sync.
  EXPECT_EQ(Stats(out)["location_cache_cardinality"], 3);
  FullSync();
  EXPECT_TRUE(Reported().empty());
}

// A high-throughput delta sync with no persistent cache: the partitioned bitmap alone remembers
// locations.
TEST_F(LocationCacheScanTest, HighThroughputScansUseThePartitionedBitmap) {
  PartitionedBitmap partitioned(std::chrono::hours(48), SystemClock(), Context());
  AgentReportedLocations with_bitmap(RealFileSystem(), &partitioned, SystemClock());
  locations_ = &with_bitmap;
  const int64_t future = SystemClock().WallNowMs() + 3'600'000;
  const std::string settings =
      R"({"high_throughput":true,"delta_only":true,"delta_from":)" + std::to_string(future) + "}";
  Run(settings);
  // Both files are reported once as location misses, and their keys go into the bitmap.
  EXPECT_EQ(Reported(), (std::map<std::string, bool>{{root_ + "/base/a.php", true},
                                                     {root_ + "/base/b.php", true}}));
  EXPECT_EQ(partitioned.GetCardinality(), 2u);
  Run(settings);
  EXPECT_TRUE(Reported().empty());
  // The "loc" state file exists only after a full sync, and this run is not one.
  EXPECT_FALSE(Exists("loc"));  // not a full sync: no persistent cache
  // With the cache off the bitmap is neither asked nor fed.
  agent_->reported_location_cache_v2.json = R"({"enabled":false})";
  partitioned.Rotate();
  partitioned.Rotate();
  Run(settings);
  EXPECT_TRUE(Reported().empty());
  // With the cache off, the run after the two rotations leaves the bitmap's cardinality at 0.
  EXPECT_EQ(partitioned.GetCardinality(), 0u);
}

TEST(ScanStatisticsTest, ResumeRemovesWhatWasCountedBelowTheReportingDepth) {
  auto parsed = ScanStatisticsFromJson(nlohmann::json::parse(
      R"({"files":50,"total_files":100,"directories":20,"total_directories":20,
          "files_found_below_reporting_depth":10,"directories_found_below_reporting_depth":4,
          "num_starts":1,"start_time":1000,"runtime_s":30,"invalid_files":3})"));
  ASSERT_TRUE(parsed.ok());
  ScanStatistics s = parsed.value();
  // Resuming as a delta scan at 500,000 ms subtracts what was counted below the reporting depth.
  // total_files goes 100 - 10 = 90, and total_directories and directories go 20 - 4 = 16. files
  // stays at 50, num_starts rises to 2 and start_time is kept at 1000.
  s.StartOrResume(true, 500'000);
  EXPECT_EQ(s.total_files, 90);
  EXPECT_EQ(s.total_directories, 16);
  EXPECT_EQ(s.directories, 16);
  EXPECT_EQ(s.files_found_below_reporting_depth, 0);
  EXPECT_EQ(s.directories_found_below_reporting_depth, 0);
  EXPECT_EQ(s.num_starts, 2);
  EXPECT_EQ(s.start_time, 1000);
  EXPECT_EQ(s.scan_type, "delta");
  ScanStatistics c = s.Checkpoint(true, false, 510'500);
  // 30 s from before plus (510,500 - 500,000) ms = 10.5 s, truncated to 10, gives 40.
  EXPECT_EQ(c.runtime_s, 40);
  EXPECT_EQ(c.end_time, 510'500);
  JsonWriter w;
  w.Value(c);
  // Always-present members first, zero counters left out, order kept.
  EXPECT_EQ(w.Take(), R"({"files":50,"total_directories":16,"total_files":90,"delta_files":0,)"
                      R"("directories":16,"num_starts":2,"start_time":1000,"end_time":510500,)"
                      R"("runtime_s":40,"scan_type":"delta","invalid_files":3})");
  // A counter that is not a number makes parsing fail.
  EXPECT_FALSE(ScanStatisticsFromJson(nlohmann::json::parse(R"({"files":"x"})")).ok());
}

}  // namespace
}  // namespace sv::scan
