// Thin, errno-preserving wrappers over the socket calls of the agent's local servers: UDP on an
// IP address, stream sockets in the abstract unix namespace, epoll and an eventfd to wake an
// event loop. Every descriptor is close-on-exec; sockets that serve an event loop are made
// non-blocking where the name says so. EINTR is retried. Policy (what to accept, caps, time-outs)
// lives with the callers.
//
// Unix socket names follow the service manager's convention: a leading "@" selects the abstract
// namespace (the "@" becomes the leading NUL byte), anything else is a file system path.
//
// Thread safety: stateless; safe from any thread. An Epoll may be waited on by one thread while
// others add or remove descriptors.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "os/sys_error.h"
#include "os/unique_fd.h"

namespace sv {

// An IPv4 or IPv6 socket address.
struct IpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  uint16_t port() const;
  // "127.0.0.1:1721" or "[::1]:1721".
  std::string ToString() const;
  // 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
  bool IsLoopback() const;
};

// Resolves "host:port" (IPv6 hosts in brackets) with numeric hosts or names; the first answer.
// Errors: op "resolve".
SysResult<IpAddress> ResolveUdpAddress(std::string_view host_port);
// A numeric host and a port (tests, clients).
SysResult<IpAddress> MakeIpAddress(std::string_view numeric_host, uint16_t port);

// A non-blocking UDP socket bound to `addr` (SO_REUSEADDR).
SysResult<UniqueFd> BindUdpNonBlocking(const IpAddress& addr);
// A blocking UDP socket bound to `addr`, for clients that want a fixed source.
SysResult<UniqueFd> BindUdp(const IpAddress& addr);
// The address a socket is bound to (tests bind port 0 and ask).
SysResult<IpAddress> LocalAddress(int fd);

// A non-blocking TCP listener bound to `addr` (SO_REUSEADDR; port 0 binds an ephemeral port).
SysResult<UniqueFd> ListenTcpNonBlocking(const IpAddress& addr, int backlog);
// A TCP connection to `addr` that gives up after `timeout_ms`; the descriptor is blocking.
// Errors: op "connect" (a time-out has `timeout` set).
SysResult<UniqueFd> ConnectTcp(const IpAddress& addr, int timeout_ms);
// The address of the other end of a connected socket.
SysResult<IpAddress> PeerAddress(int fd);

// A non-blocking stream listener on the unix socket `name` ("@name" abstract).
SysResult<UniqueFd> ListenUnixStreamNonBlocking(std::string_view name, int backlog);
// A blocking stream connection to the unix socket `name`.
SysResult<UniqueFd> ConnectUnixStream(std::string_view name);
// accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC. EAGAIN when nothing is pending.
SysResult<UniqueFd> AcceptNonBlocking(int listen_fd);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// SO_PEERCRED of a connected unix socket.
SysResult<PeerCredentials> GetPeerCredentials(int fd);

// read(2) / write(2) with MSG_NOSIGNAL semantics for sockets (send). 0 from ReadSome is the end of
// the stream; EAGAIN is returned as an error for non-blocking descriptors.
SysResult<size_t> ReadSome(int fd, std::span<char> buf);
SysResult<size_t> SendSome(int fd, std::string_view data);

struct Datagram {
  size_t length = 0;       // bytes stored in the buffer
  size_t wire_length = 0;  // the datagram's length, larger than `length` when it was cut
  IpAddress from;
};
// One datagram into `buf` (cut to its size; MSG_TRUNC tells the full length).
SysResult<Datagram> ReceiveDatagram(int fd, std::span<char> buf);
SysResult<size_t> SendDatagram(int fd, std::string_view data, const IpAddress& to);

// Sets SO_RCVTIMEO and SO_SNDTIMEO (clients that must not hang).
SysResult<bool> SetSocketTimeouts(int fd, int64_t millis);

// An eventfd (non-blocking) that wakes an epoll wait from another thread.
SysResult<UniqueFd> MakeEventFd();
void SignalEventFd(int fd);
void DrainEventFd(int fd);

class Epoll {
 public:
  static SysResult<Epoll> Create();
  // `events` is EPOLLIN/EPOLLOUT/...; `tag` comes back with each event.
  SysResult<bool> Add(int fd, uint32_t events, uint64_t tag);
  SysResult<bool> Modify(int fd, uint32_t events, uint64_t tag);
  SysResult<bool> Remove(int fd);
  // Waits up to `timeout_ms` (-1: forever); the number of events stored (0 on time-out or EINTR).
  SysResult<size_t> Wait(std::span<epoll_event> events, int timeout_ms);

 private:
  explicit Epoll(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace sv
