/*
 * Drives the command-queue poller. Run sleeps for poll_msec, rereads the settings, and scans
 * "<base>/cmdqueue". A scan lists a bounded number of entries, filters out temporary, stale and
 * over-limit high-throughput files, then reads and decodes each remaining file. High-throughput
 * commands are tagged with sync settings and may be sampled; each file is then deleted and its
 * package sent. CmdQueueSettingsFrom builds the poller's settings from the stored record.
 */
#include "commands/cmdqueue_poller.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/json_reader.h"
#include "base/log.h"
#include "core/settings.h"
#include "os/file_util.h"

namespace sv::commands {
namespace {

// Errors that belong to the file itself: reading it again cannot succeed, so it is removed.
// Anything else (EIO, no memory, no descriptors, ...) may pass, and the file stays for a later
// round so that no command is lost to a passing fault.
bool IsPermanentReadError(int err) {
  return err == ELOOP || err == EINVAL || err == EFBIG || err == EISDIR || err == ENXIO ||
         err == ENOENT;
}

}  // namespace

// Short names are covered: "fchange-2.tmp" and ".x" count as temporary, while "tmp" has no dot and
// passes as a real command file.
bool IsTemporaryCommandFileName(std::string_view name) {
  return name.empty() || name.front() == '.' ||
         (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp");
}

CmdQueueSettings CmdQueueSettingsFrom(const SorvelSettings& s) {
  CmdQueueSettings c;
  c.base_dir = s.sorvel_directory;
  // Zero or negative stored values fall back to 500 ms and 5 syncs.
  c.poll_msec = s.command_queue_poll_msec > 0 ? s.command_queue_poll_msec : 500;
  c.max_concurrent_syncs = s.auditd.max_concurrent_syncs > 0 ? s.auditd.max_concurrent_syncs : 5;
  // Yields 0 when the group is empty, is not JSON, lacks sample_rate, or holds a non-number; the
  // test shows "high" giving 0.
  auto sample_rate = [](const std::string& group) -> double {
    if (group.empty()) return 0;
    auto doc = ParseJson(group);
    if (!doc.ok()) return 0;
    auto r = GetDouble(doc.value(), "sample_rate");
    return r.ok() && r.value() ? *r.value() : 0;
  };
  c.fchange_sample_rate = sample_rate(s.fchange_monitor.json);
  c.auditd_sample_rate = sample_rate(s.auditd.received);
  return c;
}

// fs_ is bound from d_ after the move, which relies on d_ being declared before fs_; deps.fs must
// be set.
CmdQueuePoller::CmdQueuePoller(CmdQueueDeps deps) : d_(std::move(deps)), fs_(*d_.fs) {
  if (!d_.uniform) {
    // The generator sits behind a shared_ptr, so copies of the lambda draw from one sequence.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    d_.uniform = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
}

bool CmdQueuePoller::Sampled(double rate) {
  // The negated test also rejects NaN. Rates of 1 or more always sample; otherwise a draw of 0.5
  // samples 0.6 but not 0.4.
  if (!(rate > 0)) return false;
  if (rate >= 1) return true;
  return d_.uniform() < rate;
}

void CmdQueuePoller::Run(const Context& ctx, Channel<TaskPackage>& packages) {
  while (!ctx.Done()) {
    const CmdQueueSettings s = d_.settings();
    // Sleeping comes first, so the first scan runs one interval after start; Sleep returns false
    // once ctx ends, which stops the loop.
    if (!ctx.Sleep(std::chrono::milliseconds(s.poll_msec > 0 ? s.poll_msec : 500))) break;
    std::string dir = s.base_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    ScanForNewTask(ctx, dir + std::string(kCmdQueueDirName), packages);
  }
}

void CmdQueuePoller::ScanForNewTask(const Context& ctx, const std::string& dir,
                                    Channel<TaskPackage>& packages) {
  const ChannelStats q = packages.Stats();
  // For example, with a capacity of 100 and 76 queued, the fill is 0.76 and the round is skipped.
  // A zero capacity also skips the round, which avoids dividing by zero.
  if (q.capacity == 0 || static_cast<double>(q.length) / static_cast<double>(q.capacity) > 0.75) {
    return;
  }
  const CmdQueueSettings s = d_.settings();
  // The count of running high-throughput syncs; it is raised locally as files are taken, so later
  // files in the same round see the limit.
  size_t high_throughput = d_.registry->HighThroughputSyncs();
  auto dir_fd = fs_.OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir_fd.ok()) {
    LogTrace("Scanning cmdqueue error - directory doesn't exist",
             {{"error", dir_fd.error().Message()}});
    return;
  }
  const int dfd = dir_fd.value().get();
  // Reads at most 75 % of the free slots: a capacity of 100 with 20 queued allows 60 entries.
  const size_t room = (q.capacity - q.length) * 75 / 100;
  auto listed = fs_.ReadDirectory(dfd, room);
  if (!listed.ok()) {
    LogWarning("Scanning cmdqueue error", {{"error", listed.error().Message()}});
    return;
  }
  const std::vector<std::string>& names = listed.value();
  const int64_t last_scan = d_.last_scan_start_time ? d_.last_scan_start_time() : 0;
  for (const std::string& name : names) {
    if (ctx.Done()) return;
    if (IsTemporaryCommandFileName(name)) continue;
    const bool is_auditd = name.starts_with("auditd-");
    const bool is_fchange = name.starts_with("fchange-");
    const bool high = is_auditd || is_fchange;
    if (high) {
      auto st = last_scan > 0 ? fs_.FstatAt(dfd, name, AT_SYMLINK_NOFOLLOW)
                              : SysResult<struct stat>(SysError{});
      if (st.ok()) {
        const int64_t ctime_ms = static_cast<int64_t>(st.value().st_ctim.tv_sec) * 1000 +
                                 st.value().st_ctim.tv_nsec / 1000000;
        // A ctime of 0 is treated as unknown. Any earlier ctime means the file predates the scan
        // start, so it is dropped without being read.
        if (ctime_ms > 0 && ctime_ms < last_scan) {
          (void)fs_.UnlinkAt(dfd, name, 0);
          PostCounter("stale_sync_command_dropped");
          continue;
        }
      }
      // At the limit the file stays in place and is picked up in a later round.
      if (static_cast<int64_t>(high_throughput) >= s.max_concurrent_syncs) continue;
    }
    auto content = ReadWholeFileAt(fs_, dfd, name, d_.max_file_bytes);
    if (!content.ok()) {
      const std::string err =
          content.error().err == EFBIG ? "command file too large" : content.error().Message();
      LogInfo("Scanning cmdqueue - couldn't read cmd file", {{"error", err}});
      PostCounter("cmdqueue_poll_error");
      if (d_.log_monitor) d_.log_monitor("cmdqueue_poll_error", err);
      if (IsPermanentReadError(content.error().err)) (void)fs_.UnlinkAt(dfd, name, 0);
      // Ends the whole round, leaving the remaining files for the next one.
      return;
    }
    DecodedPackage decoded = DecodeTaskPackage(content.value());
    // A failed decode is counted and reported, but any commands decoded before the failure still
    // go on.
    if (!decoded.status.ok()) {
      PostCounter("tasks_poll_json_failed");
      if (d_.log_monitor) {
        d_.log_monitor("cmdqueue_poll_json",
                       content.value() + ": " + decoded.status.error().details);
      }
    }
    for (TaskObj& cmd : decoded.package.commands) {
      // Commands from plain files keep their settings untouched.
      if (!high) continue;
      if (!cmd.settings || !cmd.settings->is_object()) cmd.settings = nlohmann::json::object();
      nlohmann::json& st = *cmd.settings;
      st["delta_only"] = true;
      st["high_throughput"] = true;
      st["collate_for_enrichment"] = true;
      st["discard_missing"] = true;
      st["fadv_dont_need_enabled"] = false;
      if (Sampled(is_auditd ? s.auditd_sample_rate : s.fchange_sample_rate)) {
        st["sampled"] = true;
        st["publish_result"] = true;
        st["discard_missing"] = false;
      }
    }
    (void)fs_.UnlinkAt(dfd, name, 0);
    // Counts commands rather than files, so a file holding several syncs uses up the limit
    // accordingly.
    if (high) high_throughput += decoded.package.commands.size();
    if (!decoded.package.commands.empty()) packages.Send(std::move(decoded.package), ctx);
  }
}

}  // namespace sv::commands
