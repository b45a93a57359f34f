/*
 * Walk carries the file system, the result and a running byte count through a recursive walk over
 * directory descriptors. Directory lists entries in sorted order and recurses into
 * sub-directories; every file, readable or not, goes through Add, which enforces the caps.
 * ListCronFiles opens each root and starts its walk at depth 1.
 */
#include "diagnostics/cron_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "os/file_util.h"

namespace sv::diagnostics {
namespace {

constexpr size_t kMaxEntriesPerDirectory = 100000;

// Roots given with a trailing slash, such as "/var/spool/cron/", get no doubled slash.
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Walk {
  FileSystem& fs;
  CronFiles out;
  size_t bytes = 0;

  void Add(std::string path, std::string contents) {
    // Once a cap is hit, files only raise left_out. The byte check uses this file's size, so a
    // smaller later file can still fit after a larger one was left out.
    if (out.files.size() >= kCronMaxFiles || bytes + contents.size() > kCronMaxTotalBytes) {
      ++out.left_out;
      return;
    }
    bytes += contents.size();
    out.files.push_back(CronFile{std::move(path), std::move(contents)});
  }

  void Directory(int dirfd, const std::string& path, int depth) {
    auto names = fs.ReadDirectory(dirfd, kMaxEntriesPerDirectory);
    if (!names.ok()) return;
    // Sorting makes the listing, and which files fall beyond the caps, the same from run to run.
    std::sort(names.value().begin(), names.value().end());
    for (const std::string& name : names.value()) {
      const std::string child = Join(path, name);
      // AT_SYMLINK_NOFOLLOW stats a link itself, so a link to a directory is not a directory here
      // and goes to the file branch below.
      auto st = fs.FstatAt(dirfd, name, AT_SYMLINK_NOFOLLOW);
      if (!st.ok()) {
        Add(child, "failed to read file:" + st.error().Message());
        continue;
      }
      if (S_ISDIR(st.value().st_mode)) {
        // Roots are depth 1, so a sub-directory found at depth 10 is not entered; skipped
        // directories are not counted in left_out.
        if (depth >= kCronMaxDepth) continue;
        auto fd = fs.OpenAt(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd.ok()) Directory(fd.value().get(), child, depth + 1);
        continue;
      }
      auto data = ReadWholeFileAt(fs, dirfd, name, kCronMaxFileBytes);
      if (data.ok()) {
        Add(child, std::move(data).value());
      } else {
        Add(child, "failed to read file:" + data.error().Message());
      }
    }
  }
};

}  // namespace

const std::vector<std::string>& DefaultCronDirectories() {
  // Allocated once and never freed, so the reference stays valid even during static destruction at
  // exit.
  static const auto* dirs =
      new std::vector<std::string>{"/etc/cron.d",      "/etc/cron.hourly",  "/etc/cron.daily",
                                   "/etc/cron.weekly", "/etc/cron.monthly", "/var/spool/cron/"};
  return *dirs;
}

CronFiles ListCronFiles(FileSystem& fs, const std::vector<std::string>& roots) {
  Walk walk{fs, {}, 0};
  for (const std::string& root : roots) {
    auto fd = fs.OpenAt(AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!fd.ok()) continue;
    walk.Directory(fd.value().get(), root, 1);
  }
  return std::move(walk.out);
}

}  // namespace sv::diagnostics
