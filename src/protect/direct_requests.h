// Direct runtime-protection requests (message type 10): a small request/response protocol
// carried in the `rasp` member of an activation. With the reply flag set the router asks
// HandleDirectRequest on the connection's own task and writes the reply; without it the body
// goes to the direct RASP worker (direct_workers.h), which calls Process with `waiting` false.
//
//   "rules_engine:detection"       an activation (kind "rasp") for the activation path; with
//                                  action "block", a visitor block event
//   "state:get|inc|clear"          the visitor's state object from the visitor state cache
//   "site-audit-log:report"        a presigned PUT URL for a site audit log, or the failure
//   "config:per-user-bitmask"      the feature mask of the most specific per-user path entry
//   any other action               a RASP item (file state and activation) for the cloud
//
// Failure replies are exact: "{\"success\":false}" (17 bytes) or "{}".
//
// Block events honour `related_ips` only for a message that came over the stream socket and
// only for addresses the connection verifier confirms belong to connections of the peer
// process: a UDP datagram carries no credentials, and a local account must not be able to make
// the agent block an arbitrary address. Without a verification nothing is blocked and
// "protect_rasp_unverified_visitor_ip_not_blocked" is counted.
//
// Detections hand their activation and block event to a bounded pool, so the reply waits for
// neither file hashing nor firewall work; when the pool is full the work is dropped and counted
// ("protect_rasp_task_dropped"). A synchronous generic event's item is published as a batch of
// one on the same pool.
//
// Ownership: keeps what DirectRequestDeps names (which must outlive it); owns the process-wide
// upload-URL limiter and the task pool. Thread safety: every method may be called from any
// thread at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "cloud/object_keys.h"
#include "cloud/sigv4.h"
#include "core/settings.h"
#include "protect/direct_message.h"
#include "protect/direct_presign_limiter.h"
#include "protect/direct_settings.h"
#include "protect/router.h"
#include "visitors/visitor_state_cache.h"

namespace sv::protect {

// The verified-visitor check: which addresses of a visitor the peer process is really
// connected to.
class ConnectionVerifier {
 public:
  virtual ~ConnectionVerifier() = default;
  // The visitor's cached verified addresses; nullopt when the cache holds no entry.
  virtual std::optional<std::vector<std::string>> Get(const std::string& visitor_id) = 0;
  // The addresses among `addresses` that connections of the peer (`peer_pid`) confirm.
  virtual Result<std::vector<std::string>> Verify(const Context& ctx, int64_t peer_pid,
                                                  const std::string& visitor_id,
                                                  const std::vector<std::string>& addresses) = 0;
};

// The temporary-block manager: blocks what its tiers call for and returns how many of
// `addresses` are blocked after the call.
class TemporaryBlocker {
 public:
  virtual ~TemporaryBlocker() = default;
  virtual int Handle(const Context& ctx, const std::vector<std::string>& addresses,
                     const std::map<std::string, int64_t>& counts) = 0;
};

using LogMonitorFn = std::function<void(std::string_view key, const AgentError& error)>;

struct DirectRequestDeps {
  const Clock* clock = nullptr;                                     // REQUIRES: non-null
  std::function<std::shared_ptr<const SorvelSettings>()> settings;  // REQUIRES: set
  visitors::VisitorStateCache* visitors = nullptr;                  // null: no state cache
  ConnectionVerifier* verifier = nullptr;  // null: no address is ever verified
  TemporaryBlocker* blocker = nullptr;     // null: nothing is blocked
  // The storage client's presigning; empty (or answering nullopt from `storage_ready`) when the
  // client is absent.
  std::function<bool()> storage_ready;
  std::function<Result<PresignedRequest>(const Context& ctx, const std::string& key)> presign;
  std::function<KeyOwner()> login;  // enterprise and agent id; empty: unauthenticated
  // `getProtectFileState`; empty: every file is unavailable.
  std::function<Result<file::AgentFile>(const Context& ctx, const std::string& path)> file_state;
  // The activation path of a detection (kind "rasp"); runs on the pool. Empty: dropped.
  std::function<void(const Context& ctx, ProtectActivationMsg activation,
                     const std::string& payload_owner)>
      activation_path;
  // Publishes a batch of RASP items (`FlushRaspDirectMsgs`); empty: nothing is published.
  std::function<void(const Context& ctx, std::vector<RaspItem> items)> publish;
  LogMonitorFn log_monitor;  // may be empty
  size_t pool_threads = 2;
  size_t pool_backlog = 256;
};

struct DirectResult {
  std::optional<RaspItem> item;
  std::optional<std::string> reply;
};

class DirectRequestService final : public DirectRequestHandler {
 public:
  explicit DirectRequestService(DirectRequestDeps deps);
  ~DirectRequestService() override;

  // `ProcessRaspDirectItem`.
  DirectResult Process(const Context& ctx, std::string_view body, const MessageOrigin& origin,
                       bool waiting);

  // The router's synchronous path: the reply, and a RASP item published as a batch of one.
  std::optional<std::string> HandleDirectRequest(std::string_view body, const MessageOrigin& origin,
                                                 const Context& ctx) override;

  std::shared_ptr<const DirectSettings> Settings();
  PresignedURLRateLimiter& global_limiter() { return global_limiter_; }
  // Waits for the pool's queued tasks to finish and stops it (tests and the end of the process).
  void Shutdown() { pool_.Shutdown(); }

 private:
  void LogMonitor(std::string_view key, std::string_view context, std::string_view error = "");
  std::optional<std::string> HandleDetection(const Context& ctx, ProtectActivationMsg activation,
                                             const DirectPeek& peek, const MessageOrigin& origin);
  std::optional<std::string> HandleState(const DirectPeek& peek);
  std::string HandleSiteAuditLog(const Context& ctx, const DirectPeek& peek,
                                 const MessageOrigin& origin, bool waiting,
                                 const DirectSettings& s);
  std::string HandlePerUser(const DirectPeek& peek, const DirectSettings& s);
  RaspItem HandleGeneric(const Context& ctx, ProtectActivationMsg activation,
                         const DirectPeek& peek);
  void BlockEvent(const Context& ctx, const std::string& visitor_id,
                  const std::vector<std::string>& related_ips, const MessageOrigin& origin);

  DirectRequestDeps deps_;
  DirectSettingsCache settings_cache_;
  PresignedURLRateLimiter global_limiter_;
  Executor pool_;
};

// The site audit-log object key: "db_scan/<enterprise>/<agent>/<trace>/<uuid>".
std::string SiteAuditLogKey(const KeyOwner& owner, const std::string& trace_id,
                            const std::string& uuid);

}  // namespace sv::protect
