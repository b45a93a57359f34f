// ProtectSocketServer: the two local channels of the PHP extension, served by one event loop.
//
// - UDP on `udp_address` ("127.0.0.1:1721" by default), one message per datagram, cut at
//   kMaxMessageBytes. Datagrams from a source outside the loopback range are dropped and counted
//   ("protect_udp_non_loopback_dropped"): the channel carries no credentials, so only local
//   senders are heard.
// - A unix stream socket, "@/tmp/sorvel-agent.socket" by default (abstract namespace), many
//   messages per connection, each ended by 0x07. The peer's pid, uid and gid are read with
//   SO_PEERCRED once, when the connection is accepted. Messages of one connection are served in
//   order: the next frame is read only after the reply to the previous one has been written.
//   A frame longer than kMaxMessageBytes closes the connection ("protect_auds_frame_too_large");
//   a connection idle for the `idle_timeout` is closed ("protect_auds_timeout"); connections
//   beyond `max_connections` are closed as soon as they are accepted
//   ("protect_auds_connection_limit").
//
// One thread runs the loop (accept, read, frame, write); each complete message is routed
// (HandleRequest) on a fixed pool of `worker_threads`. At most one message per connection and
// `worker_threads` datagrams are in the pool at once, so neither a flood of connections nor a
// flood of datagrams creates threads or unbounded queues; excess datagrams wait in the kernel's
// socket buffer.
//
// A socket that cannot be opened is tried again every `retry_interval`
// ("protect_router_open_failed" for UDP, "protect_router_open_auds_failed" for the stream socket);
// a UDP address that cannot be resolved disables the UDP channel for the run. When the run's
// context ends the listener is closed at once (so the next run binds it again), no new message is
// read, the replies already owed are written for up to `drain_limit`, and then every socket is
// closed.
//
// Thread safety: Run is called once, on the thread that serves; the accessors may be called
// from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "os/socket.h"
#include "protect/router.h"
#include "protect/wire.h"

namespace sv {
struct SorvelSettings;
}

namespace sv::protect {

inline constexpr char kDefaultStreamSocketName[] = "@/tmp/sorvel-agent.socket";

struct ProtectServerOptions {
  std::string udp_address = "127.0.0.1:1721";          // empty: no UDP channel
  std::string stream_name = kDefaultStreamSocketName;  // empty: no stream channel
  size_t max_connections = 1024;
  size_t worker_threads = 4;
  size_t max_frame = kMaxMessageBytes;
  // The idle (and write) time-out of a stream connection, read before every frame. Empty or not
  // positive: 10 seconds.
  std::function<Duration()> idle_timeout;
  Duration retry_interval = std::chrono::seconds(10);
  Duration drain_limit = std::chrono::seconds(2);
  // Receives failures worth a log-monitor entry (write and read errors); may be empty.
  std::function<void(std::string_view key, const AgentError& error)> log_monitor;
};

// The UDP address text "%s:%d" made of the `protect` group's `ip_address` and `port`.
std::string ProtectUdpAddress(const SorvelSettings& settings);

class ProtectSocketServer {
 public:
  // `deps` and `clock` must outlive the server.
  ProtectSocketServer(ProtectServerOptions options, RouterDeps deps, const Clock& clock);
  ~ProtectSocketServer();
  ProtectSocketServer(const ProtectSocketServer&) = delete;
  ProtectSocketServer& operator=(const ProtectSocketServer&) = delete;

  // Serves until `ctx` ends; returns the context's error. Errors of the loop's own set-up
  // (epoll, eventfd) are returned at once.
  Status Run(const Context& ctx);

  // Waits until every enabled channel has been opened once (or given up), or `limit` passed.
  bool WaitReady(Duration limit) const;
  // The bound UDP address (port 0 in the options binds an ephemeral port).
  std::optional<IpAddress> UdpAddress() const;
  size_t OpenConnections() const { return open_connections_.load(); }
  size_t InFlight() const { return in_flight_.load(); }

 private:
  struct Impl;
  ProtectServerOptions options_;
  RouterDeps deps_;
  const Clock& clock_;

  mutable std::mutex ready_mu_;
  mutable std::condition_variable ready_cv_;
  bool udp_ready_ = false;              // guarded by ready_mu_
  bool stream_ready_ = false;           // guarded by ready_mu_
  std::optional<IpAddress> udp_bound_;  // guarded by ready_mu_
  std::atomic<size_t> open_connections_{0};
  std::atomic<size_t> in_flight_{0};
};

}  // namespace sv::protect
