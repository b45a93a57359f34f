/*
 * Tests DepositProcessor wired to real filesystem calls and a real FileStateBuilder under a fake
 * clock, while the fixture records each state build and each item sent. Each test writes files in
 * a temporary directory whose "base/" subdirectory is the only scan base. It hands Handle a JSON
 * deposit body, then checks what was sent, which counters rose and whether the metadata attribute
 * appeared. The processor reads settings and bases through lambdas, so a test may change them
 * after the processor is built.
 */
#include "protect/deposit_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "file/file_state.h"
#include "os/fs.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Extended attribute whose presence the tests take as the sign that a file's state was built and
// recorded.
constexpr char kMetadataAttr[] = "user.security.s.metadata";

// True when the attribute exists on the path itself, with links not followed, and its value fits
// in the 512-byte buffer.
bool HasMetadata(const std::string& path) {
  char buf[512];
  return ::lgetxattr(path.c_str(), kMetadataAttr, buf, sizeof buf) >= 0;
}

// The temporary stream truncates the file, writes it and closes at the end of the statement, so
// the file is complete before the next call.
void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class DepositTest : public ::testing::Test {
 protected:
  DepositTest() {
    // Not under /tmp: deposits anywhere below a "tmp" directory are excluded.
    std::string tmpl = fs::current_path().string() + "/sv-deposit-XXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl's own buffer, and dir_ copies the resulting name.
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/base/site");
    fs::create_directories(dir_ + "/outside");
    // Loads one key (32 bytes of 'K', epoch 1) into the registry the builder uses for the
    // attribute's MAC.
    EXPECT_TRUE(keys_
                    .UnmarshalXattrMac(
                        {{"keys", {{{"key", Base64Encode(std::string(32, 'K'))}, {"epoch", 1}}}}})
                    .ok());
    builder_ = std::make_unique<file::FileStateBuilder>(
        clock_, keys_, std::make_shared<const file::FileStateSettings>());
    settings_ = std::make_shared<DepositSettings>();
    // The ingress check below compares against this, so the 2000-byte files in later tests are
    // over the limit.
    settings_->max_file_size_bytes = 1000;
    SorvelConfig base;
    base.path = dir_ + "/base/";
    // Anchored and quoted, so only paths starting with dir_/base/ match; the trailing slash keeps
    // a sibling such as "base2" out.
    base.regex = std::make_shared<RE2>("^" + RE2::QuoteMeta(base.path));
    bases_.push_back(base);

    DepositDeps d;
    d.clock = &clock_;
    // These lambdas read settings_ and bases_ on each call, so changes a test makes after
    // construction take effect.
    d.settings = [this] { return settings_; };
    d.scan_bases = [this] { return bases_; };
    d.canonical = RealPath;
    // lstat does not follow links, so a symlink is judged as a link rather than by its target; a
    // failure carries errno.
    d.lstat = [](const std::string& p) -> SysResult<struct stat> {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return SysError{errno, "lstat", p, "", false};
      return st;
    };
    // Ingress passes on size alone: 1000 bytes passes, 1001 does not.
    d.ingress = [this](const struct stat& st, const std::string&) {
      return st.st_size <= settings_->max_file_size_bytes;
    };
    // builds_ counts every call so tests can prove refused paths never reach the builder; builder
    // errors keep their code and details.
    d.build_state = [this](const Context& ctx, const std::string& path,
                           const struct stat& st) -> Result<DepositFileState> {
      ++builds_;
      file::FileContentOptions opts;
      opts.file_options.max_size_bytes = 1 << 20;
      auto r = builder_->CurrentFileStateFromStat(ctx, path, st, opts);
      if (!r.ok()) return MakeAgentError(r.error().ErrorCode(), r.error().Details());
      DepositFileState out;
      out.current = r.value().current;
      out.prior = r.value().prior;
      return out;
    };
    // Matches only the hash a test stores in known_clean_.
    d.is_known_clean = [this](std::string_view hex) { return hex == known_clean_; };
    // Items are collected here instead of leaving the process.
    d.send = [this](const Context&, DepositFileItem item) { sent_.push_back(std::move(item)); };
    processor_ = std::make_unique<DepositProcessor>(std::move(d));
  }
  // Removes the whole tree, including the fifo and the symlink the tests create.
  ~DepositTest() override { fs::remove_all(dir_); }

  // Example: Deposit("/a.php") gives {"mode":"w","path":"/a.php"}, while a "mode" given in extra
  // is kept.
  std::string Deposit(const std::string& path, json extra = json::object()) {
    extra["path"] = path;
    extra["mode"] = extra.value("mode", "w");
    return extra.dump();
  }

  std::string dir_;
  FakeClock clock_;
  file::XattrMacKeyRegistry keys_;
  std::unique_ptr<file::FileStateBuilder> builder_;
  std::shared_ptr<DepositSettings> settings_;
  std::vector<SorvelConfig> bases_;
  std::string known_clean_;
  int builds_ = 0;
  std::vector<DepositFileItem> sent_;
  std::unique_ptr<DepositProcessor> processor_;
};

TEST_F(DepositTest, AFileInAScanBaseIsReportedOnceInTenMinutes) {
  const std::string path = dir_ + "/base/site/new.php";
  Write(path, "<?php echo 1;");
  CounterCapture counters;
  // The backtrace has one frame, which is what backtrace_original_size is expected to report.
  processor_->Handle(Context(), Deposit(path, {{"backtrace", {{{"function", "fwrite"}}}}}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].file.path, path);
  EXPECT_FALSE(sent_[0].file.hash.sha256.empty());
  EXPECT_EQ(json::parse(sent_[0].deposit_json)["backtrace_original_size"], 1);
  EXPECT_TRUE(HasMetadata(path));
  processor_->Handle(Context(), Deposit(path));
  EXPECT_EQ(sent_.size(), 1u);  // handled less than 600 s ago
  // 601 s carries the clock past the 600 s window.
  clock_.Advance(601s);
  // New content gives a state that differs from the recorded one; the known-clean test shows
  // unchanged content is not sent again even after the window.
  Write(path, "<?php echo 2;");
  processor_->Handle(Context(), Deposit(path));
  EXPECT_EQ(sent_.size(), 2u);
  // All three Handle calls count, including the one suppressed inside the window.
  EXPECT_EQ(counters.Count("protect_deposit"), 3);
}

TEST_F(DepositTest, UnsafeAndExcludedPathsAreRefusedWithoutTouchingTheFile) {
  const std::string outside = dir_ + "/outside/secret.php";
  Write(outside, "<?php secret();");
  const std::string link = dir_ + "/base/site/link.php";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/base/site/pipe.php";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ + "/base/site/cache");
  Write(dir_ + "/base/site/cache/c.php", "<?php");
  const std::string big = dir_ + "/base/site/big.php";
  Write(big, std::string(2000, 'x'));
  fs::create_directories(dir_ + "/base/site/sub");
  fs::create_directories(dir_ + "/base/wp-content/wflogs");
  Write(dir_ + "/base/wp-content/wflogs/x.php", "<?php");

  // Paths refused by name alone count as excluded; files refused after lstat (fifo, directory,
  // over size) fail the filter; a missing file is unavailable; bad JSON is malformed.
  struct Case {
    const char* name;
    std::string body;
    const char* counter;
  } cases[] = {
      {"link pointing outside every scan base", Deposit(link), "protect_deposit_excluded"},
      {"dot-dot path", Deposit(dir_ + "/base/site/../../outside/secret.php"),
       "protect_deposit_excluded"},
      {"relative path", Deposit("base/site/x.php"), "protect_deposit_excluded"},
      {"proc file", Deposit("/proc/self/environ"), "protect_deposit_excluded"},
      {"device", Deposit("/dev/zero"), "protect_deposit_excluded"},
      {"fifo in a scan base", Deposit(fifo), "protect_deposit_failed_filter"},
      {"directory", Deposit(dir_ + "/base/site/sub"), "protect_deposit_failed_filter"},
      {"cache directory", Deposit(dir_ + "/base/site/cache/c.php"), "protect_deposit_excluded"},
      {"too large", Deposit(big), "protect_deposit_failed_filter"},
      {"missing file", Deposit(dir_ + "/base/site/none.php"), "protect_deposit_file_unavailable"},
      {"not json", "{", "protect_deposit_malformed"},
      {"path of the wrong kind", R"({"path":1})", "protect_deposit_malformed"},
      {"wordfence log",
       Deposit(dir_ + "/base/wp-content/wflogs/x.php",
               {{"mode", "r+"}, {"backtrace", {{{"function", "fopen"}, {"args", {"a", "r+"}}}}}}),
       "protect_deposit_excluded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a count of 1 belongs to that case alone.
    CounterCapture counters;
    processor_->Handle(Context(), c.body);
    EXPECT_EQ(counters.Count(c.counter), 1);
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(builds_, 0);
  // Shows the link was not followed to write metadata on its target.
  EXPECT_FALSE(HasMetadata(outside));
}

TEST_F(DepositTest, LargeFilesAreReportedAsBadFilesWhenAsked) {
  const std::string big = dir_ + "/base/site/big.php";
  Write(big, std::string(2000, 'x'));
  // With this set, an oversize file is reported instead of dropped, without being read.
  settings_->report_large_files_high_throughput = true;
  processor_->Handle(Context(), Deposit(big));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].error, "bad_file");
  EXPECT_TRUE(sent_[0].file.hash.sha256.empty());
  EXPECT_EQ(builds_, 0);
}

TEST_F(DepositTest, KnownCleanAndUnchangedFilesAreNotReported) {
  const std::string path = dir_ + "/base/site/clean.php";
  Write(path, "<?php clean();");
  processor_->Handle(Context(), Deposit(path));
  ASSERT_EQ(sent_.size(), 1u);
  clock_.Advance(601s);
  // The 601 s wait is over, yet the recorded content matches, so nothing is sent.
  processor_->Handle(Context(), Deposit(path));  // the content recorded is unchanged
  EXPECT_EQ(sent_.size(), 1u);

  const std::string copy = dir_ + "/base/site/copy.php";
  Write(copy, "<?php clean();");
  // The copy has the same bytes and so the same hash, which now reads as known clean.
  known_clean_ = sent_[0].file.hash.sha256;
  CounterCapture counters;
  processor_->Handle(Context(), Deposit(copy));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(counters.Count("protect_deposit_known_clean"), 1);
}

}  // namespace
}  // namespace sv::protect
