// The socket inodes a process holds: the targets "socket:[N]" of the links under /proc/PID/fd.
// Matching them against the inode column of /proc/PID/net/tcp{,6} tells which rows of the
// network namespace's tables belong to that process.
//
// Blocking: reads /proc. Thread safety: stateless.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "os/sys_error.h"

namespace sv {

// N of a link target "socket:[N]"; nullopt for anything else (files, pipes, anon inodes).
std::optional<uint64_t> ParseSocketLinkInode(std::string_view link_target);

// The socket inodes of process `pid`, read from "<proc_root>/<pid>/fd" (at most `max_fds`
// descriptors are looked at). Errors: op "open" when the directory cannot be opened (process
// gone, or no permission to look).
SysResult<std::unordered_set<uint64_t>> ProcessSocketInodes(const std::string& proc_root, pid_t pid,
                                                            size_t max_fds = 1 << 20);

}  // namespace sv
