// The command-queue poller: commands that other parts of the agent (the audit integration, the
// file-change monitor) drop as files into "<base>/cmdqueue" are read, deleted and put on the
// command-package queue.
//
// A round does nothing while the package queue is more than 75 % full and reads at most 75 % of
// the free room in entries. High-throughput files ("auditd-*", "fchange-*") older than the last
// scan start are deleted unread; while `max_concurrent_syncs` high-throughput syncs run, they
// are left for a later round. Files are written under a temporary name (a leading "." or a
// ".tmp" suffix) and renamed into place, so names of that form are skipped: a half-written file
// is never read. A file that can never be read (a link, not a regular file, over the size cap)
// is deleted; one whose read failed for a passing reason (an I/O error, no memory) stays for a
// later round; either ends the round. A file that cannot be decoded is counted and its
// decodable commands (normally none) still go on.
//
// Files are opened relative to the directory without following links, non-blocking, and must
// be regular files of at most the size cap.
//
// Thread safety: one poller per run, on one worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "commands/task.h"
#include "commands/task_processor.h"
#include "os/file_system.h"

namespace sv {
struct SorvelSettings;
}

namespace sv::commands {

inline constexpr std::string_view kCmdQueueDirName = "cmdqueue";
inline constexpr size_t kMaxCommandFileBytes = 16u << 20;

struct CmdQueueSettings {
  std::string base_dir;     // `sorvel_directory`
  int64_t poll_msec = 500;  // `command_queue_poll_msec`
  int64_t max_concurrent_syncs = 5;
  double auditd_sample_rate = 0;
  double fchange_sample_rate = 0;
};
// The poller's view of the settings record (the `sample_rate` of `fchange_monitor` and of
// `auditd` are read from the stored groups).
CmdQueueSettings CmdQueueSettingsFrom(const SorvelSettings& s);

struct CmdQueueDeps {
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;  // required: the queue directory is read and emptied through it
  RunningTaskRegistry* registry = nullptr;
  std::function<CmdQueueSettings()> settings;
  // The login's `last_scan_start_time` (Unix ms, 0 when unset).
  std::function<int64_t()> last_scan_start_time;
  std::function<void(std::string_view key, std::string_view text)> log_monitor;
  std::function<double()> uniform;  // [0, 1); default random
  size_t max_file_bytes = kMaxCommandFileBytes;
};

class CmdQueuePoller {
 public:
  explicit CmdQueuePoller(CmdQueueDeps deps);
  // PollCommandQueueForTasks: a round every `poll_msec` until ctx ends.
  void Run(const Context& ctx, Channel<TaskPackage>& packages);
  // ScanForNewTask: one round over `dir`.
  void ScanForNewTask(const Context& ctx, const std::string& dir, Channel<TaskPackage>& packages);

 private:
  bool Sampled(double rate);
  CmdQueueDeps d_;
  FileSystem& fs_;
};

// Whether a queue file name is a temporary name of a writer.
bool IsTemporaryCommandFileName(std::string_view name);

}  // namespace sv::commands
