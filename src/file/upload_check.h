// The upload-validity test: only regular files and directories within the size limit pass.
// A refused file gets bad_file with details "size=%d; mode=%d; sizelimit=%d", the mode being the
// portable mode word the cloud decodes (permission bits low, type and special bits high).
//
// Thread safety: stateless.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "os/io_error.h"

namespace sv {

// The portable mode word of a stat: permission bits | directory 1<<31 | symlink 1<<27 |
// device 1<<26 | named pipe 1<<25 | socket 1<<24 | set-uid 1<<23 | set-gid 1<<22 |
// character device 1<<21 (with device) | sticky 1<<20 | unknown kind 1<<19.
uint32_t ModeWord(const struct stat& st);

// Without `st`, stats `path` following links (a failure is classified, fallback
// file_read_error). Returns none when the file may be read.
std::optional<IOError> isValidUpload(std::string_view path, const struct stat* st,
                                     int64_t size_limit);

}  // namespace sv
