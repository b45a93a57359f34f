// The small file routines the agent needs for its own files, each written once on the
// FileSystem seam with one contract:
//   ReadWholeFile          - a whole file up to a cap, never following a final link;
//   ReplaceFileAtomically  - write a temporary file, sync it, rename it over the target and sync
//                            the directory, so a crash or power cut leaves the old file or the
//                            whole new one, never an empty or half-written file;
//   MakeDirectoryPath      - mkdir -p.
// They are for files in the agent's own directories (which an administrator may reach through a
// link); files that hosted users control go through the no-follow, identity-checked access of
// the file layer instead.
//
// Thread safety: stateless; safe from any thread. Two writers of the same path each write their
// own temporary file, and the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "os/file_system.h"
#include "os/sys_error.h"

namespace sv {

// Reads the file at `path`. Fails with EFBIG when it holds more than `max_bytes`, ELOOP when the
// final component is a symbolic link, and EINVAL ("not a regular file") for anything but a
// regular file (a FIFO cannot block the read: it is opened non-blocking and refused).
SysResult<std::string> ReadWholeFile(FileSystem& fs, const std::string& path, size_t max_bytes);
// The same for `name` relative to the open directory `dirfd`.
SysResult<std::string> ReadWholeFileAt(FileSystem& fs, int dirfd, const std::string& name,
                                       size_t max_bytes);

// Replaces the file at `path` with `content`, readable with `mode` (the umask does not apply).
// On any failure before the rename the old file is untouched and the temporary file removed. A
// failure to sync the directory after the rename is returned too (the new content is in place
// but may not survive a power cut).
SysResult<bool> ReplaceFileAtomically(FileSystem& fs, const std::string& path,
                                      std::string_view content, mode_t mode);

// Makes `path` and every missing parent with `mode` (before the umask). Existing components may
// be links to directories. Fails with ENOTDIR when `path` exists and is not a directory.
SysResult<bool> MakeDirectoryPath(FileSystem& fs, const std::string& path, mode_t mode);

// The directory part and the last component of a path ("/a/b" -> "/a", "b"; "b" -> ".", "b").
std::pair<std::string, std::string> SplitDirectory(std::string_view path);

}  // namespace sv
