// ZoltaRouter: the agent's end of the companion firewall link, for one run while the link is
// enabled.
//
// - "zolta-command": a TCP listener on the command address. Each connection is read once (at
//   most 2048 bytes) and answered from the rule store (ZoltaRuleStore::CommandReply), then
//   closed. Connections are served on a pool of `connection_threads` with a queue of
//   `connection_queue`; beyond that a connection is closed at once ("zolta_command_busy"). A
//   module that sends nothing, or reads nothing, within `io_timeout` is dropped
//   ("zolta_command_timeout"); one that sends what does not decode is closed without a reply.
// - "zolta-traffic": a UDP socket on the traffic address. "ACT" datagrams go to the activation
//   queue (capacity 500), "STATS" ones to the statistics queue (capacity 20); the sends wait for
//   room, giving up when the run ends. Datagrams longer than 1024 bytes
//   ("zolta_datagram_too_large") and datagrams from outside the loopback range
//   ("zolta_non_loopback_dropped") are dropped; TCP connections from outside it are closed.
// - "zolta-activations": rolls activations up (zolta_activations.h) and hands the roll-up to
//   "zolta-publish" when more than `truncate_limit` keys are stored, and `flush_interval` after
//   the first activation of a roll-up. When the run ends the rest is published, for at most
//   `final_flush_limit`.
// - "zolta-stats": stores each process's statistics in the rule store; every
//   `stats_prune_interval` drops those received more than `stats_max_age` ago.
//
// An address that cannot be resolved or bound is tried again every `retry_interval`. Every
// blocking wait ends when the context ends (an eventfd wakes the socket loops), so ending the
// context and joining the workers never waits on a module.
//
// Thread safety: Start once; the accessors from any thread. The router must outlive the workers
// Start returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"
#include "os/socket.h"
#include "os/unique_fd.h"
#include "waf/zolta_activations.h"
#include "waf/zolta_rules.h"

namespace sv::waf {

struct ZoltaRouterOptions {
  std::string command_address = "127.0.0.1:65527";
  std::string traffic_address = "127.0.0.1:65526";
  Duration io_timeout = std::chrono::seconds(5);
  Duration retry_interval = std::chrono::seconds(10);
  Duration flush_interval = std::chrono::seconds(180);
  Duration final_flush_limit = std::chrono::seconds(30);
  Duration stats_prune_interval = std::chrono::minutes(5);
  Duration stats_max_age = std::chrono::minutes(30);
  size_t connection_threads = 2;
  size_t connection_queue = 8;
};

struct ZoltaRouterDeps {
  const Clock* clock = nullptr;             // REQUIRES: non-null
  ZoltaRuleStore* rules = nullptr;          // REQUIRES: non-null
  std::function<int64_t()> truncate_limit;  // the `zolta` group's; below 1 means 1000
  std::function<int64_t()> now_ms;          // the time written into messages (milliseconds)
  ZoltaFileStateFn file_state;              // empty: activations go without file
  ZoltaPublishFn publish;                   // REQUIRES: non-empty
};

// "%s:%d" of a host and a port.
std::string ZoltaAddress(const std::string& ip_address, int64_t port);

class ZoltaRouter {
 public:
  static constexpr size_t kActivationQueueCapacity = 500;
  static constexpr size_t kStatsQueueCapacity = 20;
  static constexpr size_t kMaxRequestBytes = 2048;
  static constexpr size_t kMaxDatagramBytes = 1024;
  static constexpr size_t kPublishQueueCapacity = 2;

  ZoltaRouter(ZoltaRouterDeps deps, ZoltaRouterOptions options);
  ~ZoltaRouter();
  ZoltaRouter(const ZoltaRouter&) = delete;
  ZoltaRouter& operator=(const ZoltaRouter&) = delete;

  // Starts the workers of the header comment on `ctx`; they end with it. Call once.
  std::vector<Worker> Start(const Context& ctx);

  // The addresses the sockets are bound to, once they are (tests bind port 0).
  std::optional<IpAddress> CommandAddress() const;
  std::optional<IpAddress> TrafficAddress() const;
  // Waits (real time) until both sockets are bound; false after `timeout`.
  bool WaitListening(Duration timeout) const;

 private:
  void RunCommand(const Context& ctx);
  void ServeConnection(UniqueFd conn);
  void RunTraffic(const Context& ctx);
  void RunActivations(const Context& ctx);
  void RunStats(const Context& ctx);
  void RunPublish(const Context& ctx);
  ZoltaFlushDeps FlushDeps() const;
  // Ends every socket wait: the context ended.
  void Wake();
  // Waits until `fd` has `events` or the router is woken; false on wake or `timeout_ms`.
  bool WaitFd(int fd, short events, int timeout_ms) const;

  ZoltaRouterDeps deps_;
  ZoltaRouterOptions options_;
  UniqueFd wake_;                      // signalled once the context ends; never drained
  std::atomic<bool> stopping_{false};  // set with the wake-up
  Channel<std::string> activations_{kActivationQueueCapacity};
  Channel<std::string> stats_{kStatsQueueCapacity};
  Channel<ZoltaActivationMap> to_publish_{kPublishQueueCapacity};

  mutable std::mutex mu_;
  mutable std::condition_variable bound_cv_;
  std::optional<IpAddress> command_bound_;  // guarded by mu_
  std::optional<IpAddress> traffic_bound_;  // guarded by mu_
};

}  // namespace sv::waf
