/*
 * Deletes quarantined copies that have outlived the retention period, once a day. Run passes each
 * scan base to CleanupForConfig, which chooses the per-user quarantine directories when a user
 * path is configured and the global directory otherwise. cleanupQuarantineDirectory walks each
 * directory from a descriptor opened without following links and unlinks regular files whose
 * quarantine-time attribute is older than kQuarantineRetentionHours. The context is checked
 * between bases, directories and entries, so cancelling it cuts the pass short.
 */
#include "remediation/quarantine_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "file/xattr_metadata.h"
#include "os/dir_walk.h"
#include "os/fs.h"
#include "os/xattr.h"
#include "remediation/quarantine.h"
#include "scan/scan_bases.h"

namespace sv::remediation {

namespace {
constexpr char kTask[] = "quarantine_cleanup";

// The quarantine time of an open file, or none when the attribute is missing or malformed.
std::optional<int64_t> QuarantineTimeOf(int fd) {
  std::array<char, 16> buf{};
  // The attribute must be exactly 8 bytes, read little-endian: bytes 10 0E 00 00 00 00 00 00 (hex)
  // give 3600; any other length counts as no attribute.
  auto n = FGetXattr(fd, file::kXattrQuarantineTime, std::span<char>(buf));
  if (!n.ok() || n.value() != 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  return static_cast<int64_t>(v);
}
}  // namespace

// getpwent_r is the reentrant form; any nonzero return, including a record too large for the
// 4096-byte buffer, ends the list at that point.
std::vector<std::string> SystemUserNames() {
  std::vector<std::string> out;
  std::array<char, 4096> buf;
  struct passwd pw;
  struct passwd* res = nullptr;
  ::setpwent();
  while (::getpwent_r(&pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    out.emplace_back(pw.pw_name);
  }
  ::endpwent();
  return out;
}

void QuarantineCleanup::Run(const Context& ctx, const std::vector<SorvelConfig>& bases) const {
  LogInfo("Quarantine Cleanup Starting");
  PostCounter("quarantine_cleanup_start");
  for (const SorvelConfig& base : bases) {
    if (ctx.Done()) break;
    CleanupForConfig(ctx, base);
  }
  PostCounter("quarantine_cleanup_finish");
}

void QuarantineCleanup::CleanupForConfig(const Context& ctx, const SorvelConfig& base) const {
  // A configured user path takes precedence; the global directory is cleaned only when no user
  // path is set.
  if (!base.quarantine.user_path.empty()) {
    for (const std::string& dir : getUserQuarantineDirectories(base)) {
      if (ctx.Done()) return;
      cleanupQuarantineDirectory(ctx, dir);
    }
  } else if (!base.quarantine.global_path.empty()) {
    cleanupQuarantineDirectory(ctx, base.quarantine.global_path);
  }
}

std::vector<std::string> QuarantineCleanup::getUserQuarantineDirectories(
    const SorvelConfig& base) const {
  const SorvelConfigQuarantine& q = base.quarantine;
  std::vector<std::string> out;
  if (!q.user_prefix.empty()) {
    // Never the prefix itself: it holds every user's own files.
    for (const std::string& user : users_()) {
      // Names that are empty, contain a slash, or are "." or ".." could point outside the prefix,
      // so they are skipped.
      if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..") {
        continue;
      }
      struct stat st;
      // For example, prefix "/home/", user "alice" and postfix "/q" give "/home/alice/q".
      const std::string dir = scan::CleanPath(q.user_prefix + user + q.user_postfix);
      if (scan::CleanPath(q.user_prefix) == dir) continue;
      // lstat does not follow a final link, so only an existing real directory is kept.
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(dir);
    }
    return out;
  }
  if (base.path.empty()) {
    LogWarning("Quarantine cleanup rejected misconfigured user base");
    return out;
  }
  if (q.user_postfix.empty() || scan::CleanPath(q.user_postfix) == "/") {
    // Without a postfix the "quarantine directory" would be the user's whole home.
    LogWarning("Quarantine cleanup rejected misconfigured user base");
    return out;
  }
  // At depth 0 each same-device subdirectory of the base gets the postfix appended, and kSkip
  // stops descent. At depth 1 the base directory itself is treated as one user's home.
  for (const auto& d : scan::GetAllValidDirs("/", base.path, false)) {
    if (d.base_depth == 0) {
      auto fd = OpenDirNoFollow(scan::CleanPath(d.directory));
      if (!fd.ok()) continue;
      (void)WalkDirectoryAt(
          fd.value().get(), d.directory, {.visit = [&](const WalkEntry& e) {
            if (e.type == DT_DIR && !e.other_device) {
              out.push_back(scan::CleanPath(std::string(e.path) + "/" + q.user_postfix));
            }
            return WalkAction::kSkip;
          }});
    } else if (d.base_depth == 1) {
      out.push_back(scan::CleanPath(d.directory + q.user_postfix));
    }
  }
  return out;
}

void QuarantineCleanup::cleanupQuarantineDirectory(const Context& ctx,
                                                   const std::string& directory) const {
  auto root = OpenDirNoFollow(scan::CleanPath(directory));
  if (!root.ok()) {
    PostCounter("quarantine_cleanup_walk_error");
    LogWarning("Unable to open quarantine directory for quarantine cleanup.",
               {{"task", kTask}, {"error", root.error().details}, {"directory", directory}});
    return;
  }
  // Taken once per directory, so every file in one walk is aged against the same time.
  const auto now = clock_.WallNow();
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e) {
    if (ctx.Done()) return WalkAction::kStop;
    if (e.type == DT_DIR) {
      if (e.other_device) return WalkAction::kSkip;
      // depth 1 is a direct child: its relative path has depth - 1 slashes.
      if (e.depth - 1 > kCleanupMaxDirDepth) {
        PostCounter("quarantine_cleanup_depth_exceeded");
        LogWarning("Quarantine cleanup reached maximum depth", {{"task", kTask}, {"path", e.path}});
        return WalkAction::kSkip;
      }
      return WalkAction::kContinue;
    }
    if (e.type != DT_REG) return WalkAction::kContinue;
    const std::string name(e.name);
    // O_NOFOLLOW and O_NONBLOCK keep an entry that was swapped for a link or FIFO after listing
    // from being followed or from blocking the open.
    auto fd = OpenAt(e.parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd.ok()) {
      PostCounter("quarantine_cleanup_walk_error");
      LogInfo("Error walking quarantine directory",
              {{"task", kTask}, {"error", fd.error().Message()}, {"path", e.path}});
      return WalkAction::kContinue;
    }
    auto st = Fstat(fd.value().get());
    // The inode must match the listed entry; a file replaced in between is left alone.
    if (!st.ok() || !S_ISREG(st.value().st_mode) || st.value().st_ino != e.ino) {
      return WalkAction::kContinue;
    }
    std::optional<int64_t> qtime = QuarantineTimeOf(fd.value().get());
    // Only the agent's own quarantined copies carry the attribute.
    if (!qtime.has_value()) return WalkAction::kContinue;
    // A file stamped 90000 seconds before now is 25 hours old; a timestamp in the future gives a
    // negative age and the file is kept.
    const double age_hours = static_cast<double>(now_s - *qtime) / 3600.0;
    if (age_hours <= kQuarantineRetentionHours) return WalkAction::kContinue;
    LogInfo("Removing file from quarantine (cleanup)", {{"task", kTask}, {"path", e.path}});
    // The unlink is relative to the walked parent descriptor; a failure is counted and the walk
    // continues.
    if (auto rm = UnlinkAt(e.parent_fd, name.c_str(), 0); !rm.ok()) {
      PostCounter("quarantine_cleanup_remove_error");
      LogWarning("Unable to delete file for quarantine cleanup.",
                 {{"task", kTask}, {"error", rm.error().Message()}, {"path", e.path}});
    }
    return WalkAction::kContinue;
  };
  auto r = WalkDirectoryAt(root.value().get(), directory, cb);
  if (!r.ok()) {
    PostCounter("quarantine_cleanup_walk_error");
    LogWarning("Unable to open quarantine directory for quarantine cleanup.",
               {{"task", kTask}, {"error", r.error().Message()}, {"directory", directory}});
  }
}

void QuarantineCleanup::RunDaily(const Context& ctx,
                                 const std::function<std::vector<SorvelConfig>()>& bases) const {
  // The first pass waits a full day. The bases are fetched again on each pass, so configuration
  // changes take effect, and the loop ends once Sleep returns false.
  while (ctx.Sleep(std::chrono::hours(24))) {
    Run(ctx, bases());
  }
}

}  // namespace sv::remediation
