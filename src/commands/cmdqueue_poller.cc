#include "commands/cmdqueue_poller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/json_reader.h"
#include "base/log.h"
#include "core/settings.h"

namespace sv::commands {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Reads a regular file named relative to `dirfd`, without following links or blocking.
Result<std::string> ReadCommandFile(int dirfd, const char* name, size_t cap) {
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return MakeAgentError("file_read_error", ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return MakeAgentError("file_read_error", ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return MakeAgentError("file_read_error", "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > cap) {
    return MakeAgentError("file_read_error", "command file too large");
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeAgentError("file_read_error", ErrnoText(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {
      return MakeAgentError("file_read_error", "command file too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool IsTemporaryCommandFileName(std::string_view name) {
  return name.empty() || name.front() == '.' ||
         (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp");
}

CmdQueueSettings CmdQueueSettingsFrom(const SorvelSettings& s) {
  CmdQueueSettings c;
  c.base_dir = s.sorvel_directory;
  c.poll_msec = s.command_queue_poll_msec > 0 ? s.command_queue_poll_msec : 500;
  c.max_concurrent_syncs = s.auditd.max_concurrent_syncs > 0 ? s.auditd.max_concurrent_syncs : 5;
  if (!s.fchange_monitor.json.empty()) {
    if (auto doc = ParseJson(s.fchange_monitor.json); doc.ok()) {
      if (auto r = GetDouble(doc.value(), "sample_rate"); r.ok() && r.value()) {
        c.fchange_sample_rate = *r.value();
      }
    }
  }
  return c;
}

CmdQueuePoller::CmdQueuePoller(CmdQueueDeps deps) : d_(std::move(deps)) {
  if (!d_.uniform) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    d_.uniform = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
}

bool CmdQueuePoller::Sampled(double rate) {
  if (!(rate > 0)) return false;
  if (rate >= 1) return true;
  return d_.uniform() < rate;
}

void CmdQueuePoller::Run(const Context& ctx, Channel<TaskPackage>& packages) {
  while (!ctx.Done()) {
    const CmdQueueSettings s = d_.settings();
    if (!ctx.Sleep(std::chrono::milliseconds(s.poll_msec > 0 ? s.poll_msec : 500))) break;
    std::string dir = s.base_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    ScanForNewTask(ctx, dir + std::string(kCmdQueueDirName), packages);
  }
}

void CmdQueuePoller::ScanForNewTask(const Context& ctx, const std::string& dir,
                                    Channel<TaskPackage>& packages) {
  const ChannelStats q = packages.Stats();
  if (q.capacity == 0 || static_cast<double>(q.length) / static_cast<double>(q.capacity) > 0.75) {
    return;
  }
  const CmdQueueSettings s = d_.settings();
  size_t high_throughput = d_.registry->HighThroughputSyncs();
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) {
    LogTrace("Scanning cmdqueue error - directory doesn't exist", {{"error", ErrnoText(errno)}});
    return;
  }
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    LogTrace("Scanning cmdqueue error - directory doesn't exist", {{"error", ErrnoText(errno)}});
    return;
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { closedir(d); }
  } dir_closer{d};
  const size_t room = (q.capacity - q.length) * 75 / 100;
  std::vector<std::string> names;
  while (names.size() < room) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        LogWarning("Scanning cmdqueue error", {{"error", ErrnoText(errno)}});
        return;
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int64_t last_scan = d_.last_scan_start_time ? d_.last_scan_start_time() : 0;
  for (const std::string& name : names) {
    if (ctx.Done()) return;
    if (IsTemporaryCommandFileName(name)) continue;
    const bool is_auditd = name.starts_with("auditd-");
    const bool is_fchange = name.starts_with("fchange-");
    const bool high = is_auditd || is_fchange;
    if (high) {
      struct stat st {};
      if (last_scan > 0 && fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const int64_t ctime_ms =
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
        if (ctime_ms > 0 && ctime_ms < last_scan) {
          unlinkat(dfd, name.c_str(), 0);
          PostCounter("stale_sync_command_dropped");
          continue;
        }
      }
      if (static_cast<int64_t>(high_throughput) >= s.max_concurrent_syncs) continue;
    }
    Result<std::string> content = ReadCommandFile(dfd, name.c_str(), d_.max_file_bytes);
    if (!content.ok()) {
      const std::string err = content.error().details;
      LogInfo("Scanning cmdqueue - couldn't read cmd file", {{"error", err}});
      PostCounter("cmdqueue_poll_error");
      if (d_.log_monitor) d_.log_monitor("cmdqueue_poll_error", err);
      unlinkat(dfd, name.c_str(), 0);
      return;
    }
    DecodedPackage decoded = DecodeTaskPackage(content.value());
    if (!decoded.status.ok()) {
      PostCounter("tasks_poll_json_failed");
      if (d_.log_monitor) {
        d_.log_monitor("cmdqueue_poll_json",
                       content.value() + ": " + decoded.status.error().details);
      }
    }
    for (TaskObj& cmd : decoded.package.commands) {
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
    unlinkat(dfd, name.c_str(), 0);
    if (high) high_throughput += decoded.package.commands.size();
    if (!decoded.package.commands.empty()) packages.Send(std::move(decoded.package), ctx);
  }
}

}  // namespace sv::commands
