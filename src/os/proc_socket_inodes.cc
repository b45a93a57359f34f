/*
 * Collects the inode numbers of a process's sockets. It lists the process's fd directory, reads
 * each link and keeps the targets that ParseSocketLinkInode accepts.
 */
#include "os/proc_socket_inodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

namespace sv {

std::optional<uint64_t> ParseSocketLinkInode(std::string_view link_target) {
  constexpr std::string_view kPrefix = "socket:[";
  // The size check rejects "socket:[]" (9 characters) and anything shorter, so at least one
  // character must sit between the brackets.
  if (link_target.size() <= kPrefix.size() + 1 || !link_target.starts_with(kPrefix) ||
      link_target.back() != ']') {
    return std::nullopt;
  }
  const std::string_view digits =
      link_target.substr(kPrefix.size(), link_target.size() - kPrefix.size() - 1);
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  // Non-digits, partial parses and values beyond the range of uint64_t all give nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

SysResult<std::unordered_set<uint64_t>> ProcessSocketInodes(const std::string& proc_root, pid_t pid,
                                                            size_t max_fds) {
  const std::string dir_path = proc_root + "/" + std::to_string(pid) + "/fd";
  const int dir_fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return LastSysError("open", dir_path);
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    SysError err = LastSysError("open", dir_path);
    ::close(dir_fd);
    return err;
  }
  std::unordered_set<uint64_t> inodes;
  size_t seen = 0;
  char target[64];
  // seen counts every non-dot entry, including those whose readlinkat fails, so at most max_fds
  // entries are examined.
  while (seen < max_fds) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    ++seen;
    // A descriptor closed since the listing fails here and is simply not counted.
    const ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof(target));
    // A target that fills the 64-byte buffer may have been cut short, so it is skipped; a socket
    // target is at most 29 characters.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) continue;
    if (auto inode = ParseSocketLinkInode(std::string_view(target, static_cast<size_t>(n)))) {
      inodes.insert(*inode);
    }
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace sv
