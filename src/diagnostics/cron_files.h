// The report's `cronfiles`: every file under the cron directories with its contents, descending
// into sub-directories up to depth 10. The walk is anchored on directory descriptors and never
// follows links; a link or an unreadable file is listed with the contents "failed to read file:"
// and the error text. The walk is bounded in files and bytes (a spool with thousands of user
// crontabs costs at most the caps; what is left out is counted).
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace sv::diagnostics {

inline constexpr int kCronMaxDepth = 10;
inline constexpr size_t kCronMaxFiles = 2000;
inline constexpr size_t kCronMaxFileBytes = 256 * 1024;
inline constexpr size_t kCronMaxTotalBytes = 2 * 1024 * 1024;

// "/etc/cron.d", "/etc/cron.hourly", "/etc/cron.daily", "/etc/cron.weekly", "/etc/cron.monthly",
// "/var/spool/cron/".
const std::vector<std::string>& DefaultCronDirectories();

struct CronFile {
  std::string path;
  std::string contents;
};

struct CronFiles {
  std::vector<CronFile> files;
  size_t left_out = 0;  // files beyond the caps
};

// A root that does not exist is skipped.
CronFiles ListCronFiles(FileSystem& fs, const std::vector<std::string>& roots);

}  // namespace sv::diagnostics
