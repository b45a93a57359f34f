/*
 * Keeps a pid-keyed map of process records read through the ProcReader, and grows, refreshes,
 * prunes and kills from it. NewProcessSummary builds a record from /proc files. RefreshState and
 * RefreshDetails update a caller's copy outside the lock: the running check, statm figures, the
 * on-disk executable and the running image's hash. Writers copy a Stored entry with its version,
 * work unlocked, then write back only if the version is unchanged (StoreIfUnchanged or an inline
 * check). Every change bumps next_version_, so an interleaved writer makes a stale copy drop out.
 */
#include "monitor/process_registry.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file/file_content.h"
#include "file/user_lookup.h"
#include "os/fs.h"
#include "os/proc_stats.h"
#include "os/unique_fd.h"

namespace sv::monitor {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Truncates to whole milliseconds, e.g. {3 s, 450999999 ns} gives 3000 + 450 = 3450.
int64_t ToMs(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Boot instant in wall milliseconds as now minus time since boot; 0 when the boot clock cannot be
// read, which leaves start_ms as ticks since boot only.
int64_t LiveBootTimeMs(const Clock& clock) {
  struct timespec boot {};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
  return clock.WallNowMs() - ToMs(boot);
}

// The exe link of a process whose file was unlinked ends in " (deleted)", e.g. "/opt/app
// (deleted)" becomes "/opt/app", so ExamineExecutable looks at the original path.
std::string StripDeleted(std::string target) {
  if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

// Space-joined for display only: {"sh", "-c", "a b"} gives "sh -c a b", so argument boundaries are
// not recoverable from the result.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

ContentRecord FromContent(const FileContent& c) {
  return ContentRecord{c.hash.Sha256Hex(), c.size, c.leading_bytes, c.is_appropriate_file_ext};
}

AgentError NotFound(int pid) {
  return MakeAgentError(kProcessNotFound, "pid " + std::to_string(pid));
}

}  // namespace

// Zero counters and an empty error are left out of the JSON object.
void RefreshSummary::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("last_refreshed", last_refreshed_ms);
  w.IntOmitZero("last_refresh_took_ms", last_refresh_took_ms);
  w.IntOmitZero("total_processes", total_processes);
  w.IntOmitZero("new_processes", new_processes);
  w.IntOmitZero("new_process_error", new_process_error);
  w.IntOmitZero("removed_processes", removed_processes);
  w.IntOmitZero("tainted_processes", tainted_processes);
  w.StringOmitEmpty("refresh_error", refresh_error);
  w.EndObject();
}

void ProcessOperationResult::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("process");
  process.ToJson(w);
  w.Member("operation", operation);
  w.Member("success", success);
  w.StringOmitEmpty("error", error);
  w.EndObject();
}

// A failed lookup yields an empty name, which callers treat as "no name".
NameLookups SystemNameLookups() {
  return NameLookups{[](uint32_t uid) {
                       auto r = GetUsername(uid);
                       return r.ok() ? r.value() : std::string();
                     },
                     [](uint32_t gid) {
                       auto r = GetGroup(gid);
                       return r.ok() ? r.value() : std::string();
                     }};
}

// A zero boot_time_ms falls back to the live value. sysconf returns -1 on failure, so the tick
// rate is clamped to at least 1 to keep the division in NewProcessSummary defined.
ProcessRegistry::ProcessRegistry(const Clock& clock, os::ProcReader& reader, NameLookups names,
                                 int64_t boot_time_ms)
    : clock_(clock),
      reader_(reader),
      names_(std::move(names)),
      boot_time_ms_(boot_time_ms != 0 ? boot_time_ms : LiveBootTimeMs(clock)),
      ticks_per_second_(std::max<long>(::sysconf(_SC_CLK_TCK), 1)) {}

void ProcessRegistry::SetOptions(const RegistryOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  options_ = options;
}

RegistryOptions ProcessRegistry::Options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

// Returns a path relative to the reader's proc root: PidPath(42, "stat") is "42/stat", and
// PidPath(42, "") is "42" (the directory itself).
std::string ProcessRegistry::PidPath(int pid, std::string_view file) const {
  std::string rel = std::to_string(pid);
  if (!file.empty()) {
    rel += '/';
    rel += file;
  }
  return rel;
}

// Only the stat file is required. status, exe, cmdline and cwd are each optional and leave their
// fields empty when unreadable, e.g. for kernel threads or processes of other users.
Result<ProcessSummary> ProcessRegistry::NewProcessSummary(int pid, bool quick) {
  if (pid <= 0) return NotFound(pid);
  auto files = reader_.ReadProcessFiles(
      pid, os::ProcReader::ProcessFileSizes{kStatBytes, kStatusBytes, kCmdlineBytes});
  if (!files.ok() || !files.value().stat.has_value()) return NotFound(pid);
  const os::ProcReader::ProcessFiles& f = files.value();
  auto stat = os::ParseProcessStat(*f.stat);
  if (!stat.ok()) {
    std::string details = stat.error().details;
    // The pid is appended only for this parser message, because it does not name the process on
    // its own.
    if (details == "short /stat") details += " for pid " + std::to_string(pid);
    return MakeAgentError(kProcessNotFound, details);
  }
  ProcessSummary rec;
  rec.pid = pid;
  rec.parent_pid = stat.value().ppid;
  rec.inode = f.dir.st_ino;
  rec.start_ticks = stat.value().start_time_ticks;
  // Worked example: boot at 1,000,000 ms, start_ticks 250 at 100 ticks/s gives 1,000,000 + 250 *
  // 1000 / 100 = 1,002,500 ms. Multiplying before dividing keeps sub-second precision.
  rec.start_ms = boot_time_ms_ + static_cast<int64_t>(rec.start_ticks) * 1000 / ticks_per_second_;
  rec.running = true;
  if (f.status.has_value()) {
    os::ProcessIds ids = os::ParseStatusIds(*f.status);
    rec.uids = std::move(ids.uids);
    rec.gids = std::move(ids.gids);
  }
  if (f.exe.has_value()) rec.executable = StripDeleted(*f.exe);
  if (f.cmdline.has_value()) {
    rec.args = os::ParseCmdline(*f.cmdline);
    rec.cmdline = JoinArgs(rec.args);
  }
  if (f.cwd.has_value()) rec.cwd = *f.cwd;
  rec.title = ProcessTitle(stat.value().comm, rec.executable, rec.args);
  rec.title_resolved = true;
  // Names come from the first uid and gid listed, which status gives as the real ids.
  if (!rec.uids.empty() && names_.user) rec.username = names_.user(rec.uids[0]);
  if (!rec.gids.empty() && names_.group) rec.group = names_.group(rec.gids[0]);
  if (!quick) RefreshDetails(rec);
  return rec;
}

// The inode comparison is the cheap path. If /proc/<pid> is gone or its inode differs, the start
// ticks decide, because a reused pid has different start ticks. A match with a readable directory
// adopts its inode so the next check can take the fast path.
bool ProcessRegistry::RefreshIsRunning(ProcessSummary& record) {
  auto dir = reader_.Stat(PidPath(record.pid, ""), true);
  if (dir.ok() && dir.value().st_ino == record.inode) return true;
  auto text = reader_.ReadFile(PidPath(record.pid, "stat"), kStatBytes);
  if (!text.ok()) return false;
  auto stat = os::ParseProcessStat(text.value());
  if (!stat.ok() || stat.value().start_time_ticks != record.start_ticks) return false;
  if (dir.ok()) record.inode = dir.value().st_ino;
  return true;
}

// A record already marked ended is never revived. A new instance under the same pid is made by
// NewProcessSummary instead.
void ProcessRegistry::RefreshState(ProcessSummary& record) {
  if (!record.running) return;
  if (!RefreshIsRunning(record)) {
    record.running = false;
    return;
  }
  RefreshDetails(record);
}

// Options are copied once so all three steps see one consistent set even if SetOptions runs
// meanwhile. Each step is skipped quietly on a read or parse failure, keeping earlier values.
void ProcessRegistry::RefreshDetails(ProcessSummary& record) {
  const RegistryOptions opts = Options();
  if (opts.profile_memory) {
    auto text = reader_.ReadFile(PidPath(record.pid, "statm"), kStatmBytes);
    if (text.ok()) {
      auto statm = os::ParseStatm(text.value(), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
      if (statm.ok()) {
        record.vsz = statm.value().size;
        record.rss = statm.value().resident;
      }
    }
  }
  if (opts.hydrate_state_from_stat) ExamineExecutable(record);
  if (opts.resolve_process_hash) ResolveHash(record);
}

// Only sets the flag, never clears it. It needs both hashes, so it does nothing until both
// ExamineExecutable and ResolveHash have succeeded for this record.
void ProcessRegistry::SetExecutableStale(ProcessSummary& record) const {
  if (!record.sha256.empty() && !record.file.sha256.empty() &&
      record.sha256 != record.file.sha256) {
    record.context.executable_stale = true;
  }
}

// Runs at most once per record: file_examined is set before any check, so a missing or unreadable
// executable is not retried on later refreshes.
void ProcessRegistry::ExamineExecutable(ProcessSummary& record) {
  if (record.file_examined) return;
  record.file_examined = true;
  const std::string& path = record.executable;
  const size_t slash = path.rfind('/');
  // Rejects empty, relative, and trailing-slash paths. For "/usr/bin/" the slash is the last
  // character, so slash + 1 equals the size. When there is no slash, front() is not '/' and the
  // path is rejected first.
  if (path.empty() || path.front() != '/' || slash + 1 >= path.size()) {
    record.context.executable_missing = true;
    return;
  }
  // For "/init" the slash is at 0, so the directory is "/" rather than an empty string.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // The path comes from /proc/<pid>/exe, which the kernel gives without links, so a link on
  // it now was put there: no link anywhere on the way is followed.
  auto dir_fd = OpenDirectoryNoLinks(dir);
  if (!dir_fd.ok()) {
    record.context.executable_missing = true;
    return;
  }
  // Stats the last component relative to the opened directory without following it, so a link or
  // non-regular file at that name counts as missing.
  auto file_st = FstatAt(dir_fd.value().get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!file_st.ok() || !S_ISREG(file_st.value().st_mode)) {
    record.context.executable_missing = true;
    return;
  }
  const struct stat& st = file_st.value();
  ProcessFile& f = record.file;
  f.inode = st.st_ino;
  f.size = st.st_size;
  f.mode = st.st_mode & 0777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.owner = names_.user ? names_.user(st.st_uid) : std::string();
  f.group = names_.group ? names_.group(st.st_gid) : std::string();
  if (f.owner.empty()) f.owner = "unknown";
  if (f.group.empty()) f.group = "unknown";
  f.ctime_ms = ToMs(st.st_ctim);
  f.mtime_ms = ToMs(st.st_mtim);
  // Skipped when start_ms is unknown (0). Otherwise a change to the file's metadata after the
  // process started marks it stale.
  if (record.start_ms > 0) record.context.executable_ctime_stale = record.start_ms < f.ctime_ms;

  const FileIdentity admitted = IdentityOf(st);
  const int fd = dir_fd.value().get();
  // The key is inode, ctime and size, so the same file version is hashed once across all
  // processes. Any rewrite changes ctime and forces a new read.
  auto content = cache_.GetOrRead(ContentCache::Key(st.st_ino, f.ctime_ms, st.st_size),
                                  [&]() -> Result<ContentRecord> {
                                    FileOptions opts;
                                    opts.max_size_bytes = kMaxHashBytes;
                                    const FileAt at{fd, name.c_str()};
                                    // The read is bound to the same directory descriptor and name,
                                    // and to the identity just stat'ed, so content is taken only
                                    // from the file that was examined.
                                    auto c = GetFileContent(path, opts, admitted, &at);
                                    if (!c.ok()) return c.error().ToAgentError();
                                    return FromContent(c.value());
                                  });
  // A failed read leaves the stat-derived fields set and the hash empty. Since file_examined is
  // already true, it is not attempted again.
  if (!content.ok()) return;
  f.sha256 = content.value().sha256;
  f.context.size = content.value().size;
  f.context.leading_bytes = content.value().leading_bytes;
  f.context.magic_byte_mismatch = content.value().is_appropriate_file_ext;
  record.Associate(f.sha256, Options().associated_hash_limit);
  SetExecutableStale(record);
}

void ProcessRegistry::ResolveHash(ProcessSummary& record) {
  // Once per record, failed or not: a kernel thread has no image, and a refresh must not try
  // again for each of them every time.
  if (record.hash_resolved) return;
  record.hash_resolved = true;
  const std::string rel = PidPath(record.pid, "exe");
  // Stats through the exe link, so the key describes the image the process runs, even when the
  // path was replaced on disk.
  auto st = reader_.Stat(rel, true);
  if (!st.ok()) return;
  const std::string path = reader_.Path(rel);
  const FileIdentity image = IdentityOf(st.value());
  auto content = cache_.GetOrRead(
      ContentCache::Key(st.value().st_ino, ToMs(st.value().st_ctim), st.value().st_size),
      [&]() -> Result<ContentRecord> {
        FileOptions opts;
        opts.max_size_bytes = kMaxHashBytes;
        opts.follow_symlinks = true;  // /proc/<pid>/exe is the agent's own path
        auto c = GetFileContent(path, opts, image);
        if (!c.ok()) return c.error().ToAgentError();
        return FromContent(c.value());
      });
  if (!content.ok()) return;
  record.sha256 = content.value().sha256;
  record.context.size = content.value().size;
  record.context.leading_bytes = content.value().leading_bytes;
  record.context.magic_byte_mismatch = content.value().is_appropriate_file_ext;
  record.Associate(record.sha256, Options().associated_hash_limit);
  SetExecutableStale(record);
}

// Three cases: an absent entry is inserted only when the caller saw none (version 0); a present
// entry at the caller's version is replaced; a present entry whose stored record has ended is
// replaced regardless of version, since the new record describes a later instance.
void ProcessRegistry::StoreIfUnchanged(ProcessSummary record, uint64_t version) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(record.pid);
  if (it == records_.end()) {
    if (version != 0) return;  // removed meanwhile
    records_.emplace(record.pid, Stored{std::move(record), next_version_++});
    return;
  }
  if (it->second.version != version && it->second.record.running) return;
  it->second.record = std::move(record);
  it->second.version = next_version_++;
}

// Phase one refreshes copies of the known records, phase two adds unseen pids. Each phase has its
// own kStepLimit budget. Phase two is skipped after a phase-one timeout.
RefreshSummary ProcessRegistry::Refresh() {
  const MonoTime started = clock_.MonotonicNow();
  RefreshSummary summary;
  std::vector<Stored> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work.reserve(records_.size());
    // Copies are taken under the lock so /proc reads and hashing below run without holding it.
    for (const auto& [pid, stored] : records_) work.push_back(stored);
  }
  const MonoTime step1_deadline = started + kStepLimit;
  for (Stored& s : work) {
    if (clock_.MonotonicNow() > step1_deadline) {
      summary.refresh_error = std::string(kTimeoutExceeded);
      break;
    }
    ProcessSummary& copy = s.record;
    const bool was_tainted = copy.tainted;
    const bool examined = copy.file_examined, hashed = copy.hash_resolved;
    // Ended records are not re-read. They fall through to the !running branch and are erased here,
    // so an ended record lives until the next refresh.
    if (copy.running || copy.tainted) RefreshState(copy);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(copy.pid);
    // Another writer bumped the version while this copy was refreshed, so the copy is dropped and
    // that writer's update is kept.
    if (it == records_.end() || it->second.version != s.version) continue;  // changed meanwhile
    if (!copy.running) {
      records_.erase(it);
      ++summary.removed_processes;
      continue;
    }
    if (was_tainted) ++summary.tainted_processes;
    // The copy is written back only when it was tainted or a once-only step (examination, hashing)
    // ran. The stored record then becomes untainted with a new version; otherwise the stored
    // record is left unchanged.
    if (was_tainted || examined != copy.file_examined || hashed != copy.hash_resolved) {
      copy.tainted = false;
      it->second.record = std::move(copy);
      it->second.version = next_version_++;
    }
  }
  if (summary.refresh_error.empty()) AddUnknownProcesses(false, &summary);
  const MonoTime ended = clock_.MonotonicNow();
  std::lock_guard<std::mutex> lock(mu_);
  last_refresh_ms_ = clock_.WallNowMs();
  last_refresh_took_ms_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  summary.last_refreshed_ms = last_refresh_ms_;
  summary.last_refresh_took_ms = last_refresh_took_ms_;
  summary.total_processes = static_cast<int64_t>(records_.size());
  return summary;
}

void ProcessRegistry::AddUnknownProcesses(bool quick, RefreshSummary* summary) {
  // The deadline is taken here, separate from Refresh's, so each phase can use the full
  // kStepLimit.
  const MonoTime deadline = clock_.MonotonicNow() + kStepLimit;
  auto pids = reader_.ListPids();
  if (!pids.ok()) {
    if (summary != nullptr) summary->refresh_error = pids.error().details;
    return;
  }
  for (int pid : pids.value()) {
    if (clock_.MonotonicNow() > deadline) {
      if (summary != nullptr) summary->refresh_error = std::string(kTimeoutExceeded);
      return;
    }
    // 0 means "no entry seen". A known ended record contributes its version, so StoreIfUnchanged
    // may replace it with the pid's new instance.
    uint64_t version = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = records_.find(pid);
      if (it != records_.end()) {
        // A running record is left to Refresh. Only unknown pids and ended records are read here.
        if (it->second.record.running) continue;
        version = it->second.version;
      }
    }
    auto rec = NewProcessSummary(pid, quick);
    if (!rec.ok()) {
      if (summary != nullptr) ++summary->new_process_error;
      continue;  // ended between the listing and the read
    }
    // Quick records skip RefreshDetails. Tainted makes the next Refresh run RefreshState on them
    // and store the result.
    if (quick) rec.value().tainted = true;
    StoreIfUnchanged(std::move(rec).value(), version);
    if (summary != nullptr) ++summary->new_processes;
  }
}

RegistryReport ProcessRegistry::Report() const {
  std::lock_guard<std::mutex> lock(mu_);
  RegistryReport report;
  report.processes.reserve(records_.size());
  for (const auto& [pid, stored] : records_) report.processes.push_back(stored.record);
  report.last_refresh_ms = last_refresh_ms_;
  report.last_refresh_took_ms = last_refresh_took_ms_;
  return report;
}

size_t ProcessRegistry::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

// Stored entry is copied under the lock, the process is re-checked without it, and the result is
// stored against the copied version so an interleaved change wins.
Result<ProcessSummary> ProcessRegistry::ProcessStateForPid(int pid, bool quick) {
  std::optional<Stored> known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(pid);
    if (it != records_.end()) known = it->second;
  }
  if (known.has_value() && known->record.running) {
    ProcessSummary copy = known->record;
    if (quick) {
      // Quick only confirms the instance is still alive. It adds no memory figures or hashes.
      copy.running = RefreshIsRunning(copy);
    } else {
      RefreshState(copy);
    }
    if (copy.running) {
      copy.tainted = true;
      StoreIfUnchanged(copy, known->version);
      return copy;
    }
  }
  // Unknown, or a record of an instance that ended: whatever runs as `pid` now.
  auto rec = NewProcessSummary(pid, quick);
  if (!rec.ok()) return rec.error();
  // Marked tainted so the next Refresh stores the full details for this record.
  rec.value().tainted = true;
  StoreIfUnchanged(rec.value(), known.has_value() ? known->version : 0);
  return rec;
}

// A known pid is updated in place under the lock. An unknown pid gets a quick record, stored only
// when the association was accepted.
void ProcessRegistry::AssociateSha256(int pid, const std::string& hex) {
  const size_t limit = Options().associated_hash_limit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(pid);
    if (it != records_.end()) {
      if (it->second.record.Associate(hex, limit)) {
        it->second.record.tainted = true;
        it->second.version = next_version_++;
      }
      return;
    }
  }
  auto rec = NewProcessSummary(pid, true);
  if (!rec.ok()) return;
  if (!rec.value().Associate(hex, limit)) return;
  rec.value().tainted = true;
  StoreIfUnchanged(std::move(rec).value(), 0);
}

// The timestamp is written straight into the stored entry, bumping its version so any copy being
// refreshed meanwhile is discarded instead of overwriting it.
void ProcessRegistry::RecordLastInspection(int pid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(pid);
  if (it == records_.end()) return;
  it->second.record.last_inspection_ms = clock_.WallNowMs();
  it->second.record.tainted = true;
  it->second.version = next_version_++;
}

// The record-based owner checks come first and need no /proc access. They are repeated on fresh
// status data after the pid descriptor pins the process.
Status ProcessRegistry::Kill(const ProcessSummary& record) {
  if (record.uids.empty()) {
    return NewAgentError(kProcessOwnerUnavailable, "no uids for pid " + std::to_string(record.pid));
  }
  // True only when every listed uid is 0. A process whose real uid is root but effective uid is
  // not passes this check.
  auto all_root = [](const std::vector<uint32_t>& uids) {
    for (uint32_t uid : uids) {
      if (uid != 0) return false;
    }
    return true;
  };
  if (all_root(record.uids)) {
    return NewAgentError(kProcessOwnerRejected,
                         "pid " + std::to_string(record.pid) + " runs as root");
  }
  if (record.pid <= 0) return NotFound(record.pid);
  // The descriptor pins whatever process holds the pid now. If that process has the judged
  // start ticks after the descriptor was taken, it is the judged process (a pid is not reused
  // while its holder lives), and the signal goes through the descriptor, never by number.
  auto pidfd = PidfdOpen(record.pid);
  // ESRCH means no process holds the pid, which is reported as not found rather than as a kill
  // failure.
  if (!pidfd.ok()) {
    if (pidfd.error().err == ESRCH) return NotFound(record.pid);
    return NewAgentError("process_kill_failed", pidfd.error().Message());
  }
  auto text = reader_.ReadFile(PidPath(record.pid, "stat"), kStatBytes);
  if (!text.ok()) return NotFound(record.pid);
  auto stat = os::ParseProcessStat(text.value());
  // A start-tick mismatch means the pinned process is not the one the record judged, so nothing is
  // signalled.
  if (!stat.ok() || stat.value().start_time_ticks != record.start_ticks) {
    return NewAgentError(kProcessNotFound,
                         "pid " + std::to_string(record.pid) + " now names another process");
  }
  // The owner is read again: the process may have become root since it was judged.
  auto status = reader_.ReadFile(PidPath(record.pid, "status"), kStatusBytes);
  if (!status.ok()) return NotFound(record.pid);
  const std::vector<uint32_t> uids = os::ParseStatusIds(status.value()).uids;
  if (uids.empty()) {
    return NewAgentError(kProcessOwnerUnavailable, "no uids for pid " + std::to_string(record.pid));
  }
  if (all_root(uids)) {
    return NewAgentError(kProcessOwnerRejected,
                         "pid " + std::to_string(record.pid) + " runs as root");
  }
  // ESRCH here means the pinned process exited between the checks and the signal.
  if (auto sent = PidfdSendSignal(pidfd.value().get(), SIGKILL); !sent.ok()) {
    if (sent.error().err == ESRCH) return NotFound(record.pid);
    return NewAgentError("process_kill_failed", sent.error().Message());
  }
  return Status::Ok();
}

// pid 0 is rejected as missing input. Negative pids fall through to ProcessStateForPid, which
// reports them as not found.
Result<ProcessSummary> ProcessRegistry::KillProcessById(
    int pid, const std::function<Status(ProcessSummary&)>& check) {
  if (pid == 0) return MakeAgentError(kRequiredContextMissing, "pid required");
  ASSIGN_OR_RETURN(ProcessSummary record, ProcessStateForPid(pid, false));
  if (!record.running) return NotFound(pid);
  if (check) {
    // `check` works on a copy, so it cannot change what Kill judges or what is returned.
    ProcessSummary copy = record;
    RETURN_IF_ERROR(check(copy));
  }
  RETURN_IF_ERROR(Kill(record));
  record.terminated_ms = clock_.WallNowMs();
  record.running = false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(pid);
  // The ended state is recorded only if the stored entry still describes the same instance (same
  // start ticks), so a newer process under the pid keeps its record.
  if (it != records_.end() && it->second.record.start_ticks == record.start_ticks) {
    it->second.record.terminated_ms = record.terminated_ms;
    it->second.record.running = false;
    it->second.record.tainted = true;
    it->second.version = next_version_++;
  }
  return record;
}

std::vector<ProcessOperationResult> ProcessRegistry::KillProcessesByFilter(
    const std::function<bool(const ProcessSummary&)>& filter, bool resolve) {
  // Quick adds make unseen processes eligible without hashing every one of them up front.
  AddUnknownProcesses(true, nullptr);
  std::vector<Stored> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [pid, stored] : records_) {
      if (stored.record.running) work.push_back(stored);
    }
  }
  std::vector<ProcessOperationResult> results;
  for (Stored& s : work) {
    ProcessSummary& rec = s.record;
    // With resolve unset, the filter sees each record as stored. That includes quick records
    // without memory figures or hashes.
    if (resolve) RefreshState(rec);
    if (!rec.running || !filter(rec)) continue;
    Status killed = Kill(rec);
    // A vanished or reused pid is recorded as ended and skipped. Ownership refusals and other
    // failures still produce a result with success false and the error code.
    if (!killed.ok() && killed.error().code == kProcessNotFound) {
      rec.running = false;
      rec.tainted = true;
      StoreIfUnchanged(rec, s.version);
      continue;
    }
    if (killed.ok()) {
      rec.terminated_ms = clock_.WallNowMs();
      rec.running = false;
      rec.tainted = true;
      StoreIfUnchanged(rec, s.version);
    }
    ProcessOperationResult result;
    result.process = rec;
    result.success = killed.ok();
    if (!killed.ok()) result.error = killed.error().code;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace sv::monitor
