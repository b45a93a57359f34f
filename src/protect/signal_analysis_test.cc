/*
 * Drives SignalAnalyzer through an AnalyzerBed built on a temporary script directory. The tests
 * assert the reply action, the action context and the counters each case posts, which together
 * show the order in which analysis checks are decided. They also cover the content placed in the
 * reply context and enrichment, the hash cache, and the rules for offering uploads and attaching
 * hashes, which depend on the message origin. Further tests cover the upload limiter's refill and
 * the path resolution of ResolveSignalStat on a fake file system.
 */
#include "protect/signal_analysis.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/json_writer.h"
#include "protect/signal_test_support.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using testing::AnalyzerBed;
using testing::ScriptDir;
using testing::StreamPeer;

// Shared script body; its Sha256Hex is what the known-clean and hash-cache cases compare against.
constexpr char kScript[] = "<?php echo 'hello world';";

// Each test gets a fresh directory and a bed rooted at it. The task channel holds 100 packages, so
// an offered upload never waits for a reader.
class SignalAnalysisTest : public ::testing::Test {
 protected:
  SignalAnalysisTest() : bed_(dir_.path()) {}

  // The default origin carries no stream credentials, so these calls can neither offer uploads nor
  // attach hashes to a process.
  ProtectSignalAnalysis Analyse(const SignalFromProtect& s, const MessageOrigin& origin = {}) {
    return bed_.analyzer->Analyse(ctx_, s, origin, &tasks_);
  }

  ScriptDir dir_;
  AnalyzerBed bed_;
  Context ctx_ = Context::Background(SystemClock());
  Channel<commands::TaskPackage> tasks_{100};
};

// All cases share one bed, so settings and rules are replaced before each case. The content cache
// carries over from one case to the next.
TEST_F(SignalAnalysisTest, DecisionsInOrder) {
  const std::string script = dir_.Write("site/index.php", kScript);
  const std::string bad = dir_.Write("site/bad.php", "<?php eval($_POST['x']);");
  // Only bad.php's content is known malicious; index.php stays unknown.
  bed_.malicious.insert(testing::Sha256Hex("<?php eval($_POST['x']);"));
  // Matches self-deleting signals whose path contains "index", so it hits `script` but not
  // `gone.php`.
  const std::string block_rule =
      R"({"rules":[{"id":"r-block","action":"block","flags":["self_deletion"],"path_regex":"index"}]})";
  const std::string sample_rule =
      R"({"rules":[{"id":"r-sample","action":"sample","flags":["self_deletion"],"path_regex":"gone"}]})";

  // `allowed` is the global quarantine permission. The run-time limit blocks at 31 against a limit
  // of 30 but not at exactly 30. A `request_start_time` of 1000 lies before the file's change
  // time, so the script counts as stale. A value of INT64_MAX means the file never changed after
  // the request began. Without permission, a matching block rule is counted as skipped and
  // analysis goes on to the file.
  struct Case {
    const char* name;
    std::string protect;
    bool allowed;
    std::string rules;  // empty: none
    SignalFromProtect signal;
    int action;
    std::string context;
    const char* counter;
  } cases[] = {
      {"analysis off", "{}", true, "", {.path = script}, 0, "disabled", "protect_signal_disabled"},
      {"run time limit blocks without permission",
       R"({"signal_processing_enabled":true,"terminate_long_running_secs":30})",
       false,
       "",
       {.path = script, .runtime_sec = 31},
       2,
       "long_running",
       "protect_block_long_running"},
      {"run time at the limit",
       R"({"signal_processing_enabled":true,"terminate_long_running_secs":30})",
       false,
       "",
       {.path = script, .runtime_sec = 30},
       0,
       "",
       nullptr},
      {"orphan",
       R"({"signal_processing_enabled":true,"terminate_orphans":true})",
       false,
       "",
       {.path = dir_.path() + "/gone.php"},
       2,
       "long_running",
       "protect_block_orphan"},
      {"long running orphan",
       R"({"signal_processing_enabled":true,"terminate_long_running_orphan_secs":10})",
       true,
       "",
       {.path = dir_.path() + "/gone.php", .runtime_sec = 11},
       2,
       "long_running_orphan",
       "protect_block_long_running_orphan"},
      {"long running orphan without permission",
       R"({"signal_processing_enabled":true,"terminate_long_running_orphan_secs":10})",
       false,
       "",
       {.path = dir_.path() + "/gone.php", .runtime_sec = 11},
       0,
       "file_unavailable",
       "protect_none_file_unavailable"},
      {"stale script",
       R"({"signal_processing_enabled":true,"terminate_long_running_stale_secs":5})",
       true,
       "",
       {.path = script, .request_start_time = 1000, .runtime_sec = 6},
       2,
       "long_running_stale",
       "protect_block_long_running_stale"},
      {"script unchanged since the request began",
       R"({"signal_processing_enabled":true,"terminate_long_running_stale_secs":5})",
       true,
       "",
       {.path = script, .request_start_time = INT64_MAX, .runtime_sec = 6},
       0,
       "",
       nullptr},
      {"known malicious",
       R"({"signal_processing_enabled":true,"terminate_bad_hashes":true})",
       true,
       "",
       {.path = bad},
       2,
       "malicious_sha256",
       "protect_block_sha"},
      {"known malicious without permission",
       R"({"signal_processing_enabled":true,"terminate_bad_hashes":true})",
       false,
       "",
       {.path = bad},
       0,
       "malicious_sha256",
       "protect_none_sha"},
      {"known malicious, detection only",
       R"({"signal_processing_enabled":true,"detect_bad_hashes":true})",
       true,
       "",
       {.path = bad},
       0,
       "malicious_sha256",
       "protect_none_sha"},
      {"block rule",
       R"({"signal_processing_enabled":true})",
       true,
       block_rule,
       {.path = script, .is_self_deletion = true},
       2,
       "r-block",
       "protect_block_signal_rule"},
      {"block rule without permission goes on to the file",
       R"({"signal_processing_enabled":true})",
       false,
       block_rule,
       {.path = script, .is_self_deletion = true},
       0,
       "",
       "protect_block_signal_rule_skipped"},
      {"sample rule keeps its id over file_unavailable",
       R"({"signal_processing_enabled":true})",
       true,
       sample_rule,
       {.path = dir_.path() + "/gone.php", .is_self_deletion = true},
       0,
       "r-sample",
       "protect_sample_signal_rule"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Swaps in this case's protect settings and permission before any analysis runs.
    bed_.SetSettings(c.protect, c.allowed);
    // An empty rules string applies an empty object, which leaves no rule from an earlier case
    // active.
    ASSERT_TRUE(bed_.rules.Apply(c.rules.empty() ? json::object() : json::parse(c.rules)).ok());
    // Captures only the counters posted by this case's analysis.
    CounterCapture counters;
    const ProtectSignalAnalysis a = Analyse(c.signal);
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.action_context, c.context);
    // Every reply carries a 36-character span id, even when analysis is off.
    EXPECT_EQ(a.span_id.size(), 36u);
    // Cases that decide nothing post no counter worth checking.
    if (c.counter != nullptr) {
      EXPECT_EQ(counters.Count(c.counter), 1);
    }
  }
}

TEST_F(SignalAnalysisTest, BlockingAMaliciousScriptFillsTheContext) {
  const std::string content = "<?php system($_GET['c']);";
  const std::string bad = dir_.Write("site/shell.php", content);
  // A distinctive mode, so the mode in the reply context can only have come from this file.
  ASSERT_EQ(::chmod(bad.c_str(), 0640), 0);
  bed_.malicious.insert(testing::Sha256Hex(content));
  bed_.SetSettings(
      R"({"signal_processing_enabled":true,"terminate_bad_hashes":true,
          "associate_bad_hash_with_process":true})",
      true);
  // The path is relative and is resolved against `cwd`; pid 77 is the process the signal names.
  const SignalFromProtect signal{
      .path = "shell.php", .cwd = dir_.path() + "/site", .pid = 77, .trace = 5};
  // Over UDP, or naming a pid that is not the sender's, no process gets the hash.
  CounterCapture counters;
  (void)Analyse(signal);
  (void)Analyse(signal, StreamPeer(0, 78));
  EXPECT_TRUE(bed_.associated.empty());
  // One refusal for the UDP-style origin and one for the stream peer whose pid, 78, is not the
  // named 77.
  EXPECT_EQ(counters.Count("protect_signal_associate_refused"), 2);

  // Only a stream peer whose pid equals the signal's pid gets the hash attached.
  const ProtectSignalAnalysis a = Analyse(signal, StreamPeer(0, 77));
  ASSERT_EQ(a.action, 2);
  struct stat st {};
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  EXPECT_EQ(a.context.sha256, testing::Sha256Hex(content));
  EXPECT_EQ(a.context.size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(a.context.mode, 0640u);
  // Change time in milliseconds: for example, 12 s and 345678901 ns give 12000 + 345 = 12345.
  EXPECT_EQ(a.context.ctime, st.st_ctim.tv_sec * 1000 + st.st_ctim.tv_nsec / 1000000);
  EXPECT_EQ(a.context.uid, st.st_uid);
  // Both paths are the resolved absolute path, never the relative "shell.php" the message named.
  EXPECT_EQ(a.enrichment.stat_path, bad);
  EXPECT_EQ(a.hashed_path, bad);
  // The raw leading bytes are the first eight bytes of the content.
  EXPECT_EQ(a.enrichment.leading_bytes, content.substr(0, 8));
  ASSERT_EQ(bed_.associated.size(), 1u);
  EXPECT_EQ(bed_.associated[0].first, 77);

  JsonWriter w;
  a.ToJson(w);
  const json j = json::parse(w.Take());
  EXPECT_EQ(j["action_context"], "malicious_sha256");
  // In JSON the leading bytes appear only in encoded form, under `leading_bytes_encoded`.
  EXPECT_EQ(j["enrichment"]["leading_bytes_encoded"], "PD9waHAgc3k=");
  EXPECT_EQ(j["enrichment"]["stat_path"], bad);
}

// The three calls see the same path and change time, so the content is read and hashed once and
// then served from the cache.
TEST_F(SignalAnalysisTest, ScriptsAreHashedOncePerChangeTime) {
  const std::string script = dir_.Write("site/a.php", kScript);
  bed_.SetSettings(R"({"signal_processing_enabled":true,"detect_bad_hashes":true})", true);
  CounterCapture counters;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Analyse({.path = script}).enrichment.sha256, testing::Sha256Hex(kScript));
  }
  EXPECT_EQ(counters.Count("protect_sha_calc"), 1);
}

// Uploads are offered only over the stream socket, for a file of the peer's uid inside a scan
// base; a forged signal naming another account's file, or one sent over UDP, is never offered.
TEST_F(SignalAnalysisTest, UploadsAreOfferedOnlyForThePeersOwnFilesInsideAScanBase) {
  // Created by this process, so its owner is `getuid()`.
  const std::string script = dir_.Write("site/mutating.php", kScript);
  // A second directory outside the one the bed is built on, which lies in no scan base.
  ScriptDir outside;
  const std::string elsewhere = outside.Write("x.php", kScript);
  const uint32_t owner = ::getuid();
  struct Case {
    const char* name;
    std::string path;
    MessageOrigin origin;
    bool offered;
  } cases[] = {
      {"own file in a scan base", script, StreamPeer(owner), true},
      {"over UDP", script, MessageOrigin{}, false},
      {"another uid's file", script, StreamPeer(owner + 1), false},
      {"outside every scan base", elsewhere, StreamPeer(owner), false},
      {"stream without credentials", script, MessageOrigin{.stream = true}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh analyzer: its uploaded-hash cache remembers what an earlier case offered.
    AnalyzerBed bed(dir_.path());
    bed.SetSettings(
        R"({"signal_processing_enabled":true,"detect_bad_hashes":true,
            "upload_self_mutation_limit_bytes":1000})",
        true);
    Channel<commands::TaskPackage> tasks(10);
    CounterCapture counters;
    (void)bed.analyzer->Analyse(ctx_, {.path = c.path, .is_self_mutation = true}, c.origin, &tasks);
    auto pkg = tasks.TryReceive();
    EXPECT_EQ(pkg.has_value(), c.offered);
    EXPECT_EQ(counters.Count("protect_signal_upload"), c.offered ? 1 : 0);
    if (pkg) {
      ASSERT_EQ(pkg->commands.size(), 1u);
      const commands::TaskObj& t = pkg->commands[0];
      EXPECT_EQ(t.task, "upload");
      // A script that vanishes before the upload runs is discarded rather than reported as an
      // error.
      EXPECT_EQ(*t.settings, json::parse(R"({"discard_missing":true})"));
      ASSERT_EQ(t.directives.size(), 1u);
      EXPECT_EQ(t.directives[0].target.path, c.path);
      const json trace = json::parse(t.raw_trace);
      // The trace context carries only the two tags; the span id is checked separately below.
      EXPECT_EQ(trace["context"], json::parse(R"({"tags":["protect","signal"]})"));
      EXPECT_EQ(trace["span"]["id"].get<std::string>().size(), 36u);
    }
  }
}

TEST_F(SignalAnalysisTest, UploadLimitsAndRepeats) {
  const std::string script = dir_.Write("site/deleting.php", kScript);
  const SignalFromProtect signal{.path = script, .is_self_deletion = true};
  struct Case {
    const char* name;
    int64_t hourly_limit;
    bool known_clean;
    // Two identical self-deletion signals per case. The limit cases show whether the limiter
    // refuses them.
    int offered;  // of two signals for the same script
    int rate_limited;
  } cases[] = {
      {"no limit", 0, false, 1, 0},  // the second is in the uploaded-hash cache
      {"a limit below 100 refuses every upload", 50, false, 0, 2},
      {"a limit of 1000", 1000, false, 1, 0},
      {"known clean", 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzerBed bed(dir_.path());
    bed.SetSettings(R"({"signal_processing_enabled":true,"detect_bad_hashes":true,
                        "upload_self_deletion_limit_bytes":1000})",
                    true);
    // Rebuilds the limiter with this case's hourly limit, which replaces whatever the settings set
    // up. A limit of 0 means no limit.
    bed.analyzer->ResetUploadLimiter(c.hourly_limit);
    // A known-clean hash is never offered and never reaches the limiter, so no rate-limit counter
    // is posted.
    if (c.known_clean) bed.clean.insert(testing::Sha256Hex(kScript));
    Channel<commands::TaskPackage> tasks(10);
    CounterCapture counters;
    for (int i = 0; i < 2; ++i) {
      (void)bed.analyzer->Analyse(ctx_, signal, StreamPeer(::getuid()), &tasks);
    }
    // Each offered upload is one package in the channel.
    EXPECT_EQ(static_cast<int>(tasks.Len()), c.offered);
    EXPECT_EQ(counters.Count("protect_signal_upload_rate_limited"), c.rate_limited);
  }
}

TEST_F(SignalAnalysisTest, UploadLimiterRefillsOnTheClock) {
  FakeClock clock;
  // At 100 per hour the refill interval is 3600 / 100 = 36 s.
  UploadLimiter limiter(clock, 100);  // 10 tokens, one more every 36 seconds
  EXPECT_EQ(limiter.Burst(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  // After 35 s not even one token has been earned.
  clock.Advance(std::chrono::seconds(35));
  EXPECT_FALSE(limiter.Allow());
  // At 36 s exactly one token is back, and it is gone after one Allow.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
}

TEST_F(SignalAnalysisTest, FilelessCommandLineSignalCarriesTheProcess) {
  bed_.SetSettings(R"({"signal_processing_enabled":true,"enrich_fileless_cli_process":true})",
                   true);
  // The "Command line code" path from the cli SAPI names no real file. The pid is still used to
  // fetch the process record.
  const ProtectSignalAnalysis a =
      Analyse({.path = "Command line code", .cwd = dir_.path(), .pid = 4321, .sapi = "cli"});
  EXPECT_EQ(a.action, 0);
  // No file exists at cwd plus that name, so analysis ends on the file-unavailable context.
  EXPECT_EQ(a.action_context, "file_unavailable");
  // The process record the bed returns for pid 4321.
  EXPECT_EQ(a.enrichment.process_json, R"({"pid":4321})");
  // The stat path is the cwd joined with the reported name, even though no such file exists.
  EXPECT_EQ(a.enrichment.stat_path, dir_.path() + "/Command line code");
}

TEST(ResolveSignalStatTest, CleanedAndCagefsPaths) {
  // A file system that holds exactly these paths.
  const std::set<std::string> files = {"/home/u/.cagefs/tmp/x.php", "/srv/a.php",
                                       "/home/u/public_html/b.php"};
  // Regular files for the listed paths, EACCES for "/denied.php" and ENOENT for every other path.
  const StatFn stat = [&](const std::string& p) -> SysResult<struct stat> {
    if (files.count(p) != 0) {
      struct stat st {};
      st.st_mode = S_IFREG | 0644;
      return st;
    }
    if (p == "/denied.php") return MakeSysError(EACCES, "stat", p);
    return MakeSysError(ENOENT, "stat", p);
  };
  // The cagefs pair resolves "../../../tmp/x.php" from /home/u/public_html to /tmp/x.php. With
  // cagefs on, that missing path is retried under /home/u/.cagefs. Only ENOENT leads to a retry:
  // EACCES ends the search on the path as named.
  struct Case {
    const char* name;
    SignalFromProtect signal;
    bool cagefs;
    const char* path;
    bool exists;
    int err;
  } cases[] = {
      {"plain", {.path = "/srv/a.php"}, false, "/srv/a.php", true, 0},
      {"relative to cwd",
       {.path = "b.php", .cwd = "/home/u/public_html"},
       false,
       "/home/u/public_html/b.php",
       true,
       0},
      {"phar prefix removed", {.path = "phar:///srv/a.php"}, false, "/srv/a.php", true, 0},
      {"only below .cagefs, on",
       {.path = "../../../tmp/x.php", .cwd = "/home/u/public_html"},
       true,
       "/home/u/.cagefs/tmp/x.php",
       true,
       0},
      {"only below .cagefs, off",
       {.path = "../../../tmp/x.php", .cwd = "/home/u/public_html"},
       false,
       "/tmp/x.php",
       false,
       ENOENT},
      {"other failures stop the search",
       {.path = "/denied.php"},
       true,
       "/denied.php",
       false,
       EACCES},
      {"missing", {.path = "/nope.php"}, true, "/nope.php", false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedSignalFile r = ResolveSignalStat(c.signal, c.cagefs, stat);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.st.has_value(), c.exists);
    // 0 stands for no error, which is the case whenever the file was found.
    EXPECT_EQ(r.error ? r.error->err : 0, c.err);
  }
}

}  // namespace
}  // namespace sv::protect
