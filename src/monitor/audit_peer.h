// Who owns the other end of a loopback TCP connection. SO_PEERCRED answers only for unix
// sockets, so the owner is read from the kernel's TCP tables instead: the row whose local end is
// this socket's peer and whose remote end is this socket is the peer's socket, and its uid
// column is the uid that created that socket (for an accepted socket: the listener's). The
// peer must be in the same network namespace, which a loopback peer always is.
//
// Thread safety: stateless; safe from any thread. Blocking: reads the tables (no locks held).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace sv::monitor {

// The uid owning the peer's end of the connected TCP socket `fd`, from "<proc_root>/proc/net/
// tcp" and "tcp6". Errors: "peer_lookup_failed" (the socket's ends or the tables cannot be
// read), "peer_not_found" (no row, e.g. the peer already closed).
Result<int64_t> TcpPeerOwnerUid(int fd, const std::string& proc_root = "");

// Decides whether a connected peer may talk to us; an error refuses it.
using PeerCheck = std::function<Status(int fd)>;

// Accepts only peers whose socket belongs to root ("peer_not_root" otherwise).
Status RequireRootTcpPeer(int fd);

}  // namespace sv::monitor
