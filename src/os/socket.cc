/*
 * Wraps the socket, address, eventfd and epoll calls used by the agent's servers and clients,
 * turning failures into SysError values. Each error carries an operation name and, where known,
 * the address or name. Addresses travel as IpAddress, a sockaddr_storage plus its length.
 * ResolveUdpAddress, MakeIpAddress, getsockname and getpeername fill it, and the bind, connect and
 * send calls read it. Unix names are built by UnixAddress. Interruptible calls are retried on
 * EINTR, except Epoll::Wait, which reports EINTR as zero events.
 */
#include "os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace sv {
namespace {

SysError GaiError(int rc, std::string_view what) {
  SysError e;
  e.op = "resolve";
  e.path = std::string(what);
  // EAI_SYSTEM means the cause is in errno, which gai_strerror cannot describe. errno must still
  // hold what getaddrinfo left, so this runs right after the call.
  e.text = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
  return e;
}

// The unix address of `name`; false when the name is empty or too long.
bool UnixAddress(std::string_view name, sockaddr_un& addr, socklen_t& len) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // A leading '@' selects the abstract namespace. The bytes are copied as given, and the '@' is
  // then overwritten with NUL.
  const bool abstract = !name.empty() && name[0] == '@';
  // A path needs room for its terminating NUL; an abstract name does not.
  if (name.empty() || name.size() > sizeof(addr.sun_path) - (abstract ? 0 : 1)) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // For example, "@agent" gives offsetof(sun_path) + 6, with sun_path holding NUL then "agent". An
  // abstract name counts every byte, so the length must stop exactly at the name.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  } else {
    // A path also counts its terminating NUL. That NUL is already there, because addr was zeroed
    // and the size check left a spare byte.
    len += 1;
  }
  return true;
}

SysResult<UniqueFd> BindUdpFlags(const IpAddress& addr, int flags) {
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0));
  if (!fd.valid()) return LastSysError("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    return LastSysError("bind", addr.ToString());
  }
  return fd;
}

}  // namespace

uint16_t IpAddress::port() const {
  if (storage.ss_family == AF_INET) {
    // ss_family chooses how the storage is viewed. Ports are kept in network byte order, so ntohs
    // gives the host value.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  // An empty or non-IP address has no port and yields 0.
  return 0;
}

std::string IpAddress::ToString() const {
  // INET6_ADDRSTRLEN fits either family's text form. The zeroed buffer makes a failed inet_ntop
  // give an empty host.
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(port());
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    // The brackets keep the port's colon unambiguous, for example "[::1]:1721".
    return "[" + std::string(text) + "]:" + std::to_string(port());
  }
  return "";
}

bool IpAddress::IsLoopback() const {
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // In ::ffff:a.b.c.d the IPv4 address occupies bytes 12 to 15, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

SysResult<IpAddress> ResolveUdpAddress(std::string_view host_port) {
  // The last colon splits host from port, so IPv6 colons stay in the host. For example, "[::1]:53"
  // gives host "[::1]" and port "53", and the brackets are stripped below.
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return MakeSysError(EINVAL, "resolve", host_port);
  }
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) return MakeSysError(EINVAL, "resolve", host_port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICSERV accepts only a numeric port; a service name makes getaddrinfo fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host passes nullptr. Without AI_PASSIVE, getaddrinfo then answers with a loopback
  // address, so ":53" resolves to loopback.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return GaiError(rc, host_port);
  // The list is freed on every return below, including the one that copies an entry out.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  // The first IPv4 or IPv6 entry in getaddrinfo's order is taken. ai_addrlen fits sockaddr_storage
  // for both families.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    IpAddress out;
    std::memcpy(&out.storage, ai->ai_addr, ai->ai_addrlen);
    out.length = ai->ai_addrlen;
    return out;
  }
  // Reached when every answer had another family.
  return MakeSysError(EAFNOSUPPORT, "resolve", host_port);
}

SysResult<IpAddress> MakeIpAddress(std::string_view numeric_host, uint16_t port) {
  IpAddress out;
  const std::string host(numeric_host);
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  // The storage is cleared before the IPv6 attempt, so nothing from the IPv4 attempt remains.
  out.storage = {};
  if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return MakeSysError(EINVAL, "inet_pton", numeric_host);
}

SysResult<UniqueFd> BindUdpNonBlocking(const IpAddress& addr) {
  return BindUdpFlags(addr, SOCK_NONBLOCK);
}

SysResult<UniqueFd> BindUdp(const IpAddress& addr) { return BindUdpFlags(addr, 0); }

SysResult<IpAddress> LocalAddress(int fd) {
  IpAddress out;
  // length is in-out for getsockname: the buffer size going in, the address's actual size coming
  // out.
  out.length = sizeof(out.storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return LastSysError("getsockname");
  }
  return out;
}

SysResult<UniqueFd> ListenTcpNonBlocking(const IpAddress& addr, int backlog) {
  // Non-blocking, so an event loop's accept never blocks; accepted sockets get their own flags in
  // AcceptNonBlocking.
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return LastSysError("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    return LastSysError("bind", addr.ToString());
  }
  if (::listen(fd.get(), backlog) != 0) return LastSysError("listen", addr.ToString());
  return fd;
}

SysResult<UniqueFd> ConnectTcp(const IpAddress& addr, int timeout_ms) {
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return LastSysError("socket");
  const std::string where = addr.ToString();
  // The socket is non-blocking so poll can bound the connect. An in-progress connect finishes when
  // the socket becomes writable.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    // EINTR is treated like EINPROGRESS: an interrupted connect goes on in the background, and
    // poll waits for its outcome.
    if (errno != EINPROGRESS && errno != EINTR) return LastSysError("connect", where);
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return LastSysError("connect", where);
    // rc == 0 is poll's time-out. The error carries ETIMEDOUT and sets the timeout flag so callers
    // can tell it apart.
    if (rc == 0) {
      SysError e = MakeSysError(ETIMEDOUT, "connect", where);
      e.timeout = true;
      return e;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return MakeSysError(err, "connect", where);
  }
  // The descriptor is returned blocking, whether connect finished at once or after poll.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return LastSysError("fcntl", where);
  }
  return fd;
}

SysResult<IpAddress> PeerAddress(int fd) {
  IpAddress out;
  out.length = sizeof(out.storage);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return LastSysError("getpeername");
  }
  return out;
}

SysResult<UniqueFd> ListenUnixStreamNonBlocking(std::string_view name, int backlog) {
  sockaddr_un addr;
  socklen_t len = 0;
  // An empty name also fails in UnixAddress and is reported as ENAMETOOLONG.
  if (!UnixAddress(name, addr, len)) return MakeSysError(ENAMETOOLONG, "bind", name);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return LastSysError("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return LastSysError("bind", name);
  }
  if (::listen(fd.get(), backlog) != 0) return LastSysError("listen", name);
  return fd;
}

SysResult<UniqueFd> ConnectUnixStream(std::string_view name) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!UnixAddress(name, addr, len)) return MakeSysError(ENAMETOOLONG, "connect", name);
  // Blocking socket, so connect waits until the listener takes the connection.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return LastSysError("socket");
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return LastSysError("connect", name);
  return fd;
}

SysResult<UniqueFd> AcceptNonBlocking(int listen_fd) {
  int fd;
  do {
    fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastSysError("accept");
  return UniqueFd(fd);
}

SysResult<PeerCredentials> GetPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED reports the peer's pid, uid and gid as they were when the connection was made.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return LastSysError("getsockopt SO_PEERCRED");
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

SysResult<size_t> ReadSome(int fd, std::span<char> buf) {
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // A return of 0 passes through as end of stream; only negative results become errors.
  if (n < 0) return LastSysError("read");
  return static_cast<size_t>(n);
}

SysResult<size_t> SendSome(int fd, std::string_view data) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. It needs send, so fd
    // must be a socket.
    n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastSysError("write");
  return static_cast<size_t>(n);
}

SysResult<Datagram> ReceiveDatagram(int fd, std::span<char> buf) {
  Datagram d;
  // from.length is in-out, as with getsockname.
  d.from.length = sizeof(d.from.storage);
  ssize_t n;
  do {
    n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&d.from.storage), &d.from.length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastSysError("recvfrom");
  // MSG_TRUNC makes recvfrom return the full datagram length. For example, a 1500-byte datagram
  // into a 512-byte buffer gives wire_length 1500 and length 512.
  d.wire_length = static_cast<size_t>(n);
  d.length = std::min(d.wire_length, buf.size());
  return d;
}

SysResult<size_t> SendDatagram(int fd, std::string_view data, const IpAddress& to) {
  ssize_t n;
  do {
    n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastSysError("sendto", to.ToString());
  return static_cast<size_t>(n);
}

SysResult<bool> SetSocketTimeouts(int fd, int64_t millis) {
  timeval tv{};
  // For example, 2500 ms splits into 2 s and 500000 µs. A value of 0 means the socket never times
  // out.
  tv.tv_sec = millis / 1000;
  tv.tv_usec = (millis % 1000) * 1000;
  // If the receive time-out fails, the send time-out is not set.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return LastSysError("setsockopt");
  }
  return true;
}

SysResult<UniqueFd> MakeEventFd() {
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) return LastSysError("eventfd");
  return fd;
}

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  // A full counter (EAGAIN) already wakes the waiter.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

void DrainEventFd(int fd) {
  uint64_t value = 0;
  // The read returns and resets the counter, so one read clears any number of SignalEventFd calls.
  // With a descriptor from MakeEventFd, an empty counter only makes the read fail with EAGAIN.
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof(value));
}

SysResult<Epoll> Epoll::Create() {
  UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd.valid()) return LastSysError("epoll_create1");
  // The constructor is private, so each Epoll holds a descriptor from epoll_create1.
  return Epoll(std::move(fd));
}

SysResult<bool> Epoll::Add(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  // The tag is stored in data.u64 and returned unchanged by Wait, so callers can map events back
  // without looking up descriptors.
  ev.data.u64 = tag;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return LastSysError("epoll_ctl add");
  return true;
}

// EPOLL_CTL_MOD replaces the whole registration, so the tag must be given again.
SysResult<bool> Epoll::Modify(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return LastSysError("epoll_ctl mod");
  return true;
}

SysResult<bool> Epoll::Remove(int fd) {
  // Linux ignores the event argument for EPOLL_CTL_DEL, so nullptr is passed.
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) {
    return LastSysError("epoll_ctl del");
  }
  return true;
}

SysResult<size_t> Epoll::Wait(std::span<epoll_event> events, int timeout_ms) {
  // events.size() caps how many ready events one call stores. An empty span makes epoll_wait fail
  // with EINVAL.
  const int n = ::epoll_wait(fd_.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
  if (n < 0) {
    // EINTR returns zero events instead of retrying, so the caller's loop can check its state
    // before waiting again.
    if (errno == EINTR) return size_t{0};
    return LastSysError("epoll_wait");
  }
  return static_cast<size_t>(n);
}

}  // namespace sv
