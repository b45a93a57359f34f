// The scan pipeline: the walk of directory trees and the fixed chain of steps every file goes
// through, cheapest first (type, change time, metadata attribute, content), with the collected
// result items published in bounded batches.
//
// The walk is fd-anchored: every directory is opened relative to its parent's descriptor with
// O_NOFOLLOW | O_DIRECTORY, links are never followed, DT_UNKNOWN is resolved with
// fstatat(AT_SYMLINK_NOFOLLOW), and depth is unbounded (an explicit stack, never recursion; at
// most kMaxHeldScanDirFds descriptors are held, deeper levels return to a closed parent through
// ".." and check its device and inode). Depth-first or breadth-first (a directory's files before
// its queued subdirectories) as the settings say. A directory's entries are read in batches of
// the directory batch size and walked batch by batch, so the memory a directory takes is one
// batch whatever it holds; a directory reopened through ".." goes on from where its last batch
// ended.
//
// Every stat of a file or a scan base is the file layer's blocking stat (FileStateOps::
// BlockingStatAt): a transient failure (too many open files) is retried within the agent's
// blocking_io_max_retry_ms and counted in stat_calls and stat_call_retries; one that outlasts
// the budget aborts the scan ("task_aborted"), so no file is dropped unreported.
//
// Batches are published by the scan's uploader (batch_uploader.h) while the walk goes on, in
// order and never lost: a failed upload keeps the items and is retried with backoff while the
// scan runs; once the scan is cancelled one more attempt is made and its failure is
// "timeout_exceeded". A flush only hands the batch over; DrainUploads (BlockingFileOpUpload)
// waits until everything handed over is out. Progress responses wait for the batches before
// them. A reported file's location key is recorded in the reported-location cache only after
// its batch was published.
//
// Collaborators come in through narrow interfaces (FileStateOps, KnownFileFilters,
// AutoQuarantine, ScanActivity, ScanThrottle, ScanResultPublisher, ReportedLocations) so tests
// can pass fakes.
//
// Thread safety: one scan runs on one task; a FileOpHandle and its items belong to it, except
// that the handle's uploader publishes on a worker of its own and records published location
// keys from there. The LastScanRecord it publishes live statistics into is shared.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "cloud/publisher.h"
#include "commands/task.h"
#include "core/config.h"
#include "core/settings.h"
#include "file/file_state.h"
#include "file/location_cache.h"
#include "file/partitioned_bitmap.h"
#include "scan/batch_uploader.h"
#include "scan/scan_item.h"
#include "scan/scan_settings.h"
#include "scan/scan_stats.h"

namespace sv::scan {

inline constexpr int kMaxHeldScanDirFds = 64;
inline constexpr int64_t kDefaultDirectoryBatchSize = 5000;
inline constexpr std::string_view kTaskAborted = "task_aborted";
inline constexpr std::string_view kTimeoutExceeded = "timeout_exceeded";
inline constexpr std::string_view kSyncStoppedByAgent = "sync stopped by the agent";

// ---- Collaborators -------------------------------------------------------------------------

// The file layer as the scan uses it. Production wraps a FileStateBuilder; tests wrap that to
// count or break calls.
class FileStateOps {
 public:
  virtual ~FileStateOps() = default;
  // `at`: the file inside the directory the walk holds open (null: by path alone).
  virtual Status GetMetaData(file::PriorAgentFileState& prior, const struct stat* st,
                             const FileAt* at) const = 0;
  virtual bool PassesIntegrityCheck(const file::PriorAgentFileState* prior, const struct stat& st,
                                    bool use_delta_cache) const = 0;
  // Reads and hashes the content (writing a fresh attribute when due).
  virtual IOResult<file::AgentFile> ReadCurrentState(
      const Context& ctx, const std::string& path, const struct stat& st,
      std::shared_ptr<file::PriorAgentFileState> prior, const file::FileContentOptions& opts,
      const FileAt* at) const = 0;
  virtual std::span<const file::VolatilePathComponent> VolatileComponents() const = 0;
  // One lstat of `name` inside the open directory `dir_fd` (AT_FDCWD with a full path as
  // `name`), not following a final link; `path` names the file in the error.
  virtual SysResult<struct stat> StatAt(int dir_fd, const char* name,
                                        const std::string& path) const;
  // StatAt retried while it fails with a transient error, within `max_duration` (zero: the
  // agent's blocking_io_max_retry_ms, else 2 hours); the answer carries the retries made, also
  // with an error. Blocks for the retries; ends early when `ctx` is cancelled.
  virtual file::Retried<IOResult<struct stat>> BlockingStatAt(const Context& ctx, int dir_fd,
                                                              const char* name,
                                                              const std::string& path,
                                                              Duration max_duration) const = 0;
};

class BuilderFileStateOps : public FileStateOps {
 public:
  explicit BuilderFileStateOps(const file::FileStateBuilder& b) : b_(b) {}
  Status GetMetaData(file::PriorAgentFileState& prior, const struct stat* st,
                     const FileAt* at) const override {
    return b_.GetMetaData(prior, st, at);
  }
  bool PassesIntegrityCheck(const file::PriorAgentFileState* prior, const struct stat& st,
                            bool use_delta_cache) const override {
    return b_.PassesIntegrityCheck(prior, st, use_delta_cache);
  }
  IOResult<file::AgentFile> ReadCurrentState(const Context& ctx, const std::string& path,
                                             const struct stat& st,
                                             std::shared_ptr<file::PriorAgentFileState> prior,
                                             const file::FileContentOptions& opts,
                                             const FileAt* at) const override {
    return b_.CurrentFileStateFromStatAndPrior(ctx, path, st, std::move(prior), opts, at);
  }
  std::span<const file::VolatilePathComponent> VolatileComponents() const override;
  // The file layer's blocking stat over this object's StatAt (which a test may break).
  file::Retried<IOResult<struct stat>> BlockingStatAt(const Context& ctx, int dir_fd,
                                                      const char* name, const std::string& path,
                                                      Duration max_duration) const override;

 private:
  const file::FileStateBuilder& b_;
};

// The known-file filters.
class KnownFileFilters {
 public:
  virtual ~KnownFileFilters() = default;
  virtual bool IsKnownCleanSha256(std::string_view hex) const = 0;
  virtual bool IsKnownMaliciousSha256(std::string_view hex) const = 0;
  virtual bool IsDeltaInvalidation(std::string_view hex, uint64_t inode) const = 0;
  virtual void AddDeltaInvalidationInode(uint64_t inode) = 0;
};

// Automatic quarantine of known-malicious files.
class AutoQuarantine {
 public:
  virtual ~AutoQuarantine() = default;
  virtual bool IsPathEligibleForAutoQuarantine(std::string_view path) const = 0;
  // A successful item when the file was quarantined; nullopt otherwise.
  virtual std::optional<commands::TaskResponseItem> PerformAutoQuarantine(
      const Context& ctx, const file::AgentFile& record, const struct stat& st,
      const file::FileContentOptions& opts) = 0;
};

// A file state handed to the collator instead of the scan response.
struct CollatableFileState {
  file::AgentFile current;  // absent when its path is empty
  std::shared_ptr<const file::PriorAgentFileState> prior;
  std::string deposit;  // raw JSON of a runtime-protection deposit; empty when absent
  std::optional<commands::Directive> directive;
  std::string error;
  std::set<std::string> tags;
};

// The activity router's queues as the scan uses them.
class ScanActivity {
 public:
  virtual ~ScanActivity() = default;
  virtual bool Closed() const = 0;
  // Whether a collator takes file states; without one, a scan asked to collate reports the
  // states in its own response instead, so nothing waits on a queue nobody reads.
  virtual bool Collates() const { return true; }
  virtual void SendFileState(const Context& ctx, CollatableFileState item) = 0;
  virtual void SendRemediationResult(const Context& ctx, std::string_view action,
                                     commands::TaskResponseItem item) = 0;
};

// The adaptive throttle as the scan uses it.
class ScanThrottle {
 public:
  virtual ~ScanThrottle() = default;
  virtual void Wait(const Context& ctx) = 0;
  virtual int64_t TargetDirectoryBatchSize() const = 0;
  virtual std::string StateJson() const = 0;
};

// Publishes a scan response in the state namespace (key: StandardKey(ns, trace id)).
class ScanResultPublisher {
 public:
  virtual ~ScanResultPublisher() = default;
  virtual Status Publish(const Context& ctx, const commands::TaskResponse& tr,
                         std::string_view ns) = 0;
};

class StoragePublisher : public ScanResultPublisher {
 public:
  explicit StoragePublisher(Publisher& p) : p_(p) {}
  Status Publish(const Context& ctx, const commands::TaskResponse& tr,
                 std::string_view ns) override {
    return p_.MarshallValidateAndPublish(tr, p_.StandardKey(ns, tr.trace.id), ctx);
  }

 private:
  Publisher& p_;
};

// The reported-location caches as the scan uses them. Whether they are used at all is the
// agent's setting `reported_location_cache_v2.enabled`, read by the scan.
class ReportedLocations {
 public:
  virtual ~ReportedLocations() = default;
  // The process-wide partitioned bitmap of recently reported keys (high-throughput scans); null
  // when there is none.
  virtual PartitionedBitmap* Partitioned() = 0;
  // Opens the persistent per-uid cache for one full sync, rebuilding into "loc.tmp" when asked.
  // Null when it cannot be opened; the scan then goes on without it.
  virtual std::unique_ptr<PersistentLocationCache> OpenPersistent(const SorvelSettings& agent,
                                                                  bool rebuild) = 0;
};

// The settings group `reported_location_cache_v2` of the agent settings (members of the wrong
// type, or a group that does not decode, leave the defaults: off).
ReportedLocationCacheSettings ReportedLocationCacheFromSettings(const SorvelSettings& agent);

// Everything a scan reaches outside itself. Pointers may be null where said.
struct ScanDeps {
  const Clock* clock = nullptr;                 // required
  std::shared_ptr<const SorvelSettings> agent;  // required
  const FileStateOps* files = nullptr;          // required
  FileSystem* fs = nullptr;                     // required
  ScanResultPublisher* publisher = nullptr;     // required
  KnownFileFilters* filters = nullptr;          // null: no filters
  AutoQuarantine* quarantine = nullptr;         // null: never quarantines
  ScanActivity* activity = nullptr;             // null: router closed
  LastScanRecord* record = nullptr;             // null: no live statistics, delta from 0
  // Makes the scan's throttle from its own settings (empty) or the agent's; null: none.
  std::function<std::unique_ptr<ScanThrottle>(const std::string& scan_throttling_json)>
      make_throttle;
  std::function<void(std::string_view)> post_counter = PostCounter;
  ReportedLocations* locations = nullptr;  // null: the reported-location cache is off
  // Threads shared by the scans for reading and hashing files (read_ahead.h); null: every
  // file is read on the scan's own task.
  Executor* content_readers = nullptr;
};

// Batches waiting for the uploader behind the one being published.
inline constexpr size_t kScanUploadQueueDepth = 1;

// ---- The scan handle -----------------------------------------------------------------------

struct FileOpHandle {
  FileOpHandle(Context ctx, ScanDeps deps, ScanSettings settings, commands::TaskResponse tr);
  // Joins the uploader; batches still queued get one attempt each.
  ~FileOpHandle();
  FileOpHandle(const FileOpHandle&) = delete;
  FileOpHandle& operator=(const FileOpHandle&) = delete;

  Context ctx;
  ScanStatistics stats;
  commands::TaskResponse tr;
  ScanSettings settings;
  const commands::Directive* directive = nullptr;
  bool force_disk_reporting = false;
  ScanDeps deps;
  file::FileContentOptions content_options;
  std::shared_ptr<const RE2> exclusion;  // the walk's directory exclusion
  std::unique_ptr<ScanThrottle> throttle;
  std::string trace_type;  // the command's trace context `type`
  // Directory batches read and the most entries one batch held (for tests and the debug
  // report; not serialised).
  int64_t directory_batches = 0;
  int64_t largest_directory_batch = 0;

  // The reported-location cache: on when the agent setting says so and `deps.locations` is
  // given. `partitioned` is the process-wide bitmap (may be null); `location_cache` is opened
  // by the command for a full sync. Set before the walk starts, never changed during it.
  bool location_cache_on = false;
  PartitionedBitmap* partitioned = nullptr;
  std::unique_ptr<PersistentLocationCache> location_cache;  // outlives the uploader below
  // Location keys of the items in `tr`, recorded once their batch is published.
  std::vector<ReportedLocationKey> pending_location_keys;
  std::unique_ptr<ScanBatchUploader> uploader;  // started by the first batch

  const SorvelSettings& agent() const { return *deps.agent; }
  const Clock& clock() const { return *deps.clock; }
  std::string StateNamespace() const { return settings.StateNamespace(); }
  int64_t DeltaReferenceMs() const;
  // The retry budget of a blocking stat: the agent's blocking_io_max_retry_ms (zero: the file
  // layer's default, 2 hours).
  Duration StatBudget() const {
    return std::chrono::milliseconds(std::max<int64_t>(agent().blocking_io_max_retry_ms, 0));
  }
  bool ActivityOpen() const { return deps.activity != nullptr && !deps.activity->Closed(); }
  bool Collating() const {
    return settings.collate_for_enrichment && ActivityOpen() && deps.activity->Collates();
  }
  void applyScanCollatorTags(std::set<std::string>& tags) const;

  // Hands the collected items and their location keys to the uploader; `tr` is left without
  // items. Blocks while the uploader's queue is full.
  void SubmitBatch();
  // Waits until every batch handed over is handled; ok when all of them were published.
  Status DrainUploads();
  // Whether this scan records the locations it reports (cache on, and a partitioned bitmap for
  // a high-throughput scan or a persistent cache for a full sync).
  bool KeepsReportedLocations() const;
  // A reported location whose key goes into the cache with the batch that reports it.
  void AddReportedLocation(uint32_t uid, uint32_t key);
  // Records keys of published items: in the partitioned bitmap for a high-throughput scan that
  // has one, else in the persistent cache of a full sync. Runs on the uploader's worker.
  void RecordLocations(const std::vector<ReportedLocationKey>& keys) const;
  // The persistent cache is open and in its first seeding (no "loc" store existed).
  bool InitialSeeding() const { return location_cache && location_cache->is_initial_seed(); }
};

// ---- The chain -----------------------------------------------------------------------------

enum class FileOp {
  kThrottleScan,
  kRemoveSymlinks,
  kCountFiles,
  kRemoveXattrOnly,
  kDeltaUnknownLocation,
  kDeltaXattrInvalidation,
  kDeltaCtimeShortCircuit,
  kFilterFiles,
  kDeltaXattrSha256ShortCircuit,
  kAssertDirectiveTarget,
  kMarkScanned,
  kDecorateFlags,
  kUploadToS3,
};
std::string_view FileOpName(FileOp op);
using FileOpChain = std::vector<FileOp>;

FileOpChain BuildChain(const ScanSettings& s, const SorvelSettings& agent, bool has_directives,
                       bool reported_location_cache_on);

// Runs the steps in order; a step's error ends the chain and is returned.
Status processFile(ScanItem& item, const FileOpChain& chain);

// ---- Helpers shared with the command -------------------------------------------------------

bool isTargetExcluded(std::string_view path, mode_t type_bits, const RE2* pattern);
bool FileIngressFilterWithMax(const SorvelSettings& agent, const struct stat& st,
                              std::string_view base_name, int64_t max_size);
void reportIngressFilterReject(FileOpHandle& h, const std::string& path, const struct stat& st);
// Adds a failure item for an IO error (code, item context error = message).
void ReportIOFailure(FileOpHandle& h, const IOError& e, const file::AgentFile* current,
                     std::shared_ptr<const file::PriorAgentFileState> prior,
                     const commands::Directive* directive);
// Hands the collected items to the uploader when the response is due (item limit or the
// agent's scan flush interval).
void CheckFlushTaskResponse(FileOpHandle& h, int64_t limit);
int64_t TruncateLimit(const FileOpHandle& h);
// Hands over what is collected and waits until everything handed over is published (or failed
// for good after cancellation, "timeout_exceeded").
Status BlockingFileOpUpload(FileOpHandle& h);
Status DefaultFileOpUpload(FileOpHandle& h);

// ---- The walk ------------------------------------------------------------------------------

// Whether a directory (path with trailing "/") may be walked.
using InScanBase = std::function<bool(const std::string& dir)>;
// Receives progress responses at the reporting depth.
using ResponseSink = std::function<void(commands::TaskResponse)>;

// Batches handed over during the walk may still be uploading when it returns (DrainUploads
// waits for them); a progress response is sent only once the batches before it are out.
Status ScanDirectory(FileOpHandle& h, const InScanBase& in_base, const std::string& dir,
                     const FileOpChain& chain, const ResponseSink& progress, int64_t depth);
Status ScanBase(FileOpHandle& h, const SorvelConfig& base, const std::string& dir,
                const FileOpChain& chain, const ResponseSink& progress, int64_t depth);

}  // namespace sv::scan
