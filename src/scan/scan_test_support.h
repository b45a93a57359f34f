// Fakes and a fixture shared by the scan tests: a recording publisher, counting file layer,
// filters, quarantine, activity queues and a throttle whose Wait runs a test hook.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/fake_clock.h"
#include "base/json_writer.h"
#include "core/settings.h"
#include "file/file_state.h"
#include "file/xattr_mac_keys.h"
#include "scan/scanner.h"

namespace sv::scan::testing {

// Known contents and their SHA-256 (computed with sha256sum).
inline constexpr char kPhp1[] = "<?php echo 1; ?>";
// kPhp1 and kPhp22 differ in content and so in hash, so a test can rewrite a file with the other
// one to change its recorded SHA-256.
inline constexpr char kPhp1Sha[] =
    "57a19c552b14da85f478ab0bc09c9613aaa2425395407b6879c111806c801e9f";
inline constexpr char kPhp22[] = "<?php echo 22; ?>";
inline constexpr char kPhp22Sha[] =
    "74ac94e1a5707250c11c3655c1df8ee002eb32aaae821228ba593dd2be0ec63d";
// The filters match hashes as exact hex strings, so a test marks these contents by putting
// kMalwareSha or kCleanSha into FakeFilters' malicious or clean set.
inline constexpr char kMalware[] = "<?php echo 'malware'; ?>";
inline constexpr char kMalwareSha[] =
    "ffac4a91440cd2290fde533a631d2b0aee31b19c8825e80560d3cefe757c9c27";
inline constexpr char kClean[] = "<?php echo 'clean'; ?>";
inline constexpr char kCleanSha[] =
    "82c56509201e0acc3048690c6bd9a8d4d669e4dbfb7166269210a79f7cac1efd";

// Records every successfully published task response as parsed JSON, with the namespace it went
// to. fail_remaining makes the next N publishes fail with data_publish_error, and each failure is
// still counted in attempts. For example, with fail_remaining = 2, attempts 1 and 2 fail and
// attempt 3 is recorded.
class FakePublisher : public ScanResultPublisher {
 public:
  Status Publish(const Context&, const commands::TaskResponse& tr, std::string_view ns) override {
    // The lock covers the failure counter and both appends, so batches[i] was always published to
    // namespaces[i].
    std::lock_guard l(mu_);
    ++attempts;
    if (fail_remaining > 0) {
      --fail_remaining;
      return MakeAgentError("data_publish_error", "store down");
    }
    // Writes the response through JsonWriter and parses it back, so tests inspect the same JSON
    // form the response takes when written.
    JsonWriter w;
    w.Value(tr);
    batches.push_back(nlohmann::json::parse(w.Take()));
    namespaces.emplace_back(ns);
    return Status::Ok();
  }
  // Every published item.
  std::vector<nlohmann::json> Items() const {
    // Flattens the "items" arrays of all recorded batches in publish order. Batches without
    // "items" add nothing.
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& b : batches) {
      if (b.contains("items")) {
        for (const auto& i : b["items"]) out.push_back(i);
      }
    }
    return out;
  }
  // Mutable so that the const Items() can lock it.
  mutable std::mutex mu_;
  int fail_remaining = 0;
  // Atomic so a test can read it without taking mu_.
  std::atomic<int> attempts{0};
  std::vector<nlohmann::json> batches;
  std::vector<std::string> namespaces;
};

// The real file operations, counting the attribute and content reads.
class CountingFiles : public BuilderFileStateOps {
 public:
  // Delegates each operation to the real builder-backed implementation after counting it and
  // running any hook the test set.
  explicit CountingFiles(const file::FileStateBuilder& b) : BuilderFileStateOps(b) {}
  // Counts every metadata read, including ones whose underlying read fails.
  Status GetMetaData(file::PriorAgentFileState& prior, const struct stat* st,
                     const FileAt* at) const override {
    ++attr_reads;
    return BuilderFileStateOps::GetMetaData(prior, st, at);
  }
  IOResult<file::AgentFile> ReadCurrentState(const Context& ctx, const std::string& path,
                                             const struct stat& st,
                                             std::shared_ptr<file::PriorAgentFileState> prior,
                                             const file::FileContentOptions& opts,
                                             const FileAt* at) const override {
    // The order is: count, then before_read, then the injected error. So content_reads also counts
    // reads that read_error turns into failures, and before_read runs even for them.
    ++content_reads;
    if (before_read) before_read(path);
    if (read_error) {
      if (auto e = read_error(path)) return *e;
    }
    return BuilderFileStateOps::ReadCurrentState(ctx, path, st, std::move(prior), opts, at);
  }
  SysResult<struct stat> StatAt(int dir_fd, const char* name,
                                const std::string& path) const override {
    ++stats;
    if (stat_errno) {
      // Fails with op "lstat" and the full path, in the same shape FileStateOps::StatAt gives real
      // failures.
      if (int err = stat_errno(path); err != 0) return MakeSysError(err, "lstat", path);
    }
    return BuilderFileStateOps::StatAt(dir_fd, name, path);
  }
  // Atomic and mutable because the overrides are const and may run on more than one thread, for
  // example on the scan's content readers.
  mutable std::atomic<int> attr_reads{0};
  mutable std::atomic<int> stats{0};
  mutable std::atomic<int> content_reads{0};
  // Runs just before a content read, so a test can change or remove the file under the scan at
  // that moment.
  std::function<void(const std::string&)> before_read;
  // An error to answer instead of reading the file.
  std::function<std::optional<IOError>(const std::string&)> read_error;
  // An errno for a stat attempt to fail with instead of stating the file (0: state it). Paths
  // of directories come with or without their trailing "/".
  std::function<int(const std::string&)> stat_errno;
};

// Answers every lookup by exact membership of the hex string in the matching set.
// IsDeltaInvalidation ignores the inode, and AddDeltaInvalidationInode keeps nothing, so
// invalidation here depends only on the hash.
class FakeFilters : public KnownFileFilters {
 public:
  bool IsKnownCleanSha256(std::string_view h) const override {
    return clean.contains(std::string(h));
  }
  bool IsKnownMaliciousSha256(std::string_view h) const override {
    return malicious.contains(std::string(h));
  }
  bool IsDeltaInvalidation(std::string_view h, uint64_t) const override {
    return invalidated.contains(std::string(h));
  }
  void AddDeltaInvalidationInode(uint64_t) override {}
  std::set<std::string> clean, malicious, invalidated;
};

// Admits paths by prefix; the default "/" admits every absolute path. PerformAutoQuarantine only
// records the path and returns an item whose success follows `succeed`. The scan counts a
// quarantine only when success is true, so setting succeed to false sends the file on to be
// reported.
class FakeQuarantine : public AutoQuarantine {
 public:
  bool IsPathEligibleForAutoQuarantine(std::string_view path) const override {
    return path.starts_with(eligible_prefix);
  }
  std::optional<commands::TaskResponseItem> PerformAutoQuarantine(
      const Context&, const file::AgentFile& record, const struct stat&,
      const file::FileContentOptions&) override {
    quarantined.push_back(record.path);
    commands::TaskResponseItem item;
    item.success = succeed;
    item.file = record;
    return item;
  }
  std::string eligible_prefix = "/";
  bool succeed = true;
  std::vector<std::string> quarantined;
};

// Collects whatever the scan hands to activity instead of the task response. closed and collates
// let a test choose how the activity answers Closed() and Collates().
class FakeActivity : public ScanActivity {
 public:
  bool Closed() const override { return closed; }
  bool Collates() const override { return collates; }
  void SendFileState(const Context&, CollatableFileState item) override {
    states.push_back(std::move(item));
  }
  void SendRemediationResult(const Context&, std::string_view action,
                             commands::TaskResponseItem item) override {
    results.emplace_back(std::string(action), std::move(item));
  }
  bool closed = false;
  bool collates = true;
  std::vector<CollatableFileState> states;
  std::vector<std::pair<std::string, commands::TaskResponseItem>> results;
};

// Runs `hook` with the number of files seen so far each time the chain starts a file.
class HookThrottle : public ScanThrottle {
 public:
  explicit HookThrottle(std::function<void(int)> hook) : hook_(std::move(hook)) {}
  // n_ is incremented before the hook runs, so the first file the chain starts passes 1.
  void Wait(const Context&) override { hook_(++n_); }
  // Returning 0 makes the walk's batch size come from the scan or agent settings instead of the
  // throttle.
  int64_t TargetDirectoryBatchSize() const override { return 0; }
  // For example, after 3 waits this gives {"waits":3}. The scan copies it into the statistics sent
  // with progress.
  std::string StateJson() const override { return R"({"waits":)" + std::to_string(n_) + "}"; }

 private:
  std::function<void(int)> hook_;
  int n_ = 0;
};

// Removes the capabilities that let root ignore file permissions, on this thread only.
class DropDacCapabilities {
 public:
  // Version 3 of the capability API uses two data structs, with capabilities 0 to 31 in the first.
  // Both DAC capabilities are below 32, so only d[0] needs changing. pid 0 applies the change to
  // the calling thread.
  DropDacCapabilities() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    ::syscall(SYS_capget, &hdr_, saved_);
    __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // ok() is false when capset fails, so a test can skip instead of asserting on permission
    // errors that root would override.
    ok_ = ::syscall(SYS_capset, &hdr_, d) == 0;
  }
  // Restores the capability sets captured before the drop.
  ~DropDacCapabilities() { ::syscall(SYS_capset, &hdr_, saved_); }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_scan_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the new directory's name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    agent_ = std::make_shared<SorvelSettings>();
    CheckSetDefault(*agent_);
    // CountingFiles is built over *builder_, so the builder is made first and must outlive it.
    builder_ = std::make_unique<file::FileStateBuilder>(SystemClock(), keys_, nullptr);
    files_ = std::make_unique<CountingFiles>(*builder_);
  }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins the ticker before anything it advances
    // is torn down.
    retry_ticker_ = {};
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The file layer sleeps between retries on a fake clock, moved on by `delay_ms` whenever a
  // retry waits, so retried calls take no real time. Replaces the file layer (and its hooks).
  void UseFakeRetryClock(int64_t delay_ms) {
    // Stops any earlier ticker before retry_clock_ is replaced, because the ticker reads that
    // clock.
    retry_ticker_ = {};
    retry_clock_ = std::make_unique<FakeClock>(SystemClock().WallNow());
    auto fs = std::make_shared<file::FileStateSettings>();
    fs->blocking_io_retry_delay_ms = delay_ms;
    // files_ refers to the old builder, so it goes before the builder is replaced.
    files_.reset();
    builder_ = std::make_unique<file::FileStateBuilder>(*retry_clock_, keys_, fs);
    files_ = std::make_unique<CountingFiles>(*builder_);
    // Advances the fake clock by one delay only while something is waiting on it, and otherwise
    // yields. Each retry sleep therefore ends after about one tick.
    retry_ticker_ = std::jthread([this, delay_ms](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (retry_clock_->Waiters() > 0) {
          retry_clock_->Advance(std::chrono::milliseconds(delay_ms));
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  // Creates any missing parent directories and returns the full path. A failed fopen is a
  // non-fatal expectation, and the path is still returned.
  std::string Write(const std::string& rel, std::string_view content) {
    const std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return p;
  }

  // Builds fresh dependencies on each call, wiring in the fixture's fakes. locations_ and readers_
  // may be null.
  ScanDeps Deps() {
    ScanDeps d;
    d.clock = &SystemClock();
    d.agent = agent_;
    d.files = files_.get();
    d.fs = &RealFileSystem();
    d.publisher = &publisher_;
    d.filters = &filters_;
    d.quarantine = &quarantine_;
    d.activity = &activity_;
    d.record = &record_;
    d.locations = locations_;
    d.content_readers = readers_.get();
    // Takes mu_ because counters can also be posted by the uploader that the handle passes this
    // callback to.
    d.post_counter = [this](std::string_view c) {
      std::lock_guard l(mu_);
      counters_.emplace_back(c);
    };
    // Without hook_, make_throttle stays empty and the scan runs unthrottled. Each throttle made
    // copies hook_ but keeps its own count.
    if (hook_) {
      d.make_throttle = [this](const std::string&) {
        return std::make_unique<HookThrottle>(hook_);
      };
    }
    return d;
  }

  std::unique_ptr<FileOpHandle> Handle(ScanSettings s, Context ctx = Context()) {
    // Each handle gets a new "sync" task response stamped with the system clock.
    commands::TaskObj cmd = commands::NewTask("sync");
    auto tr = commands::NewTaskResponse(cmd, SystemClock());
    return std::make_unique<FileOpHandle>(ctx, Deps(), std::move(s), std::move(tr));
  }

  // Walks `dir` (every directory admitted) and publishes what is left, as the command does.
  Status Walk(FileOpHandle& h, const std::string& dir, bool has_directives = false) {
    // Statistics start before the walk so runtime is measured from here.
    h.stats.StartOrResume(h.settings.delta_only, SystemClock().WallNowMs());
    FileOpChain chain = BuildChain(h.settings, *agent_, has_directives, h.location_cache_on);
    Status s = ScanDirectory(
        h, nullptr, dir, chain,
        [this](commands::TaskResponse r) { progress_.push_back(std::move(r)); }, 0);
    // The upload status is dropped; tests check the publisher and counters instead.
    BlockingFileOpUpload(h).IgnoreError();  // the rest, and everything still uploading
    return s;
  }

  int Counter(std::string_view name) {
    std::lock_guard l(mu_);
    int n = 0;
    // Counts exact name matches only.
    for (const auto& c : counters_) n += c == name;
    return n;
  }

  // Published items by path.
  std::map<std::string, nlohmann::json> ItemsByPath() {
    std::map<std::string, nlohmann::json> out;
    for (const auto& i : publisher_.Items()) {
      // Keyed by the exact bytes: "path" carries a repaired text for non-UTF-8 names.
      std::string key;
      // Items without "file" are stored under the empty key. A later item with the same path
      // replaces an earlier one.
      if (i.contains("file"))
        key = Base64Decode(i["file"]["encoded_path"].get<std::string>()).value();
      out[key] = i;
    }
    return out;
  }

  std::string root_;
  std::shared_ptr<SorvelSettings> agent_;
  file::XattrMacKeyRegistry keys_;
  std::unique_ptr<file::FileStateBuilder> builder_;
  std::unique_ptr<CountingFiles> files_;
  FakePublisher publisher_;
  FakeFilters filters_;
  FakeQuarantine quarantine_;
  FakeActivity activity_;
  LastScanRecord record_;
  // Null turns the reported-location cache off, because the handle enables it only when locations
  // are present.
  ReportedLocations* locations_ = nullptr;
  std::function<void(int)> hook_;
  std::vector<commands::TaskResponse> progress_;
  std::mutex mu_;
  std::vector<std::string> counters_;
  std::unique_ptr<Executor> readers_;  // null: the scan reads every file itself
  std::unique_ptr<FakeClock> retry_clock_;
  std::jthread retry_ticker_;  // declared last: stopped before what it advances goes away
};

}  // namespace sv::scan::testing
