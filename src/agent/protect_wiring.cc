#include "agent/protect_wiring.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "agent/activity_router.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/wait_set.h"
#include "cloud/envelope.h"
#include "cloud/publisher.h"
#include "core/settings_store.h"
#include "protect/router.h"
#include "protect/socket_server.h"
#include "visitors/state_file_sink.h"

namespace sv {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Direct runtime-protection requests that wait for an answer get none here: the router answers
// them "{}".
class NoDirectRequests final : public protect::DirectRequestHandler {
 public:
  std::optional<std::string> HandleDirectRequest(std::string_view, const protect::MessageOrigin&,
                                                 const Context&) override {
    return std::nullopt;
  }
};

// Failures worth a log-monitor entry go through the logger's warning path, which feeds the log
// monitor and the cloud forwarding.
void LogMonitorEntry(std::string_view key, const AgentError& error) {
  LogWarning(key, {{"error", error.code + ": " + error.details}});
}

std::optional<int64_t> IntMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr) return std::nullopt;
  return JsonNumberTruncatedToInt64(*m);
}

std::optional<bool> BoolMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// The members of a `visitor_cache` or `user_cache` object that are present, passed to the live
// cache at once.
void ApplyCacheMembers(const json& group, visitors::StateCache& cache,
                       visitors::VisitorStateCache* visitor) {
  if (!group.is_object()) return;
  if (auto v = BoolMember(group, "enabled")) cache.SetEnabled(*v);
  if (auto v = IntMember(group, "max_size")) cache.Resize(*v);
  if (auto v = IntMember(group, "max_age_seconds"))
    cache.SetEntryTTL(seconds(std::max<int64_t>(*v, 0)));
  if (auto v = IntMember(group, "writeout_frequency_seconds")) {
    cache.SetDumpInterval(*v > 0 ? Duration(seconds(*v)) : visitors::kDefaultDumpInterval);
  }
  const json* keys = FindMember(group, "allowed_keys");
  if (visitor != nullptr && keys != nullptr && keys->is_array()) {
    std::vector<std::string> allowed;
    for (const json& k : *keys) {
      if (k.is_string()) allowed.push_back(k.get<std::string>());
    }
    visitor->SetAllowedKeys(allowed);
  }
}

// The `socket_timeout_sec` of the `protect` group; 10 seconds when not positive.
Duration StreamIdleTimeout(const SorvelSettings& s) {
  const json p = [&] {
    auto parsed = ParseJson(s.protect.received.empty() ? "{}" : s.protect.received);
    return parsed.ok() && parsed.value().is_object() ? std::move(parsed).value() : json::object();
  }();
  const int64_t secs = IntMember(p, "socket_timeout_sec").value_or(0);
  return secs > 0 ? Duration(seconds(std::min<int64_t>(secs, 86400))) : Duration(seconds(10));
}

}  // namespace

struct ProtectWiring::Run {
  protect::ProtectChannels channels;
  NoDirectRequests direct;
  protect::SignalService::Run signals;
  std::unique_ptr<protect::ProtectSocketServer> server;
};

ProtectWiring::ProtectWiring(ProtectWiringDeps deps)
    : deps_(std::move(deps)),
      replies_(
          [this] {
            return protect::ProtectReplySettingsFrom(*deps_.settings->Snapshot(),
                                                     deps_.agent_id ? deps_.agent_id() : "");
          },
          *deps_.clock,
          [this](std::string_view sapi, std::string_view php) {
            return opcache_.ShouldInvalidate(sapi, php);
          }),
      modules_(*deps_.clock) {
  const Clock& clock = *deps_.clock;
  SettingsStore* settings = deps_.settings;
  auto snap = settings->Snapshot();

  protect::SignalServiceDeps s;
  s.clock = &clock;
  s.settings = [settings] { return settings->Snapshot(); };
  s.filters = deps_.analysis.filters;
  s.is_known_clean = deps_.analysis.is_known_clean;
  s.scan_bases = [this] { return *bases_.load(); };
  s.quarantine = deps_.analysis.quarantine;
  if (Publisher* publisher = deps_.publisher; publisher != nullptr) {
    s.publish_sample = [publisher](std::string_view text, const std::string& trace_id,
                                   const Context& ctx) {
      return publisher->MarshallValidateAndPublishJson(
          text, publisher->StandardKey("debug", trace_id), ctx);
    };
  }
  s.now_ms = [&clock] { return ResolveTimestamp(0, clock); };
  s.log_monitor = LogMonitorEntry;
  signals_ = std::make_unique<protect::SignalService>(std::move(s));

  visitor_cache_ = visitors::VisitorStateCache::FromSettings(
      clock, visitors::StateCacheSettingsFromProtect(snap->protect.received, "visitor_cache"),
      LogMonitorEntry);
  user_cache_ = visitors::UserStateCache::FromSettings(
      clock, visitors::StateCacheSettingsFromProtect(snap->protect.received, "user_cache"),
      LogMonitorEntry);
  verified_cache_ = visitors::VerifiedVisitorCache::FromSettings(
      clock, visitors::VerifiedVisitorSettings::FromProtect(snap->protect.received));
  state_files_ = std::make_unique<visitors::DirectoryStateFileSink>(*deps_.fs, [settings] {
    auto now = settings->Snapshot();
    return visitors::StateFilePolicyFromProtect(now->protect.received, now->sorvel_state_directory);
  });
}

ProtectWiring::~ProtectWiring() = default;

std::vector<Worker> ProtectWiring::StartRun(const Context& run_ctx, ActivityRouter& router) {
  // A new run may carry a new login (agent id) or settings read again from the file.
  replies_.MarkDirty();
  run_ = std::make_unique<Run>();
  Run& run = *run_;
  std::vector<Worker> workers;

  LogInfo("Starting service", {{"service", "protect-signal-sampling"}});
  run.signals = signals_->StartRun(run_ctx, {.closed = [&router] { return router.closed.Closed(); },
                                             .auto_remediation = &router.autoRemediation,
                                             .samples = &router.protectSignalSample,
                                             .tasks = &router.queueingTasksChan});
  workers.push_back(std::move(run.signals.sampling));

  workers.push_back(Worker::Start(
      "protect-module-info", [this](const Context& ctx) { modules_.Run(ctx, module_info_); },
      run_ctx));

  // Activations, deposits, RASP messages and errors have no consumer in this agent: each is
  // taken off its queue and counted, so that a busy host never stalls the router on a full queue.
  workers.push_back(Worker::Start(
      "protect-queues",
      [&channels = run.channels](const Context& ctx) {
        WaitSet ws(ctx);
        auto drop = [](auto item) {
          if (item) PostCounter("protect_message_unprocessed");
        };
        ws.OnReceive<std::string>(channels.errorDataChannel, drop);
        ws.OnReceive<std::string>(channels.raspDirectDataChannel, drop);
        ws.OnReceive<std::string>(channels.raspDataChannel, drop);
        ws.OnReceive<std::string>(channels.depositDataChannel, drop);
        ws.OnReceive<std::string>(channels.execDataChannel, drop);
        ws.OnReceive<protect::ProtectActivationData>(channels.activationDataChannel, drop);
        while (ws.Wait() != WaitSet::kDone) {
        }
      },
      run_ctx));

  for (auto [name, cache] :
       {std::pair<const char*, visitors::StateCache*>{"visitor-state-writer", visitor_cache_.get()},
        {"user-state-writer", user_cache_.get()}}) {
    workers.push_back(Worker::Start(
        name,
        [cache, sink = state_files_.get()](const Context& ctx) {
          cache->RunPeriodicDump(ctx, *sink, cache->DumpInterval());
        },
        run_ctx));
  }

  auto snap = deps_.settings->Snapshot();
  protect::ProtectServerOptions options;
  options.udp_address = deps_.udp_address_override.empty() ? protect::ProtectUdpAddress(*snap)
                                                           : deps_.udp_address_override;
  if (!deps_.stream_name_override.empty()) options.stream_name = deps_.stream_name_override;
  SettingsStore* settings = deps_.settings;
  options.idle_timeout = [settings] { return StreamIdleTimeout(*settings->Snapshot()); };
  options.log_monitor = LogMonitorEntry;
  protect::RouterDeps router_deps;
  router_deps.channels = &run.channels;
  router_deps.module_info = &module_info_;
  router_deps.config_replies = &replies_;
  router_deps.signals = run.signals.handler.get();
  router_deps.direct_requests = &run.direct;
  router_deps.clock = deps_.clock;
  run.server =
      std::make_unique<protect::ProtectSocketServer>(std::move(options), router_deps, *deps_.clock);
  LogInfo("Starting service", {{"service", "protect-router"}});
  workers.push_back(Worker::Start(
      "protect-router",
      [server = run.server.get()](const Context& ctx) {
        if (Status s = server->Run(ctx); !s.ok() && !ctx.Done()) {
          LogError("protect router ended", {{"error", s.error().code + ": " + s.error().details}});
        }
      },
      run_ctx));
  return workers;
}

void ProtectWiring::EndRun() { run_.reset(); }

std::vector<cloud::ProtectModuleRecord> ProtectWiring::HeartbeatModules() const {
  std::vector<cloud::ProtectModuleRecord> out;
  for (const auto& [key, m] : modules_.Snapshot()) {
    cloud::ProtectModuleRecord r{m.protect, m.php, m.ini, m.server, m.sapi, {}};
    if (!m.stats_json.empty()) {
      auto parsed = ParseJson(m.stats_json);
      if (parsed.ok() && parsed.value().is_object()) {
        for (const auto& [name, v] : parsed.value().items()) {
          if (v.is_number()) r.stats[name] = v.get<double>();
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Status ProtectWiring::ApplyProtectGroup(const json& group) {
  Status result = Status::Ok();
  if (const json* rules = FindMember(group, "signal_rules"); rules != nullptr) {
    result = signals_->ApplySignalRules(*rules);
    if (!result.ok()) LogMonitorEntry("signal_rules_failed", result.error());
  }
  if (auto limit = IntMember(group, "upload_hourly_limit")) signals_->ResetUploadLimiter(*limit);
  if (const json* rasp = FindMember(group, "rasp"); rasp != nullptr && rasp->is_object()) {
    if (const json* v = FindMember(*rasp, "visitor_cache"); v != nullptr) {
      ApplyCacheMembers(*v, *visitor_cache_, visitor_cache_.get());
    }
    if (const json* u = FindMember(*rasp, "user_cache"); u != nullptr) {
      ApplyCacheMembers(*u, *user_cache_, nullptr);
    }
    if (const json* vv = FindMember(*rasp, "verified_visitor_cache"); vv != nullptr) {
      verified_cache_->ApplySettings(*vv);
    }
  }
  return result;
}

}  // namespace sv
