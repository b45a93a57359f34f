// JSON-RPC 1.0 between the agent and the audit companion program, over loopback TCP, in both
// directions: the agent serves the "Auditd" service (AuditRpcServer) and calls the companion's
// server (CallAuditRpc).
//
// Framing. The stream carries one JSON object per request or response, back to back; white space
// (the writer puts one "\n" after each object) may separate them and is skipped. An object ends
// where its outermost "}" closes (strings and escapes are honoured), so no length prefix is
// needed. A request is {"method": "<Service>.<Method>", "params": [<argument>], "id": <id>}; the
// method receives the first element of "params" (null when the list is empty or absent). A
// response is {"id": <the request's id>, "result": <value>, "error": null} or, for a failed
// call, {"id": ..., "result": null, "error": "<text>"}. Limits on what a peer may send: an object
// larger than `max_frame` bytes or nested deeper than kMaxRpcDepth levels, or text that is not an
// object, closes the connection ("auditd_rpc_frame_too_large", "auditd_rpc_malformed").
//
// Peers. Only peers whose socket belongs to root are served or called (the check is injectable
// for tests); any other peer is closed at once ("auditd_rpc_peer_rejected"). A served
// connection that sends nothing for `idle_timeout` is closed ("auditd_rpc_idle_timeout"); a
// reply that cannot be written within `write_timeout` closes it. A call waits at most its
// deadline for the connection and the answer.
//
// The server serves one connection at a time, to its end, as the companion expects. When the
// run's context ends, the listener and the current connection are closed at once.
//
// Thread safety: Register before Run; Run is called once, by one thread; BoundAddress and
// WaitReady from any thread. CallAuditRpc from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "monitor/audit_peer.h"
#include "os/socket.h"

namespace sv::monitor {

inline constexpr size_t kMaxRpcFrame = 1 << 20;
inline constexpr int kMaxRpcDepth = 64;  // at most 64: the scanner keeps one bit per level

// Where the first JSON object of `buf` ends. `length` is 0 while the object is incomplete;
// otherwise the bytes to consume (leading white space and the object). Errors
// ("auditd_rpc_malformed"): the first non-space byte does not open an object, a stray closing
// bracket, or nesting deeper than kMaxRpcDepth.
struct FrameEnd {
  size_t length = 0;
};
Result<FrameEnd> FindRpcFrameEnd(std::string_view buf);

// The same search, resumable: Scan looks only at the bytes added since its last call, so a
// frame that arrives a byte at a time costs linear work. Reset after consuming a frame.
class RpcFrameScanner {
 public:
  Result<FrameEnd> Scan(std::string_view buf);
  void Reset() { *this = RpcFrameScanner(); }

 private:
  size_t pos_ = 0;
  int depth_ = 0;
  uint64_t arrays_ = 0;  // bit d: the bracket open at depth d is "[" (depth <= kMaxRpcDepth)
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
};

// Encodes a request or a response as one frame ("\n" included).
std::string EncodeRpcRequest(std::string_view method, const nlohmann::json& param, uint64_t id);
std::string EncodeRpcResponse(const nlohmann::json& id, const Result<nlohmann::json>& result);

// A method receives its argument and returns its result, or an error whose details are sent
// as the response's "error".
using RpcMethod = std::function<Result<nlohmann::json>(const nlohmann::json& param)>;

struct AuditRpcServerOptions {
  // The address to listen on, "host:port" (numeric host; IPv6 in brackets), read before every
  // attempt.
  std::function<std::string()> address;
  size_t max_frame = kMaxRpcFrame;
  Duration idle_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(10);
  Duration first_retry = std::chrono::milliseconds(50);
  Duration max_retry = std::chrono::seconds(30);
  PeerCheck peer_check = RequireRootTcpPeer;
};

class AuditRpcServer {
 public:
  AuditRpcServer(AuditRpcServerOptions options, const Clock& clock);
  AuditRpcServer(const AuditRpcServer&) = delete;
  AuditRpcServer& operator=(const AuditRpcServer&) = delete;

  // `name` is "Service.Method".
  void Register(std::string name, RpcMethod method);

  // Listens (retrying with a doubling back-off, logging "C&C failure - retrying"), then accepts
  // and serves connections one at a time until `ctx` ends.
  void Run(const Context& ctx);

  // The bound address once listening (port 0 binds an ephemeral port).
  std::optional<IpAddress> BoundAddress() const;
  bool WaitReady(Duration limit) const;

 private:
  struct Loop;
  void ServeConnection(int fd, int wake_fd, const Context& ctx);
  std::string Dispatch(const nlohmann::json& request);

  const AuditRpcServerOptions options_;
  const Clock& clock_;
  std::map<std::string, RpcMethod> methods_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<IpAddress> bound_;  // guarded by mu_
};

struct AuditRpcCallOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  Duration deadline = std::chrono::seconds(10);  // connect, send and answer together
  size_t max_frame = kMaxRpcFrame;
  PeerCheck peer_check = RequireRootTcpPeer;
};

// Calls `method` with `param` and returns the integer result. Errors: "connection_unavailable"
// (no connection, or a peer refused by the check), "auditd_rpc_call_failed" (the call's error,
// a malformed or non-integer answer, a closed connection, or the deadline passed). Every
// failure posts "auditd_rpc_publish_errors".
Result<int64_t> CallAuditRpc(const Context& ctx, const AuditRpcCallOptions& options,
                             std::string_view method, const nlohmann::json& param);

}  // namespace sv::monitor
