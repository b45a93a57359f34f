/*
 * Answers direct runtime-protection requests. Process decodes the activation body, peeks at its
 * `rasp` action and hands it to one handler per action. Each handler counts and logs its own
 * failures and returns an optional JSON reply; any unrecognised action instead yields a RASP item.
 * HandleDirectRequest runs Process with `waiting` set and publishes any item on the bounded pool.
 * Detections also queue their activation-path call and block event on that pool, so the reply
 * never waits for them. Site audit-log URLs pass both the service-wide limiter and the origin's
 * per-connection limiter.
 */
#include "protect/direct_requests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/trace_id.h"

namespace sv::protect {
namespace {

// Process compares the peeked action against these exact strings. The three state actions share
// HandleState, which tells them apart again.
constexpr std::string_view kDetection = "rules_engine:detection";
constexpr std::string_view kStateGet = "state:get";
constexpr std::string_view kStateInc = "state:inc";
constexpr std::string_view kStateClear = "state:clear";
constexpr std::string_view kSiteAuditLog = "site-audit-log:report";
constexpr std::string_view kPerUser = "config:per-user-bitmask";

// The address in its canonical text (IPv4-mapped IPv6 addresses as IPv4); nullopt when `text`
// is not a numeric address.
std::optional<std::string> CanonicalAddress(const std::string& text) {
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  // Dotted IPv4 text is tried first; only text that fails it is parsed as IPv6.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                    : std::nullopt;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  // An IPv4-mapped address keeps its IPv4 part in the last four of its sixteen bytes, so it is
  // copied out and printed as plain IPv4.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                    : std::nullopt;
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
}

// Builds the per-user reply: (true, 7) gives {"success":true,"result":{"bitmask":7}}, and (false,
// nullopt) gives {"success":false}.
std::string PerUserReply(bool success, std::optional<int64_t> bitmask) {
  JsonWriter w;
  w.BeginObject();
  w.Member("success", success);
  if (bitmask) {
    w.Key("result");
    w.BeginObject();
    w.Member("bitmask", *bitmask);
    w.EndObject();
  }
  w.EndObject();
  return w.str();
}

}  // namespace

// Joins the parts unchanged, e.g. owner "ent-1"/"agent-9" gives a key starting
// "db_scan/ent-1/agent-9/".
std::string SiteAuditLogKey(const KeyOwner& owner, const std::string& trace_id,
                            const std::string& uuid) {
  return "db_scan/" + owner.enterprise_id + "/" + owner.agent_id + "/" + trace_id + "/" + uuid;
}

// deps_ is declared before global_limiter_, so it is already moved in when the limiter
// dereferences its clock; reordering the members would read deps_ before it is set. Pool sizes of
// zero are raised to one thread and one queued slot.
DirectRequestService::DirectRequestService(DirectRequestDeps deps)
    : deps_(std::move(deps)),
      global_limiter_(*deps_.clock),
      pool_("protect-rasp-direct", std::max<size_t>(1, deps_.pool_threads),
            std::max<size_t>(1, deps_.pool_backlog)) {}

// Pool tasks capture `this`, so the pool is shut down before any member is destroyed.
DirectRequestService::~DirectRequestService() { pool_.Shutdown(); }

// Calls deps_.settings() on every use and has settings_cache_ turn the result into DirectSettings;
// only the site audit-log and per-user actions ask.
std::shared_ptr<const DirectSettings> DirectRequestService::Settings() {
  return settings_cache_.Get(deps_.settings());
}

// Does nothing without a monitor. With an error the details read "<error>: <context>", otherwise
// the context alone.
void DirectRequestService::LogMonitor(std::string_view key, std::string_view context,
                                      std::string_view error) {
  if (!deps_.log_monitor) return;
  std::string details(context);
  if (!error.empty()) details = std::string(error) + ": " + details;
  deps_.log_monitor(key, MakeAgentError(key, details));
}

std::optional<std::string> DirectRequestService::HandleDirectRequest(std::string_view body,
                                                                     const MessageOrigin& origin,
                                                                     const Context& ctx) {
  // The router waits on this path for the reply, so site audit-log requests may be served here.
  DirectResult r = Process(ctx, body, origin, /*waiting=*/true);
  if (r.item && deps_.publish) {
    // The item moves into a shared pointer, so the queued task holds it without another copy. ctx
    // is captured by value because the task runs after this call returns.
    auto item = std::make_shared<RaspItem>(std::move(*r.item));
    const bool queued = pool_.TrySubmit([this, item, ctx] {
      std::vector<RaspItem> batch;
      batch.push_back(std::move(*item));
      deps_.publish(ctx, std::move(batch));
    });
    // A full pool drops the item and only counts it; the reply is still returned.
    if (!queued) PostCounter("protect_rasp_task_dropped");
  }
  return std::move(r.reply);
}

DirectResult DirectRequestService::Process(const Context& ctx, std::string_view body,
                                           const MessageOrigin& origin, bool waiting) {
  // An activation that fails to decode, or whose `rasp` cannot be peeked, returns an empty result:
  // no reply and no item.
  auto activation = DecodeActivation(body, "protect_rasp_direct_malformed");
  if (!activation.ok()) {
    PostCounter("protect_rasp_direct_malformed");
    LogMonitor("protect_rasp_direct_malformed", body, activation.error().details);
    return {};
  }
  auto peek = DecodeDirectPeek(activation.value().rasp);
  if (!peek.ok()) {
    PostCounter("protect_rasp_direct_peek_invalid");
    LogMonitor("protect_rasp_direct_peek_invalid", activation.value().rasp, peek.error().details);
    return {};
  }
  const std::string& action = peek.value().action;
  DirectResult out;
  if (action == kDetection) {
    // Only the detection and generic branches consume the activation; the others read the peeked
    // payload alone.
    out.reply = HandleDetection(ctx, std::move(activation).value(), peek.value(), origin);
  } else if (action == kStateGet || action == kStateInc || action == kStateClear) {
    out.reply = HandleState(peek.value());
  } else if (action == kSiteAuditLog) {
    // The Settings() snapshot is dereferenced for the duration of the handler call.
    out.reply = HandleSiteAuditLog(ctx, peek.value(), origin, waiting, *Settings());
  } else if (action == kPerUser) {
    out.reply = HandlePerUser(peek.value(), *Settings());
  } else {
    out.item = HandleGeneric(ctx, std::move(activation).value(), peek.value());
  }
  return out;
}

std::optional<std::string> DirectRequestService::HandleDetection(const Context& ctx,
                                                                 ProtectActivationMsg activation,
                                                                 const DirectPeek& peek,
                                                                 const MessageOrigin& origin) {
  // A detection needs a decoded payload, a non-empty rule id and an action of exactly "log" or
  // "block"; e.g. action "none" is refused.
  auto payload = DecodeDetectionPayload(peek.payload);
  const bool valid = payload.ok() && !payload.value().action.empty() &&
                     !payload.value().rule_id.empty() &&
                     (payload.value().action == "log" || payload.value().action == "block");
  if (!valid) {
    PostCounter("protect_rasp_direct_invalid_activation");
    LogMonitor("protect_rasp_direct_invalid_activation", peek.payload.dump(),
               payload.ok() ? "invalid action or rule" : payload.error().details);
    return std::nullopt;
  }
  PostCounter("protect_rasp_direct_activation");
  const DetectionPayload& d = payload.value();
  // "log" becomes 1 and "block" becomes 2; only 2 raises a block event.
  activation.action = d.action == "log" ? 1 : 2;
  if (activation.action == 2) BlockEvent(ctx, d.visitor_id, d.related_ips, origin);
  if (deps_.activation_path) {
    auto shared = std::make_shared<ProtectActivationMsg>(std::move(activation));
    // The payload's file owner is copied into the task together with the activation.
    const bool queued = pool_.TrySubmit([this, shared, ctx, owner = d.file_owner] {
      deps_.activation_path(ctx, std::move(*shared), owner);
    });
    if (!queued) PostCounter("protect_rasp_task_dropped");
  }
  // Detections never produce a reply, whether or not the pool accepted the work.
  return std::nullopt;
}

std::optional<std::string> DirectRequestService::HandleState(const DirectPeek& peek) {
  visitors::VisitorStateCache* cache = deps_.visitors;
  // A missing or disabled cache is counted before the payload is even decoded.
  if (cache == nullptr || !cache->Enabled()) {
    PostCounter("protect_rasp_state_cache_disabled");
    LogMonitor("protect_rasp_state_cache_disabled", peek.payload.dump());
    return std::nullopt;
  }
  auto req = DecodeStateRequest(peek.payload);
  if (!req.ok()) {
    PostCounter("protect_rasp_state_invalid_request");
    LogMonitor("protect_rasp_state_invalid_request", peek.payload.dump(), req.error().details);
    return std::nullopt;
  }
  // The tests show which ids pass: 64 letters or digits do, while 65 characters, a dash, an empty
  // id or non-ASCII bytes do not.
  if (!ValidVisitorId(req.value().visitor_id)) {
    PostCounter("protect_rasp_state_invalid_visitor_id");
    LogMonitor("protect_rasp_state_invalid_visitor_id", peek.payload.dump());
    return std::nullopt;
  }
  const std::string& id = req.value().visitor_id;
  std::optional<visitors::StateCounters> state;
  // Process routes only the three state actions here, so anything that is not get or inc is clear.
  if (peek.action == kStateGet) {
    state = cache->Get(id);
  } else if (peek.action == kStateInc) {
    state = cache->Inc(id, req.value().keys);
  } else {
    state = cache->Clear(id, req.value().keys);
  }
  // No state, e.g. a get for a visitor never counted, leaves the request without a reply.
  if (!state) return std::nullopt;
  return cache->MarshalStateJSON(*state);
}

std::string DirectRequestService::HandleSiteAuditLog(const Context& ctx, const DirectPeek& peek,
                                                     const MessageOrigin& origin, bool waiting,
                                                     const DirectSettings& s) {
  // The payload text serves only as log context; a null payload logs as empty.
  const std::string context = peek.payload.is_null() ? "" : peek.payload.dump();
  // Each failure counts and logs under the same key and answers kDirectFailureReply.
  auto fail = [&](std::string_view counter, std::string_view error = "") {
    PostCounter(counter);
    LogMonitor(counter, context, error);
    return std::string(kDirectFailureReply);
  };
  // A disabled feature answers kDirectEmptyReply instead of the failure reply, so it is counted
  // and logged here rather than through `fail`.
  if (!s.report_presigned_url_enabled) {
    PostCounter("protect_rasp_site_audit_log_report_disabled");
    LogMonitor("protect_rasp_site_audit_log_report_disabled", context);
    return std::string(kDirectEmptyReply);
  }
  // A request nobody waits on is refused before any limiter event is used.
  if (!waiting) return fail("protect_rasp_site_audit_log_report_not_waiting");
  // An empty storage_ready is treated as ready; an empty presign is not.
  if (!deps_.presign || (deps_.storage_ready && !deps_.storage_ready())) {
    return fail("protect_rasp_site_audit_log_report_data_client_unavailable");
  }
  // The global limit is checked first. If the connection's limit then refuses, Return gives back
  // the process-wide event, so a per-connection refusal leaves the global budget untouched.
  if (!global_limiter_.Allow(s.presign_max_per_min_global)) {
    return fail("protect_rasp_site_audit_log_report_rate_limited_global");
  }
  // Origins without a limiter, such as UDP senders, face the global limit alone.
  if (origin.presign_limiter && !origin.presign_limiter->Allow(s.presign_max_per_min_per_conn)) {
    global_limiter_.Return();
    return fail("protect_rasp_site_audit_log_report_rate_limited_per_conn");
  }
  // Two separate fresh ids; the tests show each is 36 characters long.
  const std::string trace_id = GetNewTraceID();
  const std::string uuid = GetNewTraceID();
  // Without a login function the owner stays empty and the request counts as unauthenticated.
  const KeyOwner owner = deps_.login ? deps_.login() : KeyOwner{};
  if (owner.enterprise_id.empty() || owner.agent_id.empty()) {
    return fail("protect_rasp_site_audit_log_report_agent_unauthenticated");
  }
  const std::string key = SiteAuditLogKey(owner, trace_id, uuid);
  auto presigned = deps_.presign(ctx, key);
  // The error text is "<code>: <details>".
  if (!presigned.ok()) {
    return fail("protect_rasp_site_audit_log_report_data_client_error",
                presigned.error().code + ": " + presigned.error().details);
  }
  // The reply is {"success":true,"result":{"url":…,"headers":{…},"object_key":key}}.
  JsonWriter w;
  w.BeginObject();
  w.Member("success", true);
  w.Key("result");
  w.BeginObject();
  w.Member("url", presigned.value().url);
  w.Key("headers");
  w.BeginObject();
  // Repeated header names keep only their first value, e.g. x-amz-acl "a" then "b" yields "a".
  std::set<std::string> seen;
  for (const auto& [name, value] : presigned.value().signed_headers) {
    if (seen.insert(name).second) w.Member(name, value);  // the first value of each name
  }
  w.EndObject();
  w.Member("object_key", key);
  w.EndObject();
  w.EndObject();
  return w.str();
}

std::string DirectRequestService::HandlePerUser(const DirectPeek& peek, const DirectSettings& s) {
  // Both RASP and on-disk must be enabled, or the reply is {"success":false}.
  if (!s.rasp_enabled || !s.on_disk_enabled) {
    PostCounter("protect_rasp_per_user_disabled");
    return PerUserReply(false, std::nullopt);
  }
  // Mode 1 answers the global mask without reading the payload; mode 2 looks up the requested
  // path; every other mode is refused.
  switch (s.agent_settings_mode) {
    case 1:
      PostCounter("protect_rasp_per_user_stale");
      return PerUserReply(true, s.global_features);
    case 2: {
      auto path = DecodePerUserRequest(peek.payload);
      if (!path.ok()) {
        PostCounter("protect_rasp_per_user_invalid_request");
        LogMonitor("protect_rasp_per_user_invalid_request", peek.payload.dump(),
                   path.error().details);
        return PerUserReply(false, std::nullopt);
      }
      // E.g. with entries "/home/u"=3 and "/home/u/site"=7, the path "/home/u/site/index.php" gets
      // 7; "/home/user2/x.php" matches neither.
      if (auto mask = s.per_user.MostSpecific(path.value())) {
        PostCounter("protect_rasp_per_user_hit");
        return PerUserReply(true, *mask);
      }
      PostCounter("protect_rasp_per_user_miss");
      return PerUserReply(false, std::nullopt);
    }
    default:
      PostCounter("protect_rasp_per_user_invalid_mode");
      return PerUserReply(false, std::nullopt);
  }
}

RaspItem DirectRequestService::HandleGeneric(const Context& ctx, ProtectActivationMsg activation,
                                             const DirectPeek& peek) {
  RaspItem item;
  std::optional<Result<file::AgentFile>> state;
  // With no file_state function, or when it fails, the item carries a fallback file: the
  // activation path and the payload's owner, or "unknown".
  if (deps_.file_state) state.emplace(deps_.file_state(ctx, activation.path));
  if (state && state->ok()) {
    item.file = std::move(*state).value();
  } else {
    PostCounter("protect_rasp_file_unavailable");
    file::AgentFile f;
    f.path = activation.path;
    const std::string owner = GenericPayloadOwner(peek.payload);
    f.owner = owner.empty() ? "unknown" : owner;
    item.file = std::move(f);
  }
  // Counted for both the looked-up and the fallback file.
  PostCounter("protect_rasp_direct");
  item.activation = std::move(activation);
  return item;
}

void DirectRequestService::BlockEvent(const Context& ctx, const std::string& visitor_id,
                                      const std::vector<std::string>& related_ips,
                                      const MessageOrigin& origin) {
  visitors::VisitorStateCache* cache = deps_.visitors;
  // These cases return without any counter.
  if (cache == nullptr || !cache->Enabled() || !ValidVisitorId(visitor_id)) return;
  std::optional<int64_t> peer_pid;
  // Only a stream message with peer credentials yields a pid. Without one the verification step is
  // skipped, `keep` stays empty and nothing is blocked.
  if (origin.stream && origin.peer) peer_pid = origin.peer->pid;
  // The visitor id, the addresses and the cache pointer are copied into the task, since the
  // caller's arguments may be gone when it runs.
  const bool queued = pool_.TrySubmit([this, ctx, visitor_id, related_ips, peer_pid, cache] {
    // The visitor's counters are read once, before verification, and that snapshot goes to the
    // blocker.
    const std::optional<visitors::StateCounters> counters = cache->Get(visitor_id);
    std::vector<std::string> parsed;
    for (const std::string& ip : related_ips) {
      // Unparseable entries are dropped; the rest are canonical, so they compare equal to
      // canonical verified addresses.
      if (auto a = CanonicalAddress(ip)) parsed.push_back(std::move(*a));
    }
    // No parseable address ends the task without a counter.
    if (parsed.empty()) return;
    std::vector<std::string> keep;
    // Only a stream peer has an identity that connections can be checked against.
    if (peer_pid && deps_.verifier != nullptr) {
      // A cached entry takes precedence and Verify is not called. The result keeps the order of
      // `parsed`, restricted to canonical cached addresses.
      if (auto cached = deps_.verifier->Get(visitor_id)) {
        std::set<std::string> verified;
        for (const std::string& v : *cached) {
          if (auto a = CanonicalAddress(v)) verified.insert(std::move(*a));
        }
        for (const std::string& a : parsed) {
          if (verified.count(a) != 0) keep.push_back(a);
        }
      } else {
        // A failed verification is counted, and the empty `keep` then also counts as unverified.
        auto v = deps_.verifier->Verify(ctx, *peer_pid, visitor_id, parsed);
        if (v.ok()) {
          keep = std::move(v).value();
        } else {
          PostCounter("protect_rasp_verification_cache_error");
        }
      }
    }
    if (keep.empty()) {
      PostCounter("protect_rasp_unverified_visitor_ip_not_blocked");
      return;
    }
    // Verified addresses are left unblocked, without a counter, when there is no blocker.
    if (deps_.blocker == nullptr) return;
    std::map<std::string, int64_t> counts;
    // The counters are copied into an ordered map, which stays empty for a visitor with no state.
    if (counters) counts.insert(counters->begin(), counters->end());
    const int blocked = deps_.blocker->Handle(ctx, keep, counts);
    // One counter per address the blocker reports as blocked.
    for (int i = 0; i < blocked; ++i) PostCounter("protect_temporary_ip_block");
  });
  if (!queued) PostCounter("protect_rasp_task_dropped");
}

}  // namespace sv::protect
