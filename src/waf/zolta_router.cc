/*
 * Runs the agent's side of the companion link as five workers that share one context: a TCP
 * command listener whose loopback connections a pool answers from the rule store, a UDP traffic
 * socket that sorts datagrams into an activation channel and a statistics channel, an activation
 * worker that rolls activations up and hands batches over a third channel to a publish worker, and
 * a statistics worker that stores and prunes. The socket loops block in poll() on their socket
 * plus the eventfd `wake_`, which each loop's stop callback signals together with `stopping_`, so
 * ending the context ends every socket wait. Bound addresses are published under `mu_` and
 * announced on `bound_cv_` for WaitListening.
 */
#include "waf/zolta_router.h"

#include <poll.h>

#include <array>
#include <stop_token>

#include "base/executor.h"
#include "base/log.h"

namespace sv::waf {
namespace {

constexpr int kListenBacklog = 64;

// Converts a duration to a poll() timeout, clamped to 0..2^30 ms so a negative duration polls
// without waiting and a huge one still fits an int; 300ms gives 300, and -1 (wait forever) is
// never produced.
int ToMillis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

}  // namespace

std::string ZoltaAddress(const std::string& ip_address, int64_t port) {
  return ip_address + ":" + std::to_string(port);
}

ZoltaRouter::ZoltaRouter(ZoltaRouterDeps deps, ZoltaRouterOptions options)
    : deps_(std::move(deps)), options_(std::move(options)) {
  // If the eventfd cannot be made, `wake_` stays unset and WaitFd polls the socket alone, since it
  // adds the wake descriptor only when it is non-negative.
  auto fd = MakeEventFd();
  if (fd.ok()) wake_ = std::move(fd.value());
}

ZoltaRouter::~ZoltaRouter() {
  // Closes the three channels when the router is destroyed; the workers Start returns capture
  // `this` and must be joined before this runs.
  activations_.Close();
  stats_.Close();
  to_publish_.Close();
}

// Each worker receives the same `ctx` and ends when it ends; the lambdas call members through
// `this`.
std::vector<Worker> ZoltaRouter::Start(const Context& ctx) {
  std::vector<Worker> workers;
  workers.push_back(Worker::Start(
      "zolta-publish", [this](const Context& c) { RunPublish(c); }, ctx));
  workers.push_back(Worker::Start(
      "zolta-activations", [this](const Context& c) { RunActivations(c); }, ctx));
  workers.push_back(Worker::Start(
      "zolta-stats", [this](const Context& c) { RunStats(c); }, ctx));
  workers.push_back(Worker::Start(
      "zolta-traffic", [this](const Context& c) { RunTraffic(c); }, ctx));
  workers.push_back(Worker::Start(
      "zolta-command", [this](const Context& c) { RunCommand(c); }, ctx));
  return workers;
}

std::optional<IpAddress> ZoltaRouter::CommandAddress() const {
  std::lock_guard lock(mu_);
  return command_bound_;
}

std::optional<IpAddress> ZoltaRouter::TrafficAddress() const {
  std::lock_guard lock(mu_);
  return traffic_bound_;
}

bool ZoltaRouter::WaitListening(Duration timeout) const {
  std::unique_lock lock(mu_);
  // The predicate form returns the predicate's own value, so it is true whenever both addresses
  // are set at return, even if the timeout expired at the same moment.
  return bound_cv_.wait_for(lock, timeout, [this] { return command_bound_ && traffic_bound_; });
}

void ZoltaRouter::Wake() {
  // `stopping_` is set before the signal, so a ServeConnection whose wait was ended by the wake-up
  // reads true and does not count a time-out; the eventfd is never drained, so every later WaitFd
  // returns false at once.
  stopping_.store(true);
  SignalEventFd(wake_.get());
}

// poll() directly: a wait on one socket that the run's end (the eventfd) also wakes, for which
// the OS layer offers only a whole epoll set; it touches no file and takes no path.
bool ZoltaRouter::WaitFd(int fd, short events, int timeout_ms) const {
  // Slot 0 is the socket being waited on, slot 1 the wake eventfd.
  std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake_.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds.data(), wake_.get() >= 0 ? 2 : 1, timeout_ms);
    // An interrupted poll is retried with the whole timeout again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the timeout; any other poll error also counts as not ready.
    if (n <= 0) return false;
    // The wake-up is checked before the socket, so it wins even when the socket is ready too.
    if (fds[1].revents != 0) return false;
    // poll reports POLLERR and POLLHUP without being asked, so an errored socket returns true and
    // the next accept, read or send reports the error.
    return fds[0].revents != 0;
  }
}

void ZoltaRouter::RunCommand(const Context& ctx) {
  // If the token has already stopped, std::stop_callback calls Wake at once in its constructor;
  // otherwise it calls it when the stop is requested.
  std::stop_callback wake(ctx.StopToken(), [this] { Wake(); });
  UniqueFd listener;
  while (!ctx.Done()) {
    auto addr = ResolveUdpAddress(options_.command_address);
    if (!addr.ok()) {
      LogError("ZoltaRouter couldn't resolve commandAddress",
               {{"message", addr.error().Message()}, {"commandAddress", options_.command_address}});
      ctx.Sleep(options_.retry_interval);
      continue;
    }
    auto l = ListenTcpNonBlocking(addr.value(), kListenBacklog);
    if (!l.ok()) {
      LogInfo("ZoltaRouter open conn to commandAddress",
              {{"message", l.error().Message()}, {"commandAddress", options_.command_address}});
      ctx.Sleep(options_.retry_interval);
      continue;
    }
    listener = std::move(l.value());
    break;
  }
  // The setup loop also exits when the context ends, and then there is no listener to serve.
  if (ctx.Done()) return;
  // Publishing the bound address lets callers read the real port when the address asks for port 0.
  if (auto bound = LocalAddress(listener.get()); bound.ok()) {
    std::lock_guard lock(mu_);
    command_bound_ = bound.value();
    bound_cv_.notify_all();
  }
  Executor pool("zolta-connection", options_.connection_threads, options_.connection_queue);
  while (!ctx.Done()) {
    // A false return means a wake-up or a poll error; the loop condition decides whether to stop.
    if (!WaitFd(listener.get(), POLLIN, -1)) continue;
    auto conn = AcceptNonBlocking(listener.get());
    if (!conn.ok()) continue;
    auto peer = PeerAddress(conn.value().get());
    // A rejected connection is closed when `conn` goes out of scope at `continue`.
    if (!peer.ok() || !peer.value().IsLoopback()) {
      PostCounter("zolta_non_loopback_dropped");
      continue;
    }
    // The move-only descriptor sits in a shared_ptr so the task lambda is copyable; it is moved
    // out only when the task runs.
    auto shared = std::make_shared<UniqueFd>(std::move(conn.value()));
    // When the pool refuses the task, the lambda and its copy of `shared` are destroyed, which
    // closes the connection.
    if (!pool.TrySubmit([this, shared] { ServeConnection(std::move(*shared)); })) {
      PostCounter("zolta_command_busy");
    }
  }
  // Queued connections see the wake-up and close at once.
  pool.Shutdown();
}

void ZoltaRouter::ServeConnection(UniqueFd conn) {
  // The same timeout bounds the wait for the request and each wait for send room.
  const int timeout = ToMillis(options_.io_timeout);
  // Only the first successful read is used, at most kMaxRequestBytes bytes; a request split across
  // several segments is answered from its first part alone.
  std::string request(kMaxRequestBytes, '\0');
  size_t got = 0;
  for (;;) {
    if (!WaitFd(conn.get(), POLLIN, timeout)) {
      if (stopping_.load()) return;  // the run ended: not the module's fault
      PostCounter("zolta_command_timeout");
      LogWarning("ZoltaCommandRouter failed to read from the tcp socket",
                 {{"error", "i/o timeout"}, {"numBytes", "0"}});
      return;
    }
    auto n = ReadSome(conn.get(), request);
    // EAGAIN after readiness means there was nothing to read after all, so the loop waits again.
    if (!n.ok() && n.error().err == EAGAIN) continue;
    if (!n.ok() || n.value() == 0) {
      LogWarning("ZoltaCommandRouter failed to read from the tcp socket",
                 {{"error", n.ok() ? std::string("EOF") : n.error().Message()}, {"numBytes", "0"}});
      return;
    }
    got = n.value();
    break;
  }
  request.resize(got);
  // The reply is a shared_ptr, so the rule text stays alive for the whole send even if the store
  // loads a new rule set meanwhile.
  auto reply = deps_.rules->CommandReply(request);
  if (!reply.ok()) {
    LogWarning("ZoltaCommandRouter failed to unmarshal config request",
               {{"error", reply.error().details}});
    return;
  }
  const std::string& body = *reply.value();
  size_t sent = 0;
  // Partial sends advance `sent`; on EAGAIN the loop waits for POLLOUT for up to `timeout` before
  // trying again.
  while (sent < body.size()) {
    auto n = SendSome(conn.get(), std::string_view(body).substr(sent));
    if (n.ok()) {
      sent += n.value();
      continue;
    }
    if (n.error().err == EAGAIN && WaitFd(conn.get(), POLLOUT, timeout)) continue;
    // Only a failed wait for send room counts as a time-out; other send errors are logged alone.
    if (n.error().err == EAGAIN) PostCounter("zolta_command_timeout");
    LogWarning(
        "ZoltaCommandRouter failed to write to tcp socket",
        {{"error", n.error().err == EAGAIN ? std::string("i/o timeout") : n.error().Message()},
         {"bytesSent", std::to_string(sent)}});
    return;
  }
}

void ZoltaRouter::RunTraffic(const Context& ctx) {
  std::stop_callback wake(ctx.StopToken(), [this] { Wake(); });
  UniqueFd sock;
  while (!ctx.Done()) {
    auto addr = ResolveUdpAddress(options_.traffic_address);
    if (!addr.ok()) {
      LogError("ZoltaRouter couldn't resolve trafficAddress . . .  trying again",
               {{"message", addr.error().Message()}, {"trafficAddress", options_.traffic_address}});
      ctx.Sleep(options_.retry_interval);
      continue;
    }
    auto s = BindUdpNonBlocking(addr.value());
    if (!s.ok()) {
      LogInfo("ZoltaRouter open conn to trafficAddress",
              {{"message", s.error().Message()}, {"trafficAddress", options_.traffic_address}});
      ctx.Sleep(options_.retry_interval);
      continue;
    }
    sock = std::move(s.value());
    break;
  }
  if (ctx.Done()) return;
  if (auto bound = LocalAddress(sock.get()); bound.ok()) {
    std::lock_guard lock(mu_);
    traffic_bound_ = bound.value();
    bound_cv_.notify_all();
  }
  // A datagram larger than this buffer is cut short; ReceiveDatagram reports its full length in
  // `wire_length`.
  std::array<char, kMaxDatagramBytes> buf;
  while (!ctx.Done()) {
    if (!WaitFd(sock.get(), POLLIN, -1)) continue;
    // Datagrams are drained until ReceiveDatagram fails, so a single wake-up handles everything
    // queued on the socket.
    for (;;) {
      auto d = ReceiveDatagram(sock.get(), buf);
      if (!d.ok()) break;  // EAGAIN: wait for the next one
      // For example, the test's "ACT" followed by 2000 spaces and "{}" is 2005 bytes against a
      // 1024-byte buffer, so it is dropped.
      if (d.value().wire_length > d.value().length) {
        PostCounter("zolta_datagram_too_large");
        continue;
      }
      if (!d.value().from.IsLoopback()) {
        PostCounter("zolta_non_loopback_dropped");
        continue;
      }
      // Kinds other than activation and statistics, such as a datagram with another prefix, fall
      // through both branches and are ignored.
      const TrafficDatagram t =
          ClassifyTrafficDatagram(std::string_view(buf.data(), d.value().length));
      if (t.kind == TrafficKind::kActivation) {
        // The body is copied because `t.body` views `buf`, which the next receive overwrites; a
        // false Send means the run ended, and the worker stops.
        if (!activations_.Send(std::string(t.body), ctx)) return;
      } else if (t.kind == TrafficKind::kStats) {
        if (!stats_.Send(std::string(t.body), ctx)) return;
      }
    }
  }
}

ZoltaFlushDeps ZoltaRouter::FlushDeps() const {
  // The truncate limit is read again on each call; without a function it is 0.
  return ZoltaFlushDeps{deps_.file_state, deps_.publish, deps_.now_ms,
                        deps_.truncate_limit ? deps_.truncate_limit() : 0};
}

void ZoltaRouter::RunActivations(const Context& ctx) {
  const Clock& clock = *deps_.clock;
  ZoltaActivationRollup rollup;
  std::optional<MonoTime> flush_at;
  // Take empties the roll-up; Send waits while the publish channel already holds its two batches.
  auto hand_over = [&] {
    if (!rollup.Empty()) (void)to_publish_.Send(rollup.Take(), ctx);
  };
  while (!ctx.Done()) {
    std::optional<std::string> body;
    if (flush_at) {
      // A deadline receive lets the loop wake at flush time even when no activation arrives.
      body = activations_.Receive(ctx.WithDeadline(*flush_at));
    } else {
      body = activations_.Receive(ctx);
    }
    // After the first flush the timer keeps running every `flush_interval`; hand_over does nothing
    // when the roll-up is empty.
    if (flush_at && clock.MonotonicNow() >= *flush_at) {
      hand_over();
      flush_at = clock.MonotonicNow() + options_.flush_interval;
    }
    if (!body) continue;
    Result<ZoltaActivationMsg> msg = DecodeZoltaActivationMsg(*body);
    if (!msg.ok()) {
      PostCounter("zolta_bad_activation");
      LogWarning("bad activation json from zolta",
                 {{"error", msg.error().details}, {"path", ""}, {"json", *body}});
      continue;
    }
    // The timer starts only with the first activation that decodes, not with one that fails.
    if (!flush_at) flush_at = clock.MonotonicNow() + options_.flush_interval;
    const int64_t limit = deps_.truncate_limit ? deps_.truncate_limit() : 0;
    const size_t keys = rollup.Add(std::move(msg).value(), deps_.now_ms());
    // A limit below 1 means 1000; with a limit of 1, a second stored key (2 > 1) hands the roll-up
    // over.
    if (keys > static_cast<size_t>(limit < 1 ? 1000 : limit)) hand_over();
  }
  // The run ended: what is stored now is published here, within the final limit.
  if (!rollup.Empty()) {
    // `ctx` has ended, so the final flush gets a fresh background context bounded by
    // `final_flush_limit` and publishes directly instead of through `to_publish_`.
    Context final_ctx = Context::Background(clock).WithTimeout(options_.final_flush_limit);
    (void)ZoltaFlushAMC(final_ctx, FlushDeps(), rollup.Take());
  }
}

void ZoltaRouter::RunPublish(const Context& ctx) {
  // Receive gives nullopt once the context ends, which ends the loop.
  while (std::optional<ZoltaActivationMap> batch = to_publish_.Receive(ctx)) {
    (void)ZoltaFlushAMC(ctx, FlushDeps(), std::move(*batch));
  }
  // Roll-ups handed over just before the run ended still go out, within the final limit.
  Context final_ctx = Context::Background(*deps_.clock).WithTimeout(options_.final_flush_limit);
  // TryReceive does not block, and every batch still queued shares the one final deadline.
  while (std::optional<ZoltaActivationMap> batch = to_publish_.TryReceive()) {
    if (final_ctx.Done()) break;
    (void)ZoltaFlushAMC(final_ctx, FlushDeps(), std::move(*batch));
  }
}

void ZoltaRouter::RunStats(const Context& ctx) {
  const Clock& clock = *deps_.clock;
  // The first prune comes one `stats_prune_interval` after the worker starts.
  MonoTime prune_at = clock.MonotonicNow() + options_.stats_prune_interval;
  while (!ctx.Done()) {
    std::optional<std::string> body = stats_.Receive(ctx.WithDeadline(prune_at));
    if (clock.MonotonicNow() >= prune_at) {
      // The cutoff is now minus the maximum age; with 30 minutes, entries received more than
      // 1,800,000 ms before now are removed.
      const int64_t max_age_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(options_.stats_max_age).count();
      deps_.rules->PruneStats(deps_.now_ms() - max_age_ms);
      prune_at = clock.MonotonicNow() + options_.stats_prune_interval;
    }
    if (!body) continue;
    Result<ZoltaProc> proc = DecodeZoltaProc(*body);
    if (!proc.ok()) {
      PostCounter("zolta_bad_stats");
      LogWarning("bad stats json from zolta", {{"error", proc.error().details}, {"json", *body}});
      continue;
    }
    // The arrival time is stamped here, replacing whatever `received_ms` was decoded.
    proc.value().received_ms = deps_.now_ms();
    // StoreStats refuses a new process once the store holds its maximum number of processes.
    if (!deps_.rules->StoreStats(std::move(proc).value())) PostCounter("zolta_stats_dropped");
  }
}

}  // namespace sv::waf
