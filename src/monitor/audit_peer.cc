/*
 * Finds the uid behind the other end of a TCP connection. Both socket ends are turned into the
 * address-and-port form of the kernel's TCP tables, and the tables are searched for the peer's own
 * row. RequireRootTcpPeer builds the root-only check on that lookup.
 */
#include "monitor/audit_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "monitor/tcp_monitor_table.h"
#include "os/socket.h"

namespace sv::monitor {
namespace {

// Only IPv4 and IPv6 ends can be matched against the tables. Any other family, or a failed
// inet_ntop, gives no address, and the caller reports "not an IP socket".
std::optional<ProcAddress> ToProcAddress(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) return std::nullopt;
  } else if (a.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf))) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return ProcAddress{buf, a.port()};
}

}  // namespace

Result<int64_t> TcpPeerOwnerUid(int fd, const std::string& proc_root) {
  auto local = LocalAddress(fd);
  auto peer = PeerAddress(fd);
  if (!local.ok() || !peer.ok()) {
    return NewAgentError("peer_lookup_failed",
                         (local.ok() ? peer.error() : local.error()).Message());
  }
  auto mine = ToProcAddress(local.value());
  auto theirs = ToProcAddress(peer.value());
  if (!mine || !theirs) return NewAgentError("peer_lookup_failed", "not an IP socket");
  std::optional<int64_t> uid;
  bool any_table = false;
  // The IPv6 table is searched only when the IPv4 table had no match. An unreadable table is
  // skipped, and any_table tells "nothing readable" apart from "peer absent".
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto read = ForEachTCPConnection(proc_root + table, [&](const TCPConnection& c) {
      // The first matching row wins, and later rows in the same table are ignored.
      if (!uid && c.local == *theirs && c.remote == *mine) uid = c.uid;
    });
    if (read.ok()) any_table = true;
    if (uid) return *uid;
  }
  if (!any_table) return NewAgentError("peer_lookup_failed", "no TCP table could be read");
  return NewAgentError("peer_not_found", "the peer's socket is not in the TCP tables");
}

Status RequireRootTcpPeer(int fd) {
  auto uid = TcpPeerOwnerUid(fd);
  if (!uid.ok()) return uid.error();
  if (uid.value() != 0) {
    return NewAgentError("peer_not_root",
                         "peer socket owned by uid " + std::to_string(uid.value()));
  }
  return Status::Ok();
}

}  // namespace sv::monitor
