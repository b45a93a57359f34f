/*
 * Runs the protect router's event loop on one epoll set: an optional UDP socket, an optional
 * listening Unix stream socket, its accepted connections, and an eventfd that wakes the loop.
 * Incoming messages become ProtectRequests handed to a worker pool. Workers handle them, push a
 * Completion under done_mu and signal the eventfd; the loop thread then sends datagram replies or
 * writes framed stream replies. Run serves until its context is done, then drains: it stops
 * accepting, reads nothing new and waits up to the drain limit for owed replies. Failed socket
 * opens are retried on a timer, and WaitReady blocks until each enabled channel has made its first
 * open attempt.
 */
#include "protect/socket_server.h"

#include <sys/epoll.h>

#include <cerrno>
#include <limits>
#include <unordered_map>

#include "base/executor.h"
#include "base/log.h"
#include "core/settings.h"
#include "protect/direct_presign_limiter.h"

namespace sv::protect {
namespace {

// Epoll tags for the three fixed sources. Connection ids start at kFirstConnTag (16), so a
// connection's tag never collides with them.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kUdpTag = 1;
constexpr uint64_t kListenerTag = 2;
constexpr uint64_t kFirstConnTag = 16;
// Bytes taken per stream read; the loop thread shares one buffer of this size for all connections.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxEvents = 64;
// Datagrams and connections taken per readiness event, so no source starves the others.
constexpr int kBatch = 64;
// How often idle and write deadlines are checked and a paused listener is re-armed.
constexpr Duration kSweepInterval = std::chrono::milliseconds(100);
// Used when no idle_timeout callback is set or it returns zero or less.
constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(10);

// The epoll timeout up to `until`; -1 (no limit) for MonoTime::max().
int MillisUntil(MonoTime now, MonoTime until) {
  if (until == MonoTime::max()) return -1;
  if (until <= now) return 0;
  // Rounded up, so the wait never ends before `until`: 1.2 ms left gives 2. The result is clamped
  // to INT_MAX.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// Keeps the system error's message as the details under the given code.
AgentError FromSys(std::string_view code, const SysError& e) {
  return MakeAgentError(code, e.Message());
}

}  // namespace

// All the loop state of one Run; it lives on Run's stack. Everything except `done` is touched only
// by the loop thread.
struct ProtectSocketServer::Impl {
  struct Conn {
    uint64_t id = 0;
    UniqueFd fd;
    StreamFrameDecoder decoder;
    MessageOrigin origin;
    std::string out;  // a reply being written, with its frame end
    size_t out_off = 0;
    // The idle deadline while reading, or the write deadline while `out` is pending. Sweep closes
    // a connection past it unless it is in flight.
    MonoTime deadline{};
    // Set while this connection's request is in the pool. Advance dispatches at most one and stops
    // reading until FinishStream clears it.
    bool in_flight = false;
    // The epoll mask last applied successfully, cached so SetInterest skips redundant Modify
    // calls.
    uint32_t interest = 0;
    explicit Conn(size_t max_frame) : decoder(max_frame) {}
  };
  struct Completion {
    uint64_t conn_id = 0;  // 0: a datagram
    std::shared_ptr<ProtectRequest> req;
  };

  ProtectSocketServer& s;
  const ProtectServerOptions& opt;
  Epoll ep;
  UniqueFd wake;
  // The pool's third argument, max_connections + worker_threads + 1, is at least the most requests
  // the loop can have out at once. That is one per connection plus max(1, worker_threads)
  // datagrams.
  Executor pool;
  // Handed to every handler. Drain cancels it only after its wait for owed replies, just before
  // the pool shuts down.
  Context work_ctx;

  UniqueFd udp;
  bool udp_enabled;
  // True while EPOLLIN is removed from the UDP socket because udp_in_flight has reached the worker
  // limit.
  bool udp_paused = false;
  size_t udp_in_flight = 0;
  // The retry times start at the epoch, so the first Serve pass opens both sockets.
  MonoTime udp_retry_at{};
  // The address UdpAddress reports. It stays empty until a bind succeeds.
  std::optional<IpAddress> udp_addr;

  UniqueFd listener;
  bool stream_enabled;
  bool listener_paused = false;
  MonoTime stream_retry_at{};

  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_conn_id = kFirstConnTag;
  MonoTime next_sweep{};

  std::mutex done_mu;
  std::vector<Completion> done;  // guarded by done_mu
  std::vector<char> read_buf = std::vector<char>(kReadChunk);
  std::vector<char> datagram_buf;

  Impl(ProtectSocketServer& server, Epoll epoll, UniqueFd wake_fd)
      : s(server),
        opt(server.options_),
        ep(std::move(epoll)),
        wake(std::move(wake_fd)),
        pool("protect-router", std::max<size_t>(1, server.options_.worker_threads),
             server.options_.max_connections + server.options_.worker_threads + 1),
        work_ctx(Context::Background(server.clock_).WithCancel()),
        udp_enabled(!server.options_.udp_address.empty()),
        stream_enabled(!server.options_.stream_name.empty()),
        datagram_buf(kMaxMessageBytes) {}

  MonoTime Now() const { return s.clock_.MonotonicNow(); }

  Duration IdleTimeout() const {
    // Read through the callback each time, so a changed setting applies to the next deadline set.
    Duration d = opt.idle_timeout ? opt.idle_timeout() : Duration::zero();
    return d > Duration::zero() ? d : kDefaultIdleTimeout;
  }

  // The counter is always posted; the log monitor is called only when one was given.
  void ReportFailure(std::string_view key, const AgentError& e) {
    PostCounter(key);
    if (opt.log_monitor) opt.log_monitor(key, e);
  }

  // Wakes WaitReady after success and after failure alike. For UDP it also publishes udp_addr,
  // which is empty if no bind has succeeded.
  void MarkReady(bool udp_side) {
    std::lock_guard lock(s.ready_mu_);
    (udp_side ? s.udp_ready_ : s.stream_ready_) = true;
    if (udp_side) s.udp_bound_ = udp_addr;
    s.ready_cv_.notify_all();
  }

  // --- opening the channels ---------------------------------------------------------------

  void OpenDueSockets(MonoTime now) {
    // A socket is reopened only while it is closed and its retry time has come.
    if (udp_enabled && !udp.valid() && now >= udp_retry_at) OpenUdp(now);
    if (stream_enabled && !listener.valid() && now >= stream_retry_at) OpenStream(now);
  }

  void OpenUdp(MonoTime now) {
    auto addr = ResolveUdpAddress(opt.udp_address);
    // A resolve failure turns UDP off for the rest of the run, with no retry, unlike a bind or
    // epoll failure.
    if (!addr.ok()) {
      LogError("ProtectRouter couldn't resolve address",
               {{"message", addr.error().Message()}, {"address", opt.udp_address}});
      udp_enabled = false;
      MarkReady(true);
      return;
    }
    auto fd = BindUdpNonBlocking(addr.value());
    if (fd.ok()) {
      auto added = ep.Add(fd.value().get(), EPOLLIN, kUdpTag);
      if (added.ok()) {
        udp = std::move(fd).value();
        auto bound = LocalAddress(udp.get());
        // The bound address is preferred, so a requested port of 0 reports the port actually
        // assigned.
        udp_addr = bound.ok() ? bound.value() : addr.value();
        udp_paused = false;
        MarkReady(true);
        return;
      }
      // fd now holds the error, so the shared failure path below reports it.
      fd = added.error();
    }
    LogDebug("ProtectRouter open conn to address",
             {{"message", fd.error().Message()}, {"address", opt.udp_address}});
    PostCounter("protect_router_open_failed");
    // After retry_interval the loop tries again. Readiness is still marked, so WaitReady does not
    // wait for success.
    udp_retry_at = now + opt.retry_interval;
    MarkReady(true);
  }

  void OpenStream(MonoTime now) {
    auto fd = ListenUnixStreamNonBlocking(opt.stream_name, SOMAXCONN);
    if (fd.ok()) {
      auto added = ep.Add(fd.value().get(), EPOLLIN, kListenerTag);
      if (added.ok()) {
        listener = std::move(fd).value();
        listener_paused = false;
        MarkReady(false);
        return;
      }
      fd = added.error();
    }
    LogDebug("ProtectRouterAUDS open conn to address",
             {{"message", fd.error().Message()}, {"socket", opt.stream_name}});
    PostCounter("protect_router_open_auds_failed");
    stream_retry_at = now + opt.retry_interval;
    MarkReady(false);
  }

  // --- dispatch -----------------------------------------------------------------------------

  bool Dispatch(uint64_t conn_id, std::shared_ptr<ProtectRequest> req) {
    // The lambda holds `req` by shared_ptr, so the request outlives the loop's copy until its
    // completion is taken. in_flight_ counts only what TrySubmit accepted.
    const bool queued = pool.TrySubmit([this, conn_id, req] {
      HandleRequest(work_ctx, *req, s.deps_);
      {
        std::lock_guard lock(done_mu);
        done.push_back({conn_id, req});
      }
      // Signalled after the push under the lock, so the woken loop finds the completion.
      SignalEventFd(wake.get());
    });
    if (queued) ++s.in_flight_;
    return queued;
  }

  void TakeCompletions() {
    std::vector<Completion> ready;
    {
      std::lock_guard lock(done_mu);
      // Swapping under the lock lets workers keep pushing while the loop finishes the batch.
      // conn_id 0 marks a datagram, which no connection id can equal.
      ready.swap(done);
    }
    for (auto& c : ready) {
      --s.in_flight_;
      if (c.conn_id == 0) {
        FinishDatagram(*c.req);
      } else {
        FinishStream(c.conn_id, *c.req);
      }
    }
  }

  // --- UDP ------------------------------------------------------------------------------------

  void SetUdpPaused(bool paused) {
    if (!udp.valid() || udp_paused == paused) return;
    // If Modify fails the flag is left unchanged, so the next call tries again.
    if (ep.Modify(udp.get(), paused ? 0u : static_cast<uint32_t>(EPOLLIN), kUdpTag).ok())
      udp_paused = paused;
  }

  void ReadDatagrams() {
    // At most max(1, worker_threads) datagrams are in the pool at once. With 4 workers, the fifth
    // stays in the kernel buffer and the socket is paused.
    const size_t limit = std::max<size_t>(1, opt.worker_threads);
    for (int i = 0; i < kBatch && udp.valid() && udp_in_flight < limit; ++i) {
      auto got = ReceiveDatagram(udp.get(), datagram_buf);
      if (!got.ok()) {
        if (got.error().err != EAGAIN && got.error().err != EWOULDBLOCK) {
          PostCounter("protect_udp_read_error");
        }
        break;
      }
      const Datagram& d = got.value();
      // Empty datagrams are skipped without being handed to the pool.
      if (d.wire_length == 0) continue;
      // Only loopback senders are served; others are counted and dropped.
      if (!d.from.IsLoopback()) {
        PostCounter("protect_udp_non_loopback_dropped");
        continue;
      }
      auto req = std::make_shared<ProtectRequest>();
      // A datagram shorter than the header reads as though zero bytes followed it.
      req->message.assign(datagram_buf.data(), d.length);
      if (req->message.size() < kHeaderSize) req->message.resize(kHeaderSize, '\0');
      req->origin.stream = false;
      req->origin.udp_sender = d.from;
      // A refused datagram is dropped, and reading stops until the next readiness event.
      if (!Dispatch(0, std::move(req))) break;
      ++udp_in_flight;
    }
    SetUdpPaused(udp_in_flight >= limit);
  }

  void FinishDatagram(ProtectRequest& req) {
    // Each completion frees a slot, so input resumes. No reply is sent when the handler set none
    // or the socket is gone.
    --udp_in_flight;
    SetUdpPaused(false);
    if (!req.reply || !udp.valid()) return;
    // The reply goes to the sender recorded when the datagram arrived.
    auto sent = SendDatagram(udp.get(), *req.reply, *req.origin.udp_sender);
    if (!sent.ok())
      ReportFailure("protect_udp_write_error", FromSys("protect_udp_write_error", sent.error()));
  }

  // --- stream ---------------------------------------------------------------------------------

  void SetInterest(Conn& c, uint32_t events) {
    if (c.interest == events) return;
    if (ep.Modify(c.fd.get(), events, c.id).ok()) c.interest = events;
  }

  void CloseConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    (void)ep.Remove(it->second->fd.get());
    conns.erase(it);
    --s.open_connections_;
  }

  void AcceptConnections() {
    for (int i = 0; i < kBatch && listener.valid(); ++i) {
      auto accepted = AcceptNonBlocking(listener.get());
      if (!accepted.ok()) {
        const int err = accepted.error().err;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        LogWarning("ProtectRouter socket write error", {{"error", accepted.error().Message()}});
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors: stop accepting until the next sweep instead of spinning.
          if (ep.Modify(listener.get(), 0, kListenerTag).ok()) listener_paused = true;
        }
        return;
      }
      if (conns.size() >= opt.max_connections) {
        PostCounter("protect_auds_connection_limit");
        continue;  // the accepted descriptor closes here
      }
      auto c = std::make_unique<Conn>(opt.max_frame);
      c->id = next_conn_id++;
      c->fd = std::move(accepted).value();
      c->origin.stream = true;
      // Each connection gets its own limiter. Copying `origin` into every request shares this one
      // limiter across that connection's requests.
      c->origin.presign_limiter = std::make_shared<PresignedURLRateLimiter>(s.clock_);
      auto cred = GetPeerCredentials(c->fd.get());
      // Failing to read peer credentials does not refuse the connection; the error text travels in
      // the origin to the handler.
      if (cred.ok()) {
        c->origin.peer = cred.value();
      } else {
        c->origin.peer_error = cred.error().Message();
      }
      // If epoll refuses it, the connection is dropped here and never counted as open.
      if (!ep.Add(c->fd.get(), EPOLLIN | EPOLLRDHUP, c->id).ok()) continue;
      c->interest = EPOLLIN | EPOLLRDHUP;
      // The first frame must arrive within the idle timeout.
      c->deadline = Now() + IdleTimeout();
      ++s.open_connections_;
      conns.emplace(c->id, std::move(c));
    }
  }

  // Takes frames out of the connection's buffer until one is handed to the pool, the buffer
  // needs more bytes, or the connection is closed.
  void Advance(Conn& c) {
    std::string frame;
    for (;;) {
      switch (c.decoder.Next(frame)) {
        case StreamFrameDecoder::Status::kNeedMore:
          // The deadline set when the connection began waiting for this frame stands: a peer
          // that trickles bytes cannot hold the connection beyond it.
          if (c.decoder.Buffered() == 0) c.decoder.ShrinkToFit();
          SetInterest(c, EPOLLIN | EPOLLRDHUP);
          return;
        case StreamFrameDecoder::Status::kTooLarge:
          PostCounter("protect_auds_frame_too_large");
          LogWarning("protect frame exceeds the size limit, closing the connection",
                     {{"limit", static_cast<int64_t>(opt.max_frame)}});
          CloseConn(c.id);
          return;
        case StreamFrameDecoder::Status::kFrame:
          break;
      }
      if (frame.size() < kHeaderSize) {
        // No header: nothing is replied, not even "{}".
        LogWarning("packet from protect is unexpectedly short (garbage) - dumping to avoid panic",
                   {{"length", static_cast<int64_t>(frame.size())}, {"packet", frame}});
        continue;
      }
      auto req = std::make_shared<ProtectRequest>();
      req->message = std::move(frame);
      req->origin = c.origin;
      // A request the pool refuses closes the connection rather than leaving it unanswered.
      if (!Dispatch(c.id, std::move(req))) {
        CloseConn(c.id);
        return;
      }
      c.in_flight = true;
      // Reading stops while the request is in the pool. Bytes already buffered wait until
      // FinishStream calls Advance again.
      SetInterest(c, 0);
      return;
    }
  }

  void ReadConn(Conn& c) {
    auto got = ReadSome(c.fd.get(), read_buf);
    if (!got.ok()) {
      const int err = got.error().err;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      ReportFailure("protect_auds_read_error", FromSys("protect_auds_read_error", got.error()));
      CloseConn(c.id);
      return;
    }
    // Frames buffered but not yet dispatched are discarded with the connection.
    if (got.value() == 0) {  // the peer closed: end quietly
      CloseConn(c.id);
      return;
    }
    c.decoder.Append(std::string_view(read_buf.data(), got.value()));
    Advance(c);
  }

  // Writes what is pending; true when everything went out.
  bool Flush(Conn& c) {
    while (c.out_off < c.out.size()) {
      auto n = SendSome(c.fd.get(), std::string_view(c.out).substr(c.out_off));
      if (!n.ok()) {
        const int err = n.error().err;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          // Only EPOLLOUT is watched while a reply is pending, so no new input is read until it is
          // written.
          SetInterest(c, EPOLLOUT);
          return false;
        }
        ReportFailure("protect_auds_write_error", FromSys("protect_auds_write_error", n.error()));
        CloseConn(c.id);
        return false;
      }
      c.out_off += n.value();
    }
    // Swapping with an empty string releases the reply's memory, not just its length.
    std::string().swap(c.out);
    c.out_off = 0;
    return true;
  }

  void FinishStream(uint64_t id, ProtectRequest& req) {
    auto it = conns.find(id);
    if (it == conns.end()) return;  // the peer went away meanwhile
    Conn& c = *it->second;
    c.in_flight = false;
    // The handler asked for the connection to close, so no reply is written.
    if (req.close_connection) {
      CloseConn(id);
      return;
    }
    if (req.reply) {
      c.out = EncodeStreamFrame(*req.reply);
      c.out_off = 0;
      c.deadline = Now() + IdleTimeout();  // the write's deadline
      // If the write is not complete, ConnEvent finishes it on EPOLLOUT; if the connection was
      // closed, it is gone.
      if (!Flush(c)) return;
    }
    c.deadline = Now() + IdleTimeout();  // the next frame's deadline
    Advance(c);
  }

  void ConnEvent(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    // While a reply is pending, an error or hang-up closes the connection. A finished write gets a
    // fresh deadline and moves on to the next frame.
    if (!c.out.empty()) {
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        CloseConn(id);
        return;
      }
      if ((events & EPOLLOUT) != 0 && Flush(c)) {
        c.deadline = Now() + IdleTimeout();
        Advance(c);
      }
      return;
    }
    if (c.in_flight) {
      // Only hang-ups are reported while a message is in the pool; its reply cannot be
      // delivered any more.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) CloseConn(id);
      return;
    }
    // Hang-ups and errors go through ReadConn too, where a zero-byte read or a read error closes
    // the connection.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) ReadConn(c);
  }

  void Sweep(MonoTime now) {
    // Ids are collected first because CloseConn erases from the map being walked.
    std::vector<uint64_t> expired;
    for (auto& [id, c] : conns) {
      if (!c->in_flight && now >= c->deadline) expired.push_back(id);
    }
    for (uint64_t id : expired) {
      const bool writing = !conns[id]->out.empty();
      if (writing) {
        ReportFailure("protect_auds_write_error",
                      MakeAgentError("protect_auds_write_error", "write deadline exceeded"));
      } else {
        PostCounter("protect_auds_timeout");
      }
      CloseConn(id);
    }
    // Re-arms a listener that was paused when descriptors ran out; if Modify fails, the next sweep
    // tries again.
    if (listener_paused && listener.valid() &&
        ep.Modify(listener.get(), EPOLLIN, kListenerTag).ok()) {
      listener_paused = false;
    }
  }

  // --- the loop -----------------------------------------------------------------------------

  void Poll(int timeout_ms, bool serve_input) {
    epoll_event events[kMaxEvents];
    auto n = ep.Wait(events, timeout_ms);
    if (!n.ok()) {
      LogError("protect event loop wait failed", {{"error", n.error().Message()}});
      // The short sleep keeps a persistently failing wait from spinning the loop.
      s.clock_.SleepFor(std::chrono::milliseconds(10));
      return;
    }
    for (size_t i = 0; i < n.value(); ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        DrainEventFd(wake.get());
      } else if (tag == kUdpTag) {
        // During the drain, UDP and listener events are ignored; connection events and completions
        // are still handled.
        if (serve_input) ReadDatagrams();
      } else if (tag == kListenerTag) {
        if (serve_input) AcceptConnections();
      } else {
        ConnEvent(tag, events[i].events);
      }
    }
    TakeCompletions();
  }

  // Up to the next timer of the loop or the run's deadline. A stop request, a finished message
  // and a hand-moved clock all signal the wake-up descriptor, so nothing else needs a look.
  int NextTimeout(const Context& ctx, MonoTime now) const {
    // E.g. no deadline, both sockets open and no connections gives -1, an unlimited wait. A UDP
    // retry due in 250 ms gives 250.
    MonoTime until = ctx.Deadline().value_or(MonoTime::max());
    if (udp_enabled && !udp.valid()) until = std::min(until, udp_retry_at);
    if (stream_enabled && !listener.valid()) until = std::min(until, stream_retry_at);
    if (!conns.empty() || listener_paused) until = std::min(until, next_sweep);
    return MillisUntil(now, until);
  }

  void Serve(const Context& ctx) {
    while (!ctx.Done()) {
      const MonoTime now = Now();
      OpenDueSockets(now);
      if (now >= next_sweep) {
        Sweep(now);
        next_sweep = now + kSweepInterval;
      }
      // Now is read again, because opening sockets and sweeping take time after `now` was taken.
      Poll(NextTimeout(ctx, Now()), /*serve_input=*/true);
    }
  }

  // The run ended: stop listening at once, read nothing new, write the replies already owed.
  void Drain() {
    // Closing the listener drops any connections still waiting in its backlog.
    if (listener.valid()) {
      (void)ep.Remove(listener.get());
      listener.reset();
    }
    SetUdpPaused(true);
    for (auto& [id, c] : conns) {
      // Idle connections stop reading; those in flight or writing still need their events.
      if (!c->in_flight && c->out.empty()) SetInterest(*c, 0);
    }
    const MonoTime until = Now() + opt.drain_limit;
    auto owed = [&] {
      if (s.in_flight_.load() > 0) return true;
      for (auto& [id, c] : conns) {
        if (!c->out.empty()) return true;
      }
      return false;
    };
    // The drain ends when nothing is owed or the limit passes, whichever comes first.
    while (owed() && Now() < until) {
      Poll(MillisUntil(Now(), until), /*serve_input=*/false);
      // A reply written during the drain must not start the next frame.
      for (auto& [id, c] : conns) {
        if (!c->in_flight && c->out.empty()) SetInterest(*c, 0);
      }
    }
    // Handlers still running see the cancellation. After Shutdown, their completions are taken
    // once more, so their replies can still be attempted.
    work_ctx.Cancel();
    pool.Shutdown();
    TakeCompletions();
    // Connections still open are uncounted in one step before being destroyed.
    s.open_connections_ -= conns.size();
    conns.clear();
    // UDP is released only after the last completions, so datagram replies taken just above could
    // still be sent.
    udp.reset();
  }
};

std::string ProtectUdpAddress(const SorvelSettings& settings) {
  return settings.protect.ip_address + ":" + std::to_string(settings.protect.port);
}

ProtectSocketServer::ProtectSocketServer(ProtectServerOptions options, RouterDeps deps,
                                         const Clock& clock)
    : options_(std::move(options)), deps_(deps), clock_(clock) {}

ProtectSocketServer::~ProtectSocketServer() = default;

Status ProtectSocketServer::Run(const Context& ctx) {
  auto ep = Epoll::Create();
  // Setup failures return before any socket is opened, so no ready flag is ever set for this run.
  if (!ep.ok()) return MakeAgentError("protect_router_failed", ep.error().Message());
  auto wake = MakeEventFd();
  if (!wake.ok()) return MakeAgentError("protect_router_failed", wake.error().Message());
  if (auto added = ep.value().Add(wake.value().get(), EPOLLIN, kWakeTag); !added.ok()) {
    return MakeAgentError("protect_router_failed", added.error().Message());
  }
  Impl impl(*this, std::move(ep).value(), std::move(wake).value());
  const int wake_fd = impl.wake.get();
  // The loop's timers and the drain's limit run on the server's clock, the run's deadline on the
  // context's: moving either by hand wakes the loop.
  AdvanceWatch clock_moved = clock_.WatchAdvance([wake_fd] { SignalEventFd(wake_fd); });
  AdvanceWatch ctx_clock_moved;
  // Watching the same clock twice would only wake the loop twice per move.
  if (&ctx.clock() != &clock_) {
    ctx_clock_moved = ctx.clock().WatchAdvance([wake_fd] { SignalEventFd(wake_fd); });
  }
  {
    // The callback lives only while Serve runs; the drain's waits end by its limit or when nothing
    // is owed.
    std::stop_callback on_stop(ctx.StopToken(), [wake_fd] { SignalEventFd(wake_fd); });
    impl.Serve(ctx);
  }
  impl.Drain();
  {
    std::lock_guard lock(ready_mu_);
    // UdpAddress is empty once the run has ended.
    udp_bound_.reset();
  }
  return ctx.Err();
}

bool ProtectSocketServer::WaitReady(Duration limit) const {
  std::unique_lock lock(ready_mu_);
  // A channel whose option is empty counts as ready. The result is true only if both are ready
  // before `limit`.
  return ready_cv_.wait_for(lock, limit, [&] {
    return (options_.udp_address.empty() || udp_ready_) &&
           (options_.stream_name.empty() || stream_ready_);
  });
}

std::optional<IpAddress> ProtectSocketServer::UdpAddress() const {
  std::lock_guard lock(ready_mu_);
  return udp_bound_;
}

}  // namespace sv::protect
