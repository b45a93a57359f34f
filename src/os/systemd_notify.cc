/*
 * Sends notify states as single datagrams over a fresh Unix socket for each call, and formats the
 * reload state with a monotonic timestamp. Notify checks the stored name on every call, so an
 * unusable name fails each time rather than at construction.
 */
#include "os/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/unique_fd.h"

namespace sv {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return SystemdNotifier(name ? name : "");
}

Status SystemdNotifier::Notify(std::string_view state) const {
  if (socket_.empty()) return Status::Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path must leave room in sun_path for its terminating NUL and an abstract name need not; a
  // bare "/" or "@" fails the two-byte minimum.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() < 2 ||
      socket_.size() > sizeof(addr.sun_path) - (socket_[0] == '/' ? 1 : 0)) {
    return NewAgentError("notify_socket_invalid", "unusable NOTIFY_SOCKET: " + socket_);
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + socket_.size();
  // The '@' becomes a NUL and len counts only the name bytes, so no trailing NUL becomes part of
  // an abstract name.
  if (socket_[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;  // the path's terminating NUL
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return NewAgentError("notify_failed", std::strerror(errno));
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) return NewAgentError("notify_failed", std::strerror(errno));
  if (static_cast<size_t>(n) != state.size()) {
    return NewAgentError("notify_failed", "short datagram");
  }
  return Status::Ok();
}

std::string ReloadingState() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 12 s and 345678901 ns give 12*1000000 + 345678 = 12345678 microseconds.
  uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace sv
