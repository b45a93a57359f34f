#include "visitors/visitor_state_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/worker.h"
#include "os/process_runner.h"
#include "visitors/state_file_format.h"

namespace sv::visitors {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a tool; nullopt when it cannot be started (not installed).
std::optional<std::pair<int, std::string>> RunTool(const std::vector<std::string>& argv) {
  ProcessSpec request;
  request.argv = argv;
  request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  request.timeout = 30s;
  auto r = SystemProcessRunner().Run(request, Context());
  if (!r.ok()) return std::nullopt;
  return std::make_pair(r.value().exit_code, r.value().stdout_data + r.value().stderr_data);
}

bool HavePhp() { return ::access("/usr/bin/php", X_OK) == 0; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/svvisitors-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StateFileFormatTest, ExactTextAndPhpReadsItBack) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
    const char* php_export;  // what `var_export(include FILE)` prints after `return`
  } cases[] = {
      {"no visitors", FormatVisitorStateFile({}), "<?php $__svvisitors = array();", "array (\n)"},
      {"visitors sorted and quoted", FormatVisitorStateFile({"b", "a'q", "c\\d"}),
       R"(<?php $__svvisitors = array('a\'q'=>true,'b'=>true,'c\\d'=>true);)",
       "array (\n  'a\\'q' => true,\n  'b' => true,\n  'c\\\\d' => true,\n)"},
      {"users by numeric key", FormatUserStateFile({{30, 2}, {4, 1}}),
       "<?php $__svusers = array(4=>array('r'=>1),30=>array('r'=>2));",
       "array (\n  4 => \n  array (\n    'r' => 1,\n  ),\n  30 => \n  array (\n    'r' => 2,\n  "
       "),\n)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content, c.want);
    if (!HavePhp()) continue;
    const std::string file = dir.File("state.php");
    std::ofstream(file, std::ios::binary) << c.content;
    auto lint = RunTool({"php", "-l", file});
    ASSERT_TRUE(lint.has_value());
    EXPECT_EQ(lint->first, 0) << lint->second;
    // The file assigns a variable; including it and exporting that variable reads it back.
    const std::string var =
        c.want.find("svusers") != std::string::npos ? "__svusers" : "__svvisitors";
    auto out = RunTool({"php", "-r", "include '" + file + "'; var_export($" + var + ");"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->second, c.php_export);
  }
}

TEST(StateFileFormatTest, OwnerKeyIsTheIeeeCrc32) {
  // zlib's crc32 computed by Python as the independent oracle.
  for (const char* owner : {"alice", "bob", "www-data", "ü"}) {
    SCOPED_TRACE(owner);
    auto out = RunTool({"python3", "-c",
                        "import os,sys,zlib; print(zlib.crc32(os.fsencode(sys.argv[1])))", owner});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::to_string(OwnerKey(owner)) + "\n", out->second);
  }
  EXPECT_EQ(OwnerKey("123456789"), 0xCBF43926u);  // the CRC-32 check value
}

class VisitorCacheTest : public ::testing::Test {
 protected:
  VisitorCacheTest() : cache_(clock_, true, 100, {"block", "captcha", "seen"}, 300s) {}
  FakeClock clock_;
  VisitorStateCache cache_;
};

TEST_F(VisitorCacheTest, IncGetClearAndTheStateObject) {
  // Keys that are not allowed are not counted, and nothing is stored.
  auto counters = cache_.Inc("v1", {"other"});
  ASSERT_TRUE(counters.has_value());
  EXPECT_TRUE(counters->empty());
  EXPECT_EQ(cache_.Len(), 0u);
  EXPECT_EQ(cache_.MarshalStateJSON(*counters), R"({"block":0,"captcha":0,"seen":0})");

  counters = cache_.Inc("v1", {"block", "block", "seen", "other"});
  EXPECT_EQ(*counters, (StateCounters{{"block", 2}, {"seen", 1}}));
  EXPECT_EQ(cache_.Get("v1"), counters);
  EXPECT_EQ(cache_.Get("v2"), std::nullopt);
  const std::vector<std::string> filter = {"seen", "nope"};
  EXPECT_EQ(cache_.MarshalStateJSON(*counters, &filter), R"({"seen":1})");

  // Clearing one key keeps the entry; clearing the last non-zero key removes it.
  EXPECT_EQ(cache_.Clear("v1", {"block"}), (StateCounters{{"seen", 1}}));
  EXPECT_EQ(cache_.Len(), 1u);
  EXPECT_EQ(cache_.Clear("v1", {"seen"}), StateCounters{});
  EXPECT_EQ(cache_.Len(), 0u);
  EXPECT_EQ(cache_.Clear("v1", {"seen"}), std::nullopt);

  // Disabled: nothing, and the cache is emptied.
  (void)cache_.Inc("v3", {"seen"});
  cache_.SetEnabled(false);
  EXPECT_EQ(cache_.Len(), 0u);
  EXPECT_EQ(cache_.Inc("v3", {"seen"}), std::nullopt);
  EXPECT_EQ(cache_.Get("v3"), std::nullopt);
}

TEST_F(VisitorCacheTest, DumpListsOnlyLiveVisitorsAndOnlyWhenSomethingChanged) {
  (void)cache_.Inc("a", {"seen"});
  (void)cache_.Inc("b'x", {"block"});
  auto content = cache_.Dump(false);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, R"(<?php $__svvisitors = array('a'=>true,'b\'x'=>true);)");
  EXPECT_EQ(cache_.LastChecksum(), StateFileChecksum(*content));

  // Counting on a listed visitor does not change the file.
  (void)cache_.Inc("a", {"seen"});
  EXPECT_EQ(cache_.Dump(false), std::nullopt);
  // The same allowed keys in another order change nothing either.
  cache_.SetAllowedKeys({"seen", "captcha", "block"});
  EXPECT_EQ(cache_.Dump(false), std::nullopt);
  // Other allowed keys drop the visitors counted only on keys no longer allowed.
  cache_.SetAllowedKeys({"seen"});
  EXPECT_EQ(cache_.Dump(false), R"(<?php $__svvisitors = array('a'=>true);)");
  EXPECT_EQ(cache_.Len(), 1u);

  // An entry that expires leaves the file at the next write-out even though nothing marked the
  // cache dirty.
  clock_.Advance(301s);
  EXPECT_EQ(cache_.Dump(false), "<?php $__svvisitors = array();");
  EXPECT_EQ(cache_.Len(), 0u);
}

TEST_F(VisitorCacheTest, ExpiryRenewalTtlAndResize) {
  (void)cache_.Inc("a", {"seen"});
  clock_.Advance(200s);
  (void)cache_.Inc("a", {"seen"});  // renews the expiry
  clock_.Advance(200s);
  EXPECT_EQ(cache_.Get("a"), (StateCounters{{"seen", 2}}));
  clock_.Advance(301s);
  EXPECT_EQ(cache_.Get("a"), std::nullopt);

  cache_.SetEntryTTL(0s);
  (void)cache_.Inc("b", {"seen"});
  clock_.Advance(1ns);
  EXPECT_EQ(cache_.Get("b"), std::nullopt);

  StateCacheSettings s;
  s.enabled = true;
  s.max_size = 2;
  auto built = VisitorStateCache::FromSettings(clock_, s);
  EXPECT_EQ(built->Capacity(), 1000u);  // below 4 at start-up
  built->Resize(2);                     // as the settings command sends it
  EXPECT_EQ(built->Capacity(), 2u);
  built->Resize(0);
  EXPECT_EQ(built->Capacity(), 1000u);
}

TEST(UserCacheTest, IncDecAndTheFile) {
  FakeClock clock;
  UserStateCache cache(clock, true, 100, 300s);
  EXPECT_EQ(cache.Inc(""), std::nullopt);
  EXPECT_EQ(cache.Inc("alice"), (StateCounters{{"r", 1}}));
  EXPECT_EQ(cache.Inc("alice"), (StateCounters{{"r", 2}}));
  EXPECT_EQ(cache.Inc("bob"), (StateCounters{{"r", 1}}));
  EXPECT_EQ(cache.Dec("nobody"), std::nullopt);
  EXPECT_EQ(cache.Dec("bob"), (StateCounters{{"r", 0}}));
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.Dump(false),
            "<?php $__svusers = array(" + std::to_string(OwnerKey("alice")) + "=>array('r'=>2));");
}

// A sink that records and can be made to fail.
class RecordingSink : public StateFileSink {
 public:
  bool Exists(std::string_view name) override {
    std::lock_guard lock(mu_);
    return files_.count(std::string(name)) > 0;
  }
  Status Write(std::string_view name, std::string_view content) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (fail_) return MakeAgentError("state_file_write_failed", "disk full");
    files_[std::string(name)] = std::string(content);
    return Status::Ok();
  }
  Status Remove(std::string_view name) override {
    std::lock_guard lock(mu_);
    files_.erase(std::string(name));
    return Status::Ok();
  }
  std::optional<std::string> File(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = files_.find(name);
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  int writes_ = 0;
  bool fail_ = false;
};

// Polls (with short real waits: the writer runs on its own thread) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(StateWriterTest, WritesOnChangeRewritesAMissingFileAndRetriesFailures) {
  FakeClock clock;
  VisitorStateCache cache(clock, true, 100, {"seen"}, 300s);
  RecordingSink sink;
  CounterCapture counters;
  Worker writer = Worker::Start(
      "visitor-state-writer", [&](const Context& ctx) { cache.RunPeriodicDump(ctx, sink, 10s); },
      Context::Background(clock));
  // The first pass is forced: the empty array appears at once.
  ASSERT_TRUE(Eventually([&] { return sink.File(kVisitorStateFileName).has_value(); }));
  EXPECT_EQ(sink.File(kVisitorStateFileName), "<?php $__svvisitors = array();");
  const int after_start = sink.Writes();

  (void)cache.Inc("v", {"seen"});
  clock.AwaitWaiters(1);
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] {
    return sink.File(kVisitorStateFileName) == "<?php $__svvisitors = array('v'=>true);";
  }));
  // Nothing changed: a tick writes nothing.
  const int writes = sink.Writes();
  EXPECT_EQ(writes, after_start + 1);
  clock.AwaitWaiters(1);
  clock.Advance(10s);
  clock.AwaitWaiters(1);
  EXPECT_EQ(sink.Writes(), writes);

  // A failed write is counted, and the next pass writes again.
  sink.SetFail(true);
  (void)cache.Inc("w", {"seen"});
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return counters.Count("visitor_state_dump_failed") == 1; }));
  sink.SetFail(false);
  clock.AwaitWaiters(1);
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] {
    return sink.File(kVisitorStateFileName) == "<?php $__svvisitors = array('v'=>true,'w'=>true);";
  }));

  // A file deleted by someone else is written again at the next tick, though nothing changed.
  ASSERT_TRUE(sink.Remove(kVisitorStateFileName).ok());
  clock.AwaitWaiters(1);
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] {
    return sink.File(kVisitorStateFileName) == "<?php $__svvisitors = array('v'=>true,'w'=>true);";
  }));

  // Disabling deletes the file at once; enabling writes it at once.
  cache.SetEnabled(false);
  ASSERT_TRUE(Eventually([&] { return !sink.File(kVisitorStateFileName).has_value(); }));
  cache.SetEnabled(true);
  ASSERT_TRUE(Eventually(
      [&] { return sink.File(kVisitorStateFileName) == "<?php $__svvisitors = array();"; }));
  writer.Stop();
  writer.Join();
}

TEST(DirectoryStateFileSinkTest, ReplacesAtomicallyWithThePolicyModeAndRefusesLinks) {
  TempDir dir;
  const std::string target_dir = dir.path() + "/share/sorvel-protect";
  mode_t mode = 0640;
  DirectoryStateFileSink sink(RealFileSystem(), [&] {
    return StateFilePolicy{.directory = target_dir, .file_mode = mode};
  });
  EXPECT_FALSE(sink.Exists(kUserStateFileName));
  ASSERT_TRUE(sink.Write(kUserStateFileName, "<?php $__svusers = array();").ok());
  EXPECT_TRUE(sink.Exists(kUserStateFileName));
  const std::string file = target_dir + "/" + kUserStateFileName;
  EXPECT_EQ(ReadFile(file), "<?php $__svusers = array();");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the file itself is in the directory: the temporary file was renamed into place.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(target_dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  ASSERT_TRUE(sink.Remove(kUserStateFileName).ok());
  EXPECT_TRUE(sink.Remove(kUserStateFileName).ok());  // already gone
  EXPECT_FALSE(sink.Exists(kUserStateFileName));

  // A link in the target's place is refused and left alone.
  const std::string secret = dir.File("secret");
  std::ofstream(secret) << "secret";
  ASSERT_EQ(::symlink(secret.c_str(), (target_dir + "/" + kVisitorStateFileName).c_str()), 0);
  EXPECT_FALSE(sink.Write(kVisitorStateFileName, "x").ok());
  EXPECT_EQ(ReadFile(secret), "secret");
}

TEST(DirectoryStateFileSinkTest, PolicyFromTheProtectGroup) {
  struct Case {
    const char* protect;
    const char* directory;
    mode_t mode;
  } cases[] = {
      {"", "/var/lib/sorvel-agent/share/sorvel-protect", 0644},
      {R"({"rasp":{"on_disk":{"dir":{"parent_dir":"/opt/x/"},"file":{"required_bits_octal":"0640"}}}})",
       "/opt/x/sorvel-protect", 0640},
      {R"({"rasp":{"on_disk":{"file":{"required_bits_octal":"9"}}}})",
       "/var/lib/sorvel-agent/share/sorvel-protect", 0644},
      {"not json", "/var/lib/sorvel-agent/share/sorvel-protect", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protect);
    const StateFilePolicy p = StateFilePolicyFromProtect(c.protect, "/var/lib/sorvel-agent/");
    EXPECT_EQ(p.directory, c.directory);
    EXPECT_EQ(p.file_mode, c.mode);
  }
}

}  // namespace
}  // namespace sv::visitors
