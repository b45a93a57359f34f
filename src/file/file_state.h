// The current-state builder: stats a file, reads its metadata attribute into the prior record,
// and decides whether the recorded hash can be trusted (the ctime-window integrity check) or
// the file must be read and hashed again; after a read it writes a fresh attribute when the
// record is new, changed or stale. An unchanged file costs one stat and one attribute read.
//
// Times compared with file change times come from the injected clock's wall time (the host's
// clock), never a cloud-corrected one. Attributes are written through a descriptor opened
// without following links and checked against the inode that was stated.
//
// Thread safety: a FileStateBuilder may be used from many threads at once; settings are an
// immutable snapshot replaced whole. Records are owned by the calling task.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_writer.h"
#include "base/shared_slot.h"
#include "file/agent_file.h"
#include "file/file_content.h"
#include "file/file_options.h"
#include "file/location.h"
#include "file/xattr_mac_keys.h"
#include "os/io_error.h"

namespace sv::file {

struct FileContentOptions {
  bool block_io = false;
  Duration block_io_max_duration{0};  // zero: the agent-wide default
  bool force_disk_reporting = false;
  bool use_delta_cache = false;
  FileOptions file_options;
  void ToJson(JsonWriter& w) const;
};

// The settings this builder reads, as they stand when a call starts.
struct FileStateSettings {
  bool xattr_disabled = false;
  int64_t enhanced_xattr_max_refresh_sec = 0;
  int64_t enhanced_xattr_delta_cache_sec = 0;
  int64_t enhanced_xattr_ctime_buffer_ms = 0;  // 50 when not positive
  int64_t last_scan_start_ms = 0;
  bool reported_location_cache_enabled = false;
  int64_t blocking_io_retry_delay_ms = 0;  // 10 when not positive
  int64_t blocking_io_max_retry_ms = 0;    // 2 hours when not positive
  int blocksized_aligned_io_retries = 0;
  // Null: the built-in list.
  std::shared_ptr<const std::vector<VolatilePathComponent>> volatile_path_components;
};

struct CurrentState {
  AgentFile current;
  std::shared_ptr<PriorAgentFileState> prior;  // null with xattr_disabled
};

template <typename T>
struct Retried {
  T value;
  int retries = 0;
};

class FileStateBuilder {
 public:
  FileStateBuilder(const Clock& clock, const XattrMacKeyRegistry& keys,
                   std::shared_ptr<const FileStateSettings> settings);

  void SetSettings(std::shared_ptr<const FileStateSettings> s) { settings_.store(std::move(s)); }
  std::shared_ptr<const FileStateSettings> Settings() const { return settings_.load(); }

  IOResult<CurrentState> CurrentFileState(const Context& ctx, const std::string& path,
                                          const FileContentOptions& opts) const;
  IOResult<CurrentState> CurrentFileStateFromStat(const Context& ctx, const std::string& path,
                                                  const struct stat& st,
                                                  const FileContentOptions& opts) const;
  // `at`, when given, names the file inside the directory the caller holds open (the scan's walk);
  // the content is opened through it.
  IOResult<AgentFile> CurrentFileStateFromStatAndPrior(const Context& ctx, const std::string& path,
                                                       const struct stat& st,
                                                       std::shared_ptr<PriorAgentFileState> prior,
                                                       const FileContentOptions& opts,
                                                       const FileAt* at = nullptr) const;

  // Fills `prior` (path set) from the metadata attribute. `st` is the file's stat when known.
  // With `at` the attribute is read through the open directory, without following a final link
  // (the caller's stat did not follow one either).
  Status GetMetaData(PriorAgentFileState& prior, const struct stat* st,
                     const FileAt* at = nullptr) const;
  // Writes a fresh record for content just read.
  Status SetMetaData(const std::string& path, const LocationHashValue& loc, const struct stat& st,
                     const FileContent& content) const;
  // Rewrites the record from the values `f` holds (only the location changed).
  Status SetMetaDataFromRecord(const AgentFile& f, const struct stat& st) const;

  bool PassesIntegrityCheck(const PriorAgentFileState* prior, const struct stat& st,
                            bool use_delta_cache) const;
  bool IsProcessingTimeStale(const PriorAgentFileState& prior) const;
  bool IsMetadataNewOrStale(const PriorAgentFileState* prior, const std::string& new_hash,
                            bool integrity_passed) const;

  // One stat attempt: answers the stat or the system error it failed with.
  using StatSupplier = std::function<SysResult<struct stat>()>;

  // Retries `supply` while it fails with a transient error, `max_duration` at most (zero: the
  // setting blocking_io_max_retry_ms, else 2 hours), sleeping blocking_io_retry_delay_ms
  // between attempts on this builder's clock; a page-sized result is taken again while
  // blocksized_aligned_io_retries allows. A retry budget used up gives an exhausted error.
  // The retries made are counted also when the answer is an error. Blocks for the retries;
  // ends early when `ctx` is cancelled.
  Retried<IOResult<struct stat>> BlockingFileStatBySupplier(const Context& ctx,
                                                            const StatSupplier& supply,
                                                            Duration max_duration) const;
  // BlockingFileStatBySupplier over stat(2) of `path` (following links).
  IOResult<Retried<struct stat>> BlockingFileStat(const Context& ctx, const std::string& path,
                                                  Duration max_duration) const;
  IOResult<Retried<FileContent>> BlockingFileContent(const Context& ctx, const std::string& path,
                                                     const struct stat& st, Duration max_duration,
                                                     const FileOptions& opts,
                                                     const FileAt* at = nullptr) const;

 private:
  // `read_fd`: a descriptor of the file already checked against `st`, or -1.
  Status WriteAttribute(const std::string& path, const struct stat& st,
                        std::span<const uint8_t> value, int read_fd = -1) const;
  std::span<const VolatilePathComponent> Components(const FileStateSettings& s) const;

  const Clock& clock_;
  const XattrMacKeyRegistry& keys_;
  SharedSlot<const FileStateSettings> settings_;
};

}  // namespace sv::file
