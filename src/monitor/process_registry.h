// ProcessRegistry: the agent's record of the host's processes, read from /proc, with each
// process's identity (pid, start ticks, /proc inode), owner, executable, command line, working
// directory, memory figures and two SHA-256 hashes: of the executable file on disk and of the
// image the process runs (read through /proc/<pid>/exe, which stays readable when the file was
// replaced or deleted).
//
// Every /proc read goes through the ProcReader, so a hung read costs a caller at most its limit.
// Hashing and /proc reads run outside the registry's lock: the lock is held only to copy records
// out and to store them back, so a lookup from signal analysis never waits for a refresh to hash
// a binary. A copy stored back replaces the stored record only when nothing else changed the
// stored one meanwhile (a per-record version), so a concurrent lookup's update is never lost.
//
// Hashes are computed once per record (work flags) and, through the content cache, once per
// file version. The on-disk executable is opened without following any link: a user who swaps
// the path for a link cannot make the agent hash (and report the first bytes of) another file.
//
// Killing (Kill) refuses processes without uids and processes running fully as root, and
// re-checks the judged instance through a pid descriptor before it signals: a pid reused by
// another process since the judgement is never signalled.
//
// Thread safety: every method is safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "monitor/content_cache.h"
#include "monitor/process_summary.h"
#include "os/proc_reader.h"

namespace sv::monitor {

inline constexpr std::string_view kProcessNotFound = "process_not_found";
inline constexpr std::string_view kProcessOwnerUnavailable = "process_owner_unavailable";
inline constexpr std::string_view kProcessOwnerRejected = "process_owner_rejected";
inline constexpr std::string_view kRequiredContextMissing = "required context missing";
inline constexpr std::string_view kTimeoutExceeded = "timeout_exceeded";

// What the process monitor settings ask of the registry.
struct RegistryOptions {
  bool resolve_process_hash = true;     // hash the running image
  bool hydrate_state_from_stat = true;  // examine the executable file on disk
  bool profile_memory = false;          // read statm
  size_t associated_hash_limit = 10;
  uint32_t uid_min = 1000;  // below it (and 0) a uid is a system account
};

struct RefreshSummary {
  int64_t last_refreshed_ms = 0;
  int64_t last_refresh_took_ms = 0;
  int64_t total_processes = 0;
  int64_t new_processes = 0;
  int64_t new_process_error = 0;
  int64_t removed_processes = 0;
  int64_t tainted_processes = 0;
  std::string refresh_error;
  void ToJson(JsonWriter& w) const;
};

struct ProcessOperationResult {
  ProcessSummary process;
  std::string operation = "kill";
  bool success = false;
  std::string error;
  void ToJson(JsonWriter& w) const;
};

struct RegistryReport {
  std::vector<ProcessSummary> processes;
  int64_t last_refresh_ms = 0;
  int64_t last_refresh_took_ms = 0;
};

// User and group names by id; an empty answer leaves the name out.
struct NameLookups {
  std::function<std::string(uint32_t)> user;
  std::function<std::string(uint32_t)> group;
};
// The agent's cached, time-limited lookups (file/user_lookup.h).
NameLookups SystemNameLookups();

class ProcessRegistry {
 public:
  static constexpr Duration kStepLimit = std::chrono::seconds(300);
  static constexpr int64_t kMaxHashBytes = 104857600;
  static constexpr size_t kStatBytes = 2048;
  static constexpr size_t kStatusBytes = 32768;
  static constexpr size_t kCmdlineBytes = 102400;
  static constexpr size_t kStatmBytes = 32768;

  // `reader` reads "<root>/proc" and outlives the registry. `boot_time_ms` is the host's boot
  // time in Unix milliseconds; 0 takes it from the live system (wall clock minus the boot clock,
  // which has the millisecond precision that /proc/stat's "btime" lacks).
  ProcessRegistry(const Clock& clock, os::ProcReader& reader, NameLookups names,
                  int64_t boot_time_ms = 0);

  void SetOptions(const RegistryOptions& options);
  RegistryOptions Options() const;
  ContentCache& cache() { return cache_; }
  os::ProcReader& reader() { return reader_; }
  const Clock& clock() const { return clock_; }
  int64_t ticks_per_second() const { return ticks_per_second_; }
  int64_t boot_time_ms() const { return boot_time_ms_; }

  // A record for the process now running as `pid` (quick: without the state refresh), or
  // "process_not_found" when it cannot be read.
  Result<ProcessSummary> NewProcessSummary(int pid, bool quick);
  // The running check, then memory figures, the executable file and the running image as the
  // options say. Does not touch the registry.
  void RefreshState(ProcessSummary& record);
  // Running when /proc/<pid> has the recorded inode or, failing that, the recorded start ticks.
  bool RefreshIsRunning(ProcessSummary& record);
  void ExamineExecutable(ProcessSummary& record);
  void ResolveHash(ProcessSummary& record);

  RefreshSummary Refresh();
  RegistryReport Report() const;
  size_t Size() const;

  // Refreshes (or makes) the record of `pid`, marks it tainted and stores it.
  Result<ProcessSummary> ProcessStateForPid(int pid, bool quick);
  void AssociateSha256(int pid, const std::string& hex);
  void RecordLastInspection(int pid);

  // Refuses records without uids or running fully as root; signals SIGKILL only after a pid
  // descriptor shows that the process with the recorded start ticks is the one it names.
  Status Kill(const ProcessSummary& record);
  // Looks up `pid` (full refresh), runs `check` on the record, kills it and records the kill.
  Result<ProcessSummary> KillProcessById(
      int pid, const std::function<Status(ProcessSummary&)>& check = nullptr);
  // Adds the processes not yet known (quick records), then kills every running record that
  // `filter` accepts; `resolve` refreshes each record (hashes as the options say) before the
  // filter sees it. A process that is gone produces no result.
  std::vector<ProcessOperationResult> KillProcessesByFilter(
      const std::function<bool(const ProcessSummary&)>& filter, bool resolve);

 private:
  struct Stored {
    ProcessSummary record;
    uint64_t version = 0;
  };
  // Stores `record` over the entry for its pid when that entry is still at `version` (or
  // absent, when `version` is 0).
  void StoreIfUnchanged(ProcessSummary record, uint64_t version);
  void AddUnknownProcesses(bool quick, RefreshSummary* summary);
  void SetExecutableStale(ProcessSummary& record) const;
  // The state refresh without the running check (a record just made is running).
  void RefreshDetails(ProcessSummary& record);
  std::string PidPath(int pid, std::string_view file) const;

  const Clock& clock_;
  os::ProcReader& reader_;
  const NameLookups names_;
  const int64_t boot_time_ms_;
  const int64_t ticks_per_second_;
  ContentCache cache_;

  mutable std::mutex mu_;
  RegistryOptions options_;           // guarded by mu_
  std::map<int, Stored> records_;     // guarded by mu_
  uint64_t next_version_ = 1;         // guarded by mu_
  int64_t last_refresh_ms_ = 0;       // guarded by mu_
  int64_t last_refresh_took_ms_ = 0;  // guarded by mu_
};

}  // namespace sv::monitor
