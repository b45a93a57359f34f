// EvaluateFileFlags: the content-flag patterns (settings key `regex`, compiled into the file
// tests) matched against the first 10,000 bytes of a file, for the `flags` of a reported record.
//
// The file is one a hosted user controls: it is opened without following links and without
// blocking, must be a regular file and, when the scan admitted it, the same device and inode.
// One read fills the buffer (the rest stays zero, and the patterns see all of it); the kernel is
// then told that the file's pages are not needed.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/fs.h"

namespace sv::scan {

inline constexpr size_t kFileFlagsReadSize = 10000;

using FileFlagTests = std::map<std::string, std::shared_ptr<const RE2>>;

// Flag name to whether its pattern matches; empty without tests. Errors: the open's
// (file_is_symlink, file_not_regular, file_race_detected, ...), "file_read_error" for a failed
// read or an empty file.
Result<std::map<std::string, bool>> EvaluateFileFlags(std::string_view path,
                                                      const FileFlagTests& tests,
                                                      std::optional<FileIdentity> admitted);

}  // namespace sv::scan
