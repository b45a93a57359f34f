// ScanItem: one file on its way through the scan chain. It is a lazy cache: each fact (stat,
// change time, metadata attribute, current state, location) is fetched at most once, by the
// first step that needs it, and counted in the scan statistics.
//
// The stat is taken relative to the directory descriptor the walk holds, without following a
// final link, so a name swapped for a link is seen as a link. Content is read only through the
// file layer, which opens without following links and checks the inode that was stated.
//
// Thread safety: an item belongs to the scan task that created it and lives for one pass of the
// chain.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "file/agent_file.h"
#include "file/file_state.h"
#include "file/location.h"
#include "os/io_error.h"
#include "os/unique_fd.h"

namespace sv::scan {

struct FileOpHandle;

class ScanItem {
 public:
  // `parent_fd` is the open directory holding `name` (AT_FDCWD with an absolute `name` for a
  // named target); `dtype` is the directory entry's type (DT_REG, DT_LNK, ...).
  ScanItem(FileOpHandle& handle, int parent_fd, std::string name, std::string path,
           unsigned char dtype);
  // An entry of a directory the walk holds open; `dir` keeps it open for as long as the item
  // lives (a read handed to another thread may outlive the walk's stay in the directory).
  ScanItem(FileOpHandle& handle, std::shared_ptr<const UniqueFd> dir, std::string name,
           std::string path, unsigned char dtype);
  ScanItem(const ScanItem&) = delete;  // at_ points into name_
  ScanItem& operator=(const ScanItem&) = delete;

  const std::string& path() const { return path_; }
  unsigned char dtype() const { return dtype_; }
  FileOpHandle& handle() { return handle_; }

  // A stat already taken (named targets).
  void SetStat(const struct stat& st) { stat_ = st; }
  const std::optional<struct stat>& CachedStat() const { return stat_; }

  IOResult<struct stat> Stat();
  struct Delta {
    int64_t ctime_ms = 0;
    uint32_t uid = 0;
  };
  IOResult<Delta> DeltaStat();
  // Null when attributes are disabled; the record read from the attribute otherwise.
  std::shared_ptr<file::PriorAgentFileState> PriorState();
  // The current record: from the attribute when it passes the integrity check, else read and
  // hashed. Errors are cached and returned again.
  IOResult<const file::AgentFile*> CurrentState();
  // The current record's SHA-256 (hex) alone: the same facts as CurrentState, without building
  // the rest of a record answered from the attribute.
  IOResult<std::string_view> CurrentHash();

  // CurrentState in three parts, so that the read can run on another thread while the scan goes
  // on: PrepareCurrentState (the scan's task: stat, attribute, integrity check) answers whether
  // the content must still be read; ReadContent (any thread; touches nothing of the scan's but
  // this item) reads and hashes it; FinishCurrentState (the scan's task again) keeps the result.
  enum class Content { kReady, kNeedsRead };
  Content PrepareCurrentState();
  IOResult<file::AgentFile> ReadContent() const;
  void FinishCurrentState(IOResult<file::AgentFile> read);
  const file::LocationHashValue& XattrLocationHash();
  uint32_t CachedLocationHash();

  // Sets the content flags on the cached current record (decorateFlags without markScanned).
  void SetFileFlags(std::map<std::string, bool> flags);

  bool must_report = false;
  bool disable_short_circuits = false;
  bool location_hash_miss = false;
  // The first full sync seeds the location cache with this file's key (initial seeding).
  bool seed_location = false;
  // The chain evaluates content flags, and whether that was done for this file.
  bool decorate_flags = false;
  bool flags_evaluated = false;

 private:
  // From the trusted prior record (prior_) and the stat (stat_): the hash at once, the rest of
  // the record on first use.
  void SetCurrentStateFromPrior();
  void CompleteRecordFromPrior();
  void RecordUid(uint32_t uid);
  // The directory-anchored lstat into stat_, retried on transient errors within the scan's
  // stat budget and counted in stat_calls and stat_call_retries; the error is returned.
  std::optional<IOError> FetchStat();
  // The file inside the walk's open directory, or null when the item was named by path.
  const FileAt* At() const { return at_.dir_fd >= 0 ? &at_ : nullptr; }

  FileOpHandle& handle_;
  std::shared_ptr<const UniqueFd> dir_;
  int parent_fd_;
  std::string name_;
  std::string path_;
  unsigned char dtype_;
  FileAt at_;
  std::optional<struct stat> stat_;
  std::optional<Delta> delta_;
  bool prior_fetched_ = false;
  std::shared_ptr<file::PriorAgentFileState> prior_;
  bool current_fetched_ = false;
  bool record_from_prior_ = false;  // current_ holds only the hash so far
  file::AgentFile current_;
  std::optional<IOError> current_error_;
  std::optional<file::LocationHashValue> location_;
  std::optional<uint32_t> cached_location_hash_;
};

}  // namespace sv::scan
