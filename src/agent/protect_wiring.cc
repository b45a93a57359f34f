/*
 * Builds and runs the agent's side of the PHP extension. The constructor builds the parts that
 * live for the whole process: the reply set, the signal service, the visitor and user state
 * caches, the on-disk RASP directory with its state-file sink, the verified-visitor cache and the
 * direct wiring. It links them with lambdas that read `this` or the settings store on each call,
 * so later settings reach them without a rebuild. StartRun creates a fresh Run holding the run's
 * channels, signal handler and socket server, and returns its workers. EndRun drops that Run once
 * the workers are joined. ApplyProtectGroup pushes a settings group into the live parts, and the
 * heartbeat accessors read them back.
 */
#include "agent/protect_wiring.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "agent/activity_router.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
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

// Failures worth a log-monitor entry go through the logger's warning path, which feeds the log
// monitor and the cloud forwarding.
void LogMonitorEntry(std::string_view key, const AgentError& error) {
  LogWarning(key, {{"error", error.code + ": " + error.details}});
}

// The direct requests ask only for stream peers with credentials. A disabled cache verifies
// nothing here: a detection's addresses are blocked only when the reporting process itself is
// connected to them, so without the check no address is blocked.
class VerifiedCacheVerifier : public protect::ConnectionVerifier {
 public:
  // Holds only a reference. ProtectWiring declares verifier_ after verified_cache_, so the
  // verifier is destroyed before the cache it points at.
  explicit VerifiedCacheVerifier(visitors::VerifiedVisitorCache& cache) : cache_(cache) {}

  // Passes the lookup straight to the cache, with no enabled check and no peer check.
  std::optional<std::vector<std::string>> Get(const std::string& visitor_id) override {
    return cache_.Get(visitor_id);
  }

  Result<std::vector<std::string>> Verify(const Context& ctx, int64_t peer_pid,
                                          const std::string& visitor_id,
                                          const std::vector<std::string>& addresses) override {
    // A disabled cache is reported as an error rather than as an empty list, so the caller can
    // tell the two apart.
    if (!cache_.Enabled()) {
      return NewAgentError("verified_visitor_cache_disabled",
                           "addresses cannot be verified while the cache is disabled");
    }
    // The peer id arrives as int64_t and is narrowed to pid_t for the stream peer the cache checks
    // the addresses against.
    return cache_.Verify(ctx, visitor_id, addresses,
                         visitors::MessagePeer::Stream(static_cast<pid_t>(peer_pid)));
  }

 private:
  visitors::VerifiedVisitorCache& cache_;
};

// An absent member gives nullopt. Any present member, whatever its type, is left to
// JsonNumberTruncatedToInt64 to convert or reject.
std::optional<int64_t> IntMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr) return std::nullopt;
  return JsonNumberTruncatedToInt64(*m);
}

// A non-boolean value such as 1 or "true" gives nullopt, so the caller leaves that setting
// unchanged.
std::optional<bool> BoolMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// The members of a `visitor_cache` or `user_cache` object that are present, passed to the live
// cache at once.
void ApplyCacheMembers(const json& group, visitors::StateCache& cache,
                       visitors::VisitorStateCache* visitor) {
  // A group that is not an object changes nothing. Within an object, each absent member keeps the
  // cache's current value.
  if (!group.is_object()) return;
  if (auto v = BoolMember(group, "enabled")) cache.SetEnabled(*v);
  if (auto v = IntMember(group, "max_size")) cache.Resize(*v);
  // A negative age is clamped to zero, so -5 becomes 0 seconds.
  if (auto v = IntMember(group, "max_age_seconds"))
    cache.SetEntryTTL(seconds(std::max<int64_t>(*v, 0)));
  if (auto v = IntMember(group, "writeout_frequency_seconds")) {
    // Zero or a negative value restores kDefaultDumpInterval rather than disabling the writer. For
    // example, 30 gives a 30-second interval.
    cache.SetDumpInterval(*v > 0 ? Duration(seconds(*v)) : visitors::kDefaultDumpInterval);
  }
  const json* keys = FindMember(group, "allowed_keys");
  // The user cache is passed with a null `visitor`, so its `allowed_keys` is ignored. Non-string
  // elements are dropped, so ["a", 7, "b"] allows {"a", "b"}. An empty array passes an empty list.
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
    // The group is parsed again on every call. Empty text, invalid JSON or a non-object all yield
    // an empty object, and so the default.
    auto parsed = ParseJson(s.protect.received.empty() ? "{}" : s.protect.received);
    return parsed.ok() && parsed.value().is_object() ? std::move(parsed).value() : json::object();
  }();
  const int64_t secs = IntMember(p, "socket_timeout_sec").value_or(0);
  // Absent, zero or negative gives 10 seconds. Larger values are capped at one day, so 100000
  // gives 86400 seconds.
  return secs > 0 ? Duration(seconds(std::min<int64_t>(secs, 86400))) : Duration(seconds(10));
}

}  // namespace

// One run's state. Resetting it destroys the server, the signal run and the channels together.
struct ProtectWiring::Run {
  protect::ProtectChannels channels;
  protect::SignalService::Run signals;
  std::unique_ptr<protect::ProtectSocketServer> server;
};

// deps_ is declared before replies_ and modules_, so it is already moved in when their
// initializers dereference deps_.clock. The reply lambdas capture `this` and read the settings,
// the agent id and the on-disk advert each time the reply set calls them.
ProtectWiring::ProtectWiring(ProtectWiringDeps deps)
    : deps_(std::move(deps)),
      replies_(
          [this] {
            protect::ProtectReplySettings s = protect::ProtectReplySettingsFrom(
                *deps_.settings->Snapshot(), deps_.agent_id ? deps_.agent_id() : "");
            const protect::RaspOnDiskAdvert on_disk = on_disk_->Advert();
            s.on_disk_enabled = on_disk.enabled;
            s.on_disk_dir = on_disk.dir;
            s.on_disk_file = on_disk.file;
            s.on_disk_context = on_disk.context;
            return s;
          },
          *deps_.clock,
          [this](std::string_view sapi, std::string_view php) {
            return opcache_.ShouldInvalidate(sapi, php);
          }),
      modules_(*deps_.clock) {
  const Clock& clock = *deps_.clock;
  SettingsStore* settings = deps_.settings;
  // The caches below start from this one snapshot's `protect` text. Later changes reach them only
  // through ApplyProtectGroup.
  auto snap = settings->Snapshot();

  protect::SignalServiceDeps s;
  s.clock = &clock;
  // Takes a new snapshot on each call, so the signal service sees settings that changed after
  // construction.
  s.settings = [settings] { return settings->Snapshot(); };
  s.filters = deps_.analysis.filters;
  s.is_known_clean = deps_.analysis.is_known_clean;
  // Dereferences whatever vector SetScanBases last stored. The initial value is an empty vector,
  // so the pointer is never null here.
  s.scan_bases = [this] { return *bases_.load(); };
  s.quarantine = deps_.analysis.quarantine;
  // Without a publisher, publish_sample stays empty and no signal sample is published.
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
  protect::RaspOnDiskDeps od;
  od.clock = &clock;
  od.fs = deps_.fs;
  od.state_directory = [settings] { return settings->Snapshot()->sorvel_state_directory; };
  od.visitor_enabled = [this] { return visitor_cache_->Enabled(); };
  od.user_enabled = [this] { return user_cache_->Enabled(); };
  // Only enabled caches are asked for a write, so a disabled cache's file is not refreshed.
  od.force_state_writes = [this] {
    if (visitor_cache_->Enabled()) visitor_cache_->RequestWrite();
    if (user_cache_->Enabled()) user_cache_->RequestWrite();
  };
  od.notify_content = [this](std::string_view content) { opcache_.NotifyOnDiskContent(content); };
  // Lets an on-disk change, such as a failed directory check, reach the next configuration reply
  // as a new configuration.
  od.rebuild_replies = [this] { replies_.MarkDirty(); };
  // The caller's log-monitor hook replaces the warning logger only for the on-disk directory. The
  // other parts keep LogMonitorEntry.
  od.log_monitor = deps_.log_monitor ? deps_.log_monitor : LogMonitorEntry;
  od.load_rasp_code = deps_.load_rasp_code;
  on_disk_ = std::make_unique<protect::RaspOnDisk>(std::move(od));
  // The state files share the loader's directory, writer and lock.
  state_files_ = std::make_unique<protect::RaspStateFileSink>(
      on_disk_->files(), [this] { return on_disk_->Location(); });
  verified_cache_ = visitors::VerifiedVisitorCache::FromSettings(
      clock, visitors::VerifiedVisitorSettings::FromProtect(snap->protect.received));
  // This verifier is always built, but the direct requests use it only when the caller supplied
  // none.
  verifier_ = std::make_unique<VerifiedCacheVerifier>(*verified_cache_);
  ProtectDirectDeps direct;
  direct.clock = &clock;
  direct.settings = settings;
  direct.fs = deps_.fs;
  direct.publisher = deps_.publisher;
  direct.login = deps_.login;
  direct.visitors = visitor_cache_.get();
  direct.verifier = deps_.verifier != nullptr ? deps_.verifier : verifier_.get();
  direct.blocker = deps_.blocker;
  direct.file_state = deps_.analysis.file_state;
  direct.is_known_clean = deps_.analysis.is_known_clean;
  direct.scan_bases = [this] { return *bases_.load(); };
  direct.log_monitor = LogMonitorEntry;
  direct_ = std::make_unique<ProtectDirectWiring>(std::move(direct));
}

ProtectWiring::~ProtectWiring() = default;

std::vector<Worker> ProtectWiring::StartRun(const Context& run_ctx, ActivityRouter& router) {
  // A new run may carry a new login (agent id) or settings read again from the file.
  replies_.MarkDirty();
  // The workers below capture addresses inside this Run, so it must stay in place until EndRun
  // resets it.
  run_ = std::make_unique<Run>();
  Run& run = *run_;
  std::vector<Worker> workers;

  LogInfo("Starting service", {{"service", "protect-signal-sampling"}});
  // The signal run sends to the router's channels. The handler it returns is handed to the socket
  // router further down.
  run.signals = signals_->StartRun(run_ctx, {.closed = [&router] { return router.closed.Closed(); },
                                             .auto_remediation = &router.autoRemediation,
                                             .samples = &router.protectSignalSample,
                                             .tasks = &router.queueingTasksChan});
  // Only the sampling worker is moved out. run.signals keeps the handler that router_deps.signals
  // points at.
  workers.push_back(std::move(run.signals.sampling));

  // modules_.Run consumes module_info_, the channel the socket router fills through
  // router_deps.module_info.
  workers.push_back(Worker::Start(
      "protect-module-info", [this](const Context& ctx) { modules_.Run(ctx, module_info_); },
      run_ctx));

  // Executions queued apart have no consumer in this agent: each is taken off its queue and
  // counted, so that a busy host never stalls the router on a full queue.
  workers.push_back(Worker::Start(
      "protect-queues",
      [&channels = run.channels](const Context& ctx) {
        // Loops until Wait reports kDone. Each received item is dropped, and only an item that
        // tests true is counted.
        WaitSet ws(ctx);
        auto drop = [](auto item) {
          if (item) PostCounter("protect_message_unprocessed");
        };
        ws.OnReceive<std::string>(channels.execDataChannel, drop);
        while (ws.Wait() != WaitSet::kDone) {
        }
      },
      run_ctx));

  workers.push_back(Worker::Start(
      "protect-rasp-disk", [this](const Context& ctx) { on_disk_->RunDirectoryMonitor(ctx); },
      run_ctx));
  // The direct workers share this run's channels with the socket router built below.
  for (Worker& w : direct_->StartRun(run_ctx, run.channels, router)) {
    workers.push_back(std::move(w));
  }

  // Two writer workers, one per cache. Each captures raw pointers, which stay valid because the
  // caches and the sink live for the whole ProtectWiring.
  for (auto [name, cache] :
       {std::pair<const char*, visitors::StateCache*>{"visitor-state-writer", visitor_cache_.get()},
        {"user-state-writer", user_cache_.get()}}) {
    workers.push_back(Worker::Start(
        name,
        [cache, sink = state_files_.get()](const Context& ctx) {
          // DumpInterval is read when the worker starts and passed as the period of the periodic
          // dump.
          cache->RunPeriodicDump(ctx, *sink, cache->DumpInterval());
        },
        run_ctx));
  }

  auto snap = deps_.settings->Snapshot();
  protect::ProtectServerOptions options;
  options.udp_address = deps_.udp_address_override.empty() ? protect::ProtectUdpAddress(*snap)
                                                           : deps_.udp_address_override;
  // When no stream name is given, the option keeps its default from ProtectServerOptions.
  if (!deps_.stream_name_override.empty()) options.stream_name = deps_.stream_name_override;
  SettingsStore* settings = deps_.settings;
  // Read on each call from a fresh snapshot, so a changed `socket_timeout_sec` applies without a
  // new run.
  options.idle_timeout = [settings] { return StreamIdleTimeout(*settings->Snapshot()); };
  options.log_monitor = LogMonitorEntry;
  protect::RouterDeps router_deps;
  router_deps.channels = &run.channels;
  router_deps.module_info = &module_info_;
  router_deps.config_replies = &replies_;
  router_deps.signals = run.signals.handler.get();
  router_deps.direct_requests = &direct_->handler();
  router_deps.clock = deps_.clock;
  // The server points at run.channels, module_info_, replies_ and the direct handler, so the Run
  // owning it must be released only after its worker is joined.
  run.server =
      std::make_unique<protect::ProtectSocketServer>(std::move(options), router_deps, *deps_.clock);
  LogInfo("Starting service", {{"service", "protect-router"}});
  workers.push_back(Worker::Start(
      "protect-router",
      [server = run.server.get()](const Context& ctx) {
        // An error is logged only while the context is still live. An end caused by cancellation
        // is silent.
        if (Status s = server->Run(ctx); !s.ok() && !ctx.Done()) {
          LogError("protect router ended", {{"error", s.error().code + ": " + s.error().details}});
        }
      },
      run_ctx));
  return workers;
}

void ProtectWiring::EndRun() {
  // The direct wiring ends first, while run.channels still exist in run_.
  direct_->EndRun();
  run_.reset();
}

std::vector<cloud::ProtectModuleRecord> ProtectWiring::HeartbeatModules() const {
  std::vector<cloud::ProtectModuleRecord> out;
  for (const auto& [key, m] : modules_.Snapshot()) {
    cloud::ProtectModuleRecord r{m.protect, m.php, m.ini, m.server, m.sapi, {}};
    // Only numeric stats are kept, as doubles. For example, {"hits":3,"name":"x"} gives
    // {"hits":3.0}. Unparsable stats leave the record with empty stats, and the record is still
    // sent.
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

std::string ProtectWiring::HeartbeatProtectSettings() const {
  const json p = [&] {
    const std::string& text = deps_.settings->Snapshot()->protect.received;
    // Empty, invalid or non-object text is read as an empty object, so every member below falls
    // back to its default.
    auto parsed = ParseJson(text.empty() ? "{}" : text);
    return parsed.ok() && parsed.value().is_object() ? std::move(parsed).value() : json::object();
  }();
  const json empty = json::object();
  const json* rasp = FindMember(p, "rasp");
  // A missing or non-object group is replaced by the empty object, so the lookups below return
  // false or "" instead of failing.
  if (rasp == nullptr || !rasp->is_object()) rasp = &empty;
  const json* rinit = FindMember(*rasp, "rinit_eval");
  if (rinit == nullptr || !rinit->is_object()) rinit = &empty;
  const json* rules = FindMember(p, "signal_rules");
  if (rules == nullptr || !rules->is_object()) rules = &empty;
  auto str = [](const json& o, std::string_view k) {
    const json* m = FindMember(o, k);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
  };
  JsonWriter w;
  w.BeginObject();
  w.Key("rasp");
  w.BeginObject();
  // `enabled` comes from the on-disk snapshot, not from the received settings text.
  w.Member("enabled", on_disk_->Snapshot().rasp_enabled);
  w.Member("state_hash", str(*rasp, "state_hash"));
  w.Key("rinit_eval");
  w.BeginObject();
  // A missing or non-boolean flag is reported as false.
  w.Member("enabled", BoolMember(*rinit, "enabled").value_or(false));
  w.Member("evaluation", BoolMember(*rinit, "evaluation").value_or(false));
  w.Member("sha256", str(*rinit, "sha256"));
  w.Member("ruleset_version", str(*rinit, "ruleset_version"));
  w.EndObject();
  w.RawMember("on_disk", on_disk_->HeartbeatJson());
  w.EndObject();
  w.Key("signal_rules");
  w.BeginObject();
  w.Member("state_hash", str(*rules, "state_hash"));
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Status ProtectWiring::ApplyProtectGroup(const json& group) {
  Status result = Status::Ok();
  if (const json* rules = FindMember(group, "signal_rules"); rules != nullptr) {
    // A rules failure is recorded and logged, but the members below are still applied.
    result = signals_->ApplySignalRules(*rules);
    if (!result.ok()) LogMonitorEntry("signal_rules_failed", result.error());
  }
  // Present only when `upload_hourly_limit` is given. The value is passed on without clamping.
  if (auto limit = IntMember(group, "upload_hourly_limit")) signals_->ResetUploadLimiter(*limit);
  if (const json* rasp = FindMember(group, "rasp"); rasp != nullptr && rasp->is_object()) {
    if (const json* v = FindMember(*rasp, "visitor_cache"); v != nullptr) {
      // Only the visitor cache takes `allowed_keys`. The user cache passes null below.
      ApplyCacheMembers(*v, *visitor_cache_, visitor_cache_.get());
    }
    if (const json* u = FindMember(*rasp, "user_cache"); u != nullptr) {
      ApplyCacheMembers(*u, *user_cache_, nullptr);
    }
    if (const json* vv = FindMember(*rasp, "verified_visitor_cache"); vv != nullptr) {
      verified_cache_->ApplySettings(*vv);
    }
    // After the caches: the loader includes the state files of the caches now enabled.
    if (Status st = on_disk_->ApplyRaspGroup(*rasp); !st.ok()) result = st;
  }
  return result;
}

}  // namespace sv
