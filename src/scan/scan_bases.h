// Scan-base membership and expansion: whether a directory lies inside a configured scan base
// (its path pieces and its user and directory exclusions), and the concrete directories a scan
// base pattern expands to. Shared by the scan command and by remediation's eligibility checks.
//
// Paths are cleaned lexically ("//", "." and ".." resolved without touching the file system)
// before any test, so "/home/u/../../etc/" is judged as "/etc/".
//
// Thread safety: pure functions over immutable scan bases; expansion lists directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace sv::scan {

// The lexically cleaned form of an absolute path: no empty, "." or ".." segments, no trailing
// "/" (except for "/" itself). A relative path is taken from "/".
std::string CleanPath(std::string_view path);
// CleanPath, keeping one trailing "/" when the input had one.
std::string CleanDirPath(std::string_view path);

// The scan base containing `dir`, or null. `dir` is a directory path (trailing "/" optional).
const SorvelConfig* DirInScanBase(const SorvelConfig& base, std::string_view dir);
// The first of `bases` containing `dir`, or null.
const SorvelConfig* FindScanBase(const std::vector<SorvelConfig>& bases, std::string_view dir);

struct ScanBaseDirectory {
  std::string directory;  // ends with "/"
  int64_t base_depth = 0;
};

// The directories `pattern` (a scan base path) expands to below `prefix`. Pattern pieces
// beginning with "(" match directory names anywhere in them; links are followed only with
// `follow_links`. Directories that cannot be listed add nothing.
std::vector<ScanBaseDirectory> GetAllValidDirs(std::string_view prefix, std::string_view pattern,
                                               bool follow_links);

}  // namespace sv::scan
