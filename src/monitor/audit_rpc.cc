/*
 * Carries the JSON-RPC exchange between the agent and the audit companion over TCP.
 * RpcFrameScanner finds where one JSON object ends in a byte stream, so the server and
 * CallAuditRpc can cut complete frames out of partial reads. AuditRpcServer listens with retries,
 * checks each accepted peer, and serves connections one at a time, dispatching each frame to a
 * registered method. CallAuditRpc makes one request under a deadline and accepts only an integer
 * result. Blocking waits use poll together with an eventfd that cancellation signals, so a stop
 * ends them at once.
 */
#include "monitor/audit_rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <stop_token>

#include "base/log.h"

namespace sv::monitor {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

AgentError Malformed(std::string_view why) {
  PostCounter("auditd_rpc_malformed");
  return MakeAgentError("auditd_rpc_malformed", why);
}

// Milliseconds until `deadline`, for poll(); 0 when it has passed.
int MillisUntil(const Clock& clock, MonoTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.MonotonicNow())
          .count();
  if (left <= 0) return 0;
  // The value is clamped to 2^30 ms so it fits poll's int timeout. A far deadline such as
  // MonoTime::max() only makes WaitFd wake and poll again.
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

enum class Ready { kReady, kWoken, kTimeout, kError };

// Waits until `fd` has `events` or `wake_fd` is signalled or `deadline` passes.
Ready WaitFd(int fd, short events, int wake_fd, const Clock& clock, MonoTime deadline) {
  for (;;) {
    const int ms = MillisUntil(clock, deadline);
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int rc = ::poll(p.data(), wake_fd >= 0 ? 2 : 1, ms);
    // An interrupted poll is retried, with the timeout recomputed from the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Ready::kError;
    // A wake-up is reported even if `fd` became ready at the same moment, so cancellation takes
    // precedence.
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return Ready::kWoken;
    if (rc == 0) {
      if (clock.MonotonicNow() >= deadline) return Ready::kTimeout;
      continue;
    }
    return Ready::kReady;
  }
}

// Writes all of `data`; false on an error, a wake-up or the deadline.
bool WriteAll(int fd, std::string_view data, int wake_fd, const Clock& clock, MonoTime deadline) {
  // SendSome may take only part of the data, so the rest is resent from where it stopped. Only
  // EAGAIN or EWOULDBLOCK leads to waiting for POLLOUT.
  while (!data.empty()) {
    auto sent = SendSome(fd, data);
    if (sent.ok()) {
      data.remove_prefix(sent.value());
      continue;
    }
    if (sent.error().err != EAGAIN && sent.error().err != EWOULDBLOCK) return false;
    if (WaitFd(fd, POLLOUT, wake_fd, clock, deadline) != Ready::kReady) return false;
  }
  return true;
}

// "host:port" or "[v6]:port".
SysResult<IpAddress> ParseListenAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return MakeSysError(EINVAL, "listen", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port_text = text.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // Empty, trailing-junk ("80x"), negative and over-65535 ports are rejected.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return MakeSysError(EINVAL, "listen", text);
  }
  return MakeIpAddress(host, static_cast<uint16_t>(port));
}

}  // namespace

// The scan is resumable: pos_ and the string, escape and depth state survive between calls, so the
// same buffer must be passed again with its prefix unchanged. It returns 0 while the object is
// incomplete. Otherwise it returns the length through the closing brace, counting leading
// whitespace: "  {}x" gives 4.
Result<FrameEnd> RpcFrameScanner::Scan(std::string_view buf) {
  for (; pos_ < buf.size(); ++pos_) {
    const char c = buf[pos_];
    if (!started_) {
      if (IsJsonSpace(c)) continue;
      if (c != '{') return Malformed("a frame must be a JSON object");
      started_ = true;
      depth_ = 1;
      continue;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        // arrays_ holds one bit per depth: a '[' opened at depth d sets bit d and a '{' clears it,
        // so each closer can be checked against its opener. In {"a":[1]}, the '[' sets bit 1 and
        // the ']' finds it set.
        if (depth_ >= kMaxRpcDepth) return Malformed("frame nested too deeply");
        if (c == '[') {
          arrays_ |= uint64_t{1} << depth_;
        } else {
          arrays_ &= ~(uint64_t{1} << depth_);
        }
        ++depth_;
        break;
      case '}':
      case ']': {
        --depth_;
        const bool array = (arrays_ >> depth_) & 1;
        if (array != (c == ']')) return Malformed("unbalanced frame");
        if (depth_ == 0) {
          ++pos_;
          return FrameEnd{pos_};
        }
        break;
      }
      default:
        break;
    }
  }
  return FrameEnd{0};
}

Result<FrameEnd> FindRpcFrameEnd(std::string_view buf) {
  RpcFrameScanner scanner;
  return scanner.Scan(buf);
}

// Params are wrapped in a one-element array. The replace handler substitutes invalid UTF-8 instead
// of throwing, and the trailing newline ends the frame.
std::string EncodeRpcRequest(std::string_view method, const nlohmann::json& param, uint64_t id) {
  nlohmann::json j = {{"method", method}, {"params", nlohmann::json::array({param})}, {"id", id}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Exactly one of result and error is null. The error text is the details, or the code when the
// details are empty.
std::string EncodeRpcResponse(const nlohmann::json& id, const Result<nlohmann::json>& result) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = id;
  if (result.ok()) {
    j["result"] = result.value();
    j["error"] = nullptr;
  } else {
    j["result"] = nullptr;
    j["error"] = result.error().details.empty() ? result.error().code : result.error().details;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

AuditRpcServer::AuditRpcServer(AuditRpcServerOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

void AuditRpcServer::Register(std::string name, RpcMethod method) {
  methods_[std::move(name)] = std::move(method);
}

std::optional<IpAddress> AuditRpcServer::BoundAddress() const {
  std::lock_guard lock(mu_);
  return bound_;
}

// Returns true once Run has bound its listener, and false if `limit` passes first.
bool AuditRpcServer::WaitReady(Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return bound_.has_value(); });
}

// The id is echoed as given, or null when absent. An array of params passes its first element as
// the single argument (null when the array is empty); any other params value is passed directly.
std::string AuditRpcServer::Dispatch(const nlohmann::json& request) {
  nlohmann::json id = nullptr;
  if (auto it = request.find("id"); it != request.end()) id = *it;
  auto m = request.find("method");
  if (m == request.end() || !m->is_string()) {
    return EncodeRpcResponse(
        id, MakeAgentError("auditd_rpc_malformed", "rpc: service/method request ill-formed"));
  }
  const std::string name = m->get<std::string>();
  auto method = methods_.find(name);
  if (method == methods_.end()) {
    PostCounter("auditd_rpc_unknown_method");
    return EncodeRpcResponse(
        id, MakeAgentError("auditd_rpc_unknown_method", "rpc: can't find method " + name));
  }
  nlohmann::json param = nullptr;
  if (auto p = request.find("params"); p != request.end()) {
    if (p->is_array()) {
      if (!p->empty()) param = p->front();
    } else {
      param = *p;
    }
  }
  // Only JSON exceptions thrown by a method become an error reply.
  Result<nlohmann::json> result = MakeAgentError("auditd_rpc_method_failed", "method failed");
  try {
    result = method->second(param);
  } catch (const nlohmann::json::exception& e) {
    result = MakeAgentError("auditd_rpc_method_failed", e.what());
  }
  return EncodeRpcResponse(id, result);
}

// Every complete frame already in buf is answered before more is read, so requests sent together
// get their replies in order. The loop returns on malformed or oversized input, a failed write,
// idle timeout, wake-up, a read error or end of stream.
void AuditRpcServer::ServeConnection(int fd, int wake_fd, const Context& ctx) {
  std::string buf;
  RpcFrameScanner scanner;
  MonoTime idle_deadline = clock_.MonotonicNow() + options_.idle_timeout;
  std::array<char, 16384> chunk;
  while (!ctx.Done()) {
    for (;;) {
      auto end = scanner.Scan(buf);
      if (!end.ok()) {
        LogWarning("Malformed audit companion message", {{"error", end.error().details}});
        return;
      }
      const size_t len = end.value().length;
      // Length 0 means no complete frame yet. A complete frame over max_frame, or an incomplete
      // buffer already past it, ends the connection instead of buffering more.
      if (len == 0 || len > options_.max_frame) {
        if (buf.size() > options_.max_frame) {
          PostCounter("auditd_rpc_frame_too_large");
          LogWarning("Audit companion message too large", {{"error", "frame over the size cap"}});
          return;
        }
        break;
      }
      nlohmann::json request;
      try {
        request = nlohmann::json::parse(std::string_view(buf).substr(0, len));
      } catch (const nlohmann::json::exception& e) {
        PostCounter("auditd_rpc_malformed");
        LogWarning("Malformed audit companion message", {{"error", e.what()}});
        return;
      }
      const std::string reply = Dispatch(request);
      if (!WriteAll(fd, reply, wake_fd, clock_, clock_.MonotonicNow() + options_.write_timeout)) {
        return;
      }
      // The answered frame is removed and the scanner restarted, because its position counted from
      // the old buffer start.
      buf.erase(0, len);
      scanner.Reset();
      // The idle deadline restarts only after a reply, not on partial reads.
      idle_deadline = clock_.MonotonicNow() + options_.idle_timeout;
    }
    switch (WaitFd(fd, POLLIN, wake_fd, clock_, idle_deadline)) {
      case Ready::kReady:
        break;
      case Ready::kTimeout:
        PostCounter("auditd_rpc_idle_timeout");
        return;
      default:
        return;
    }
    auto n = ReadSome(fd, chunk);
    if (!n.ok()) {
      if (n.error().err == EAGAIN || n.error().err == EWOULDBLOCK) continue;
      return;
    }
    if (n.value() == 0) return;
    buf.append(chunk.data(), n.value());
  }
}

void AuditRpcServer::Run(const Context& ctx) {
  auto wake = MakeEventFd();
  if (!wake.ok()) {
    LogError("audit companion server cannot start", {{"error", wake.error().Message()}});
    return;
  }
  const int wake_fd = wake.value().get();
  // Cancellation signals the eventfd, which ends any WaitFd poll immediately.
  std::stop_callback on_stop(ctx.StopToken(), [wake_fd] { SignalEventFd(wake_fd); });

  UniqueFd listener;
  Duration backoff = options_.first_retry;
  while (!ctx.Done()) {
    // The address is read again on every attempt, so a changed setting is picked up while
    // retrying. The backoff doubles up to max_retry: with 1 s and 8 s the waits are 1, 2, 4, 8, 8
    // s.
    const std::string text = options_.address();
    auto addr = ParseListenAddress(text);
    auto l = addr.ok() ? ListenTcpNonBlocking(addr.value(), 16) : SysResult<UniqueFd>(addr.error());
    if (l.ok()) {
      listener = std::move(l).value();
      break;
    }
    LogWarning("C&C failure - retrying", {{"error", l.error().Message()}, {"address", text}});
    if (!ctx.Sleep(backoff)) return;
    backoff = std::min(backoff * 2, options_.max_retry);
  }
  if (!listener.valid()) return;
  // If the bound address cannot be read, bound_ stays empty and WaitReady callers time out.
  if (auto a = LocalAddress(listener.get()); a.ok()) {
    std::lock_guard lock(mu_);
    bound_ = a.value();
  }
  cv_.notify_all();

  while (!ctx.Done()) {
    // There is no deadline here: only a connection or the eventfd ends the wait.
    const Ready r = WaitFd(listener.get(), POLLIN, wake_fd, clock_, MonoTime::max());
    if (r == Ready::kWoken) break;
    if (r != Ready::kReady) continue;
    auto conn = AcceptNonBlocking(listener.get());
    if (!conn.ok()) continue;
    // The peer check runs before any byte is read, and a refused peer is counted.
    if (Status st = options_.peer_check(conn.value().get()); !st.ok()) {
      PostCounter("auditd_rpc_peer_rejected");
      LogWarning("Refused an audit companion connection", {{"error", st.error().details}});
      continue;
    }
    // The connection is served inline, so a second one waits in the listen backlog of 16 until
    // this one ends.
    ServeConnection(conn.value().get(), wake_fd, ctx);
  }
  std::lock_guard lock(mu_);
  // bound_ is cleared so BoundAddress() reports nothing once the server has stopped.
  bound_.reset();
}

// Makes one request and reads one answer on a fresh connection, all within options.deadline. Every
// failure goes through `fail` and so is counted in auditd_rpc_publish_errors.
Result<int64_t> CallAuditRpc(const Context& ctx, const AuditRpcCallOptions& options,
                             std::string_view method, const nlohmann::json& param) {
  auto fail = [](std::string_view code, std::string details) -> AgentError {
    PostCounter("auditd_rpc_publish_errors");
    return MakeAgentError(code, std::move(details));
  };
  const Clock& clock = ctx.clock();
  Context call = ctx.WithTimeout(options.deadline);
  const MonoTime deadline = *call.Deadline();
  auto addr = MakeIpAddress(options.host, options.port);
  if (!addr.ok()) return fail("connection_unavailable", "connection unavailable");
  // The connect gets the time left, but at least 1 ms, so a nearly spent deadline still makes one
  // attempt.
  auto conn = ConnectTcp(addr.value(), std::max(1, MillisUntil(clock, deadline)));
  if (!conn.ok()) return fail("connection_unavailable", "connection unavailable");
  const int fd = conn.value().get();
  if (Status st = options.peer_check(fd); !st.ok()) {
    return fail("connection_unavailable", "connection unavailable: " + st.error().details);
  }
  auto wake = MakeEventFd();
  if (!wake.ok()) return fail("auditd_rpc_call_failed", wake.error().Message());
  const int wake_fd = wake.value().get();
  std::stop_callback on_stop(call.StopToken(), [wake_fd] { SignalEventFd(wake_fd); });

  // Ids are process-wide and increasing, so concurrent calls never share one and each reply can be
  // matched to its request.
  static std::atomic<uint64_t> next_id{1};
  const uint64_t id = next_id.fetch_add(1);
  // The socket is made non-blocking so reads and writes return EAGAIN, and every wait stays
  // bounded by the deadline and cancellation.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("auditd_rpc_call_failed", "fcntl failed");
  }
  if (!WriteAll(fd, EncodeRpcRequest(method, param, id), wake_fd, clock, deadline)) {
    return fail("auditd_rpc_call_failed", "sending the request failed");
  }
  std::string buf;
  RpcFrameScanner scanner;
  std::array<char, 16384> chunk;
  size_t frame_len = 0;
  // Reads until the scanner reports a whole frame. Any bytes after that frame are ignored.
  for (;;) {
    auto end = scanner.Scan(buf);
    if (!end.ok()) return fail("auditd_rpc_call_failed", end.error().details);
    frame_len = end.value().length;
    if (frame_len > options.max_frame) return fail("auditd_rpc_call_failed", "answer too large");
    if (frame_len > 0) break;
    if (buf.size() > options.max_frame) return fail("auditd_rpc_call_failed", "answer too large");
    const Ready r = WaitFd(fd, POLLIN, wake_fd, clock, deadline);
    if (r == Ready::kTimeout)
      return fail("auditd_rpc_call_failed", "no answer before the deadline");
    if (r != Ready::kReady) return fail("auditd_rpc_call_failed", "call cancelled");
    auto n = ReadSome(fd, chunk);
    if (!n.ok()) {
      if (n.error().err == EAGAIN || n.error().err == EWOULDBLOCK) continue;
      return fail("auditd_rpc_call_failed", n.error().Message());
    }
    if (n.value() == 0)
      return fail("auditd_rpc_call_failed", "connection closed before the answer");
    buf.append(chunk.data(), n.value());
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(std::string_view(buf).substr(0, frame_len));
  } catch (const nlohmann::json::exception& e) {
    return fail("auditd_rpc_call_failed", e.what());
  }
  auto id_it = answer.find("id");
  // The answer must carry the same unsigned id that was sent.
  if (id_it == answer.end() || !id_it->is_number_unsigned() || id_it->get<uint64_t>() != id) {
    return fail("auditd_rpc_call_failed", "answer to another request");
  }
  if (auto e = answer.find("error"); e != answer.end() && !e->is_null()) {
    return fail("auditd_rpc_call_failed", e->is_string() ? e->get<std::string>() : e->dump());
  }
  auto r = answer.find("result");
  // The result must be a number. A whole float such as 200.0 becomes 200, while 2.5 is refused.
  if (r == answer.end() || !r->is_number()) {
    return fail("auditd_rpc_call_failed", "the answer is not an integer");
  }
  if (r->is_number_integer()) return r->get<int64_t>();
  const double d = r->get<double>();
  if (d != static_cast<double>(static_cast<int64_t>(d))) {
    return fail("auditd_rpc_call_failed", "the answer is not an integer");
  }
  return static_cast<int64_t>(d);
}

}  // namespace sv::monitor
