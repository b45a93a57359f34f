/*
 * Decides from the settings' switches and the companion file's presence whether the audit
 * companion integration may run, derives the directories to watch from the scan bases, and drives
 * one integration run. During a run an RPC server on its own worker serves DaemonStart, Telemetry
 * and ProcessStart while the run adds or removes watches and sends the companion its Init.
 * Telemetry and the process-start decisions are shared under mu_; the server, the process-start
 * pool and the results queue are published through atomics only for the life of Run, so a
 * ProcessStart arriving outside a run finds no pool and is counted as dropped.
 */
#include "monitor/audit_integration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "base/corrected_clock.h"
#include "base/executor.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/worker.h"
#include "os/fs.h"
#include "scan/scan_bases.h"
#include "scan/scanner.h"

namespace sv::monitor {
namespace {

// Only a JSON boolean counts; a missing key, or a string or number such as "true" or 1, yields
// nullopt and leaves the switch unset.
std::optional<bool> ReceivedBool(const nlohmann::json& group, const char* key) {
  auto it = group.find(key);
  if (it == group.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Where the first pattern component ("/" then a parenthesised part) begins; npos when none.
size_t PatternComponent(std::string_view path) {
  // Each "/(" is a candidate and counts only when a ")" follows it anywhere later, e.g.
  // "/srv/(a|b)/x" gives 4, while "/srv/(a" gives npos, so that path is used whole.
  for (size_t i = path.find("/("); i != std::string_view::npos; i = path.find("/(", i + 1)) {
    if (path.find(')', i + 2) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// A pid or parent pid: an integer or a number.
std::optional<int64_t> PidValue(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  if (!(d > -2147483648.0 && d < 2147483648.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

// Customer switches are copied; the cloud's come from parsing received, and an empty text, a parse
// error or a non-object leaves enabled and static_rules unset, so the later defaults apply.
AuditdSwitches AuditdSwitchesFrom(const AuditdSettings& s) {
  AuditdSwitches out;
  out.customer_enabled = s.customer_enabled;
  out.customer_static_rules = s.customer_static_rules;
  if (!s.received.empty()) {
    try {
      const nlohmann::json group = nlohmann::json::parse(s.received);
      if (group.is_object()) {
        out.enabled = ReceivedBool(group, "enabled");
        out.static_rules = ReceivedBool(group, "static_rules");
      }
    } catch (const nlohmann::json::exception&) {
    }
  }
  return out;
}

bool CanInitializeAuditd(const AuditdSwitches& s, bool companion_installed) {
  // An explicit customer false wins, but a customer true forces nothing: it falls through to the
  // cloud's enabled, then to whether the companion file exists.
  if (s.customer_enabled.has_value() && !*s.customer_enabled) return false;
  if (s.enabled.has_value()) return *s.enabled;
  return companion_installed;
}

bool AuditdStaticRules(const AuditdSwitches& s) {
  if (s.customer_static_rules.has_value()) return *s.customer_static_rules;
  // Both unset means the agent manages the watches itself.
  return s.static_rules.value_or(false);
}

std::vector<std::string> GetAuditdDirectories(const std::vector<SorvelConfig>& bases) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const SorvelConfig& base : bases) {
    const std::string_view path = base.path;
    const size_t pattern = PatternComponent(path);
    // E.g. "/srv/(a|b)/x" yields "/srv"; a relative base path is skipped by the check below
    // because it lacks a leading slash.
    std::string_view dir = pattern == std::string_view::npos ? path : path.substr(0, pattern);
    if (dir.empty() || dir.front() != '/') continue;
    const std::string clean = scan::CleanPath(dir);
    // Deduplication runs on the cleaned path before the filters below, so a path rejected once is
    // not tried again through another base; the first base keeps its place in the output.
    if (!seen.insert(clean).second) continue;
    if (pattern == std::string_view::npos && !scan::FindScanBase(bases, clean)) continue;
    // A path that cannot be stat'ed, such as one not yet created, passes untouched; only an
    // existing non-directory or an excluded directory is dropped.
    if (auto st = FstatAt(AT_FDCWD, clean.c_str(), 0); st.ok()) {
      if (!S_ISDIR(st.value().st_mode) || scan::isTargetExcluded(clean, S_IFDIR, nullptr)) continue;
    }
    out.push_back(clean);
  }
  return out;
}

AuditdIntegration::AuditdIntegration(Deps deps)
    : d_(std::move(deps)), process_start_(d_.process_start) {}

void AuditdIntegration::SetProcessStartDeps(AuditProcessStartDeps deps) {
  std::lock_guard lock(mu_);
  process_start_ = std::move(deps);
}
AuditdIntegration::~AuditdIntegration() = default;

AuditdSwitches AuditdIntegration::Switches() const {
  return AuditdSwitchesFrom(d_.settings()->auditd);
}

bool AuditdIntegration::CompanionInstalled() const {
  // Any successful stat counts as installed; the file's type and mode are not checked.
  return FstatAt(AT_FDCWD, d_.companion_path.c_str(), 0).ok();
}

bool AuditdIntegration::CanInitialize() const {
  return CanInitializeAuditd(Switches(), CompanionInstalled());
}

bool AuditdIntegration::StaticRules() const { return AuditdStaticRules(Switches()); }

void AuditdIntegration::AddAllRules(const Context& ctx) const {
  // Under static rules the companion owns the rules. A failed directory is logged and the loop
  // goes on; only the context's end stops it early.
  if (StaticRules() || !d_.auditctl) return;
  for (const std::string& dir : GetAuditdDirectories(d_.scan_bases())) {
    if (ctx.Done()) return;
    if (Status st = d_.auditctl->AddWatchRule(dir, ctx); !st.ok()) {
      LogError("Failed to add auditd watch rule", {{"error", st.error().details}, {"path", dir}});
    }
  }
}

void AuditdIntegration::CleanupWatchRules(const Context& ctx) const {
  // Unlike AddAllRules, removal also needs the companion installed, so without it the watches
  // under the key stay in place.
  if (StaticRules() || !CompanionInstalled() || !d_.auditctl) return;
  if (Status st = d_.auditctl->DeleteAllWatchRules(ctx); !st.ok()) {
    LogError("Failed to remove auditd watch rule", {{"error", st.error().details}});
  }
}

Result<int64_t> AuditdIntegration::Publish(const Context& ctx, std::string_view method,
                                           const nlohmann::json& args) const {
  auto s = d_.settings();
  AuditRpcCallOptions call;
  call.host = s->auditd.rpc_outbound_address;
  const int64_t port = s->auditd.rpc_outbound_port;
  // A port outside 1..65535 cannot be narrowed to uint16_t, so it is counted and reported as
  // unavailable before any call is attempted.
  if (port <= 0 || port > 65535) {
    PostCounter("auditd_rpc_publish_errors");
    return MakeAgentError("connection_unavailable", "connection unavailable");
  }
  call.port = static_cast<uint16_t>(port);
  call.deadline = d_.call_deadline;
  call.peer_check = d_.call_peer_check;
  return CallAuditRpc(ctx, call, method, args);
}

void AuditdIntegration::InitCompanion() const {
  if (!CanInitialize()) return;
  // A fresh background context, since this request comes outside any run; the call itself is
  // bounded by call_deadline.
  Context ctx = Context::Background(*d_.clock);
  if (auto r = Publish(ctx, "CommandAndControl.Init", nullptr); !r.ok()) {
    LogWarning("auditd companion init failed", {{"error", r.error().details}});
  }
}

Result<nlohmann::json> AuditdIntegration::DaemonStart(const Context& ctx,
                                                      const nlohmann::json& args) {
  LogTrace("RPC daemon start command",
           {{"args", args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
  PostCounter("auditd_daemon_start");
  AddAllRules(ctx);
  // The reply is 200 whatever the rule additions did.
  return nlohmann::json(200);
}

Result<nlohmann::json> AuditdIntegration::Telemetry(const nlohmann::json& args) {
  LogTrace("RPC telemetry command",
           {{"args", args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
  PostCounter("auditd_telemetry");
  std::lock_guard lock(mu_);
  // Sent to the cloud in the heartbeat: the corrected clock.
  telemetry_last_heard_ = CorrectedNowMs(*d_.clock);
  // Only a non-empty object replaces the stored text, so empty or non-object telemetry keeps the
  // previous object; invalid UTF-8 is replaced rather than thrown on.
  if (args.is_object() && !args.empty()) {
    telemetry_ = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return nlohmann::json(200);
}

Result<nlohmann::json> AuditdIntegration::ProcessStart(const Context& ctx,
                                                       const nlohmann::json& args) {
  PostCounter("auditd_process_start");
  auto settings = d_.settings();
  auto remediation = remediation::ParseAutoRemediationSettings(settings->auto_remediation.json);
  // Settings are parsed on each event; unparsable settings count as termination off, and the event
  // is acknowledged without work.
  if (!remediation.ok() || !remediation.value().process_termination_enabled) {
    return nlohmann::json(200);
  }
  const auto pid = PidValue(args, "pid");
  // A missing, non-numeric or non-positive pid is ignored; ppid defaults to 0.
  if (!pid || *pid <= 0) return nlohmann::json(200);
  const int ppid = static_cast<int>(PidValue(args, "ppid").value_or(0));
  Executor* tasks = tasks_.load();
  AuditProcessStartDeps deps;
  {
    std::lock_guard lock(mu_);
    // Copying under the lock keeps a concurrent SetProcessStartDeps from changing the decisions
    // mid-task; the results queue is loaded separately because Run sets it per run.
    deps = process_start_;
  }
  deps.results = results_.load();
  const int target = static_cast<int>(*pid);
  // The task holds copies of ctx and deps, so it outlives this handler, and rechecks the context
  // when it runs. With no pool between runs, or a refused submission, the event is counted as
  // dropped.
  if (!tasks || !tasks->TrySubmit([ctx, deps, target, ppid] {
        if (!ctx.Done()) HandleAuditProcessStart(ctx, deps, target, ppid);
      })) {
    PostCounter("auditd_process_start_dropped");
  }
  return nlohmann::json(200);
}

std::string AuditdIntegration::StatusJson() const {
  JsonWriter w;
  w.BeginObject();
  w.Member("can_initialize", CanInitialize());
  w.Member("is_installed", CompanionInstalled());
  w.Member("is_running", d_.companion_running ? d_.companion_running() : false);
  {
    std::lock_guard lock(mu_);
    // Zero means no telemetry has arrived, so the member is left out rather than reported as time
    // zero.
    if (telemetry_last_heard_ != 0) w.Member("telemetry_last_heard", telemetry_last_heard_);
    // RawMember inserts the stored text unquoted; Telemetry stores only the dump of an object.
    if (!telemetry_.empty()) w.RawMember("telemetry", telemetry_);
  }
  if (d_.auditctl) {
    // A fresh context bounded by status_deadline, independent of any run, keeps the status call
    // short.
    Context ctx = Context::Background(*d_.clock).WithTimeout(d_.status_deadline);
    auto status = d_.auditctl->Status(ctx);
    if (!status.ok()) {
      w.Key("raw_status");
      w.BeginObject();
      // The error falls back to the code when details are empty; a successful but empty status
      // leaves raw_status out.
      w.Member("error",
               status.error().details.empty() ? status.error().code : status.error().details);
      w.EndObject();
    } else if (!status.value().empty()) {
      w.Key("raw_status");
      w.BeginObject();
      for (const auto& [name, value] : status.value()) w.Member(name, value);
      w.EndObject();
    }
  }
  w.EndObject();
  return w.Take();
}

void AuditdIntegration::Run(const Context& ctx,
                            Channel<remediation::AutoRemediationResult>* results) {
  // The pool lives on this frame, so its address sits in tasks_ only until the teardown below
  // clears it.
  Executor tasks("auditd-process-start", 2, 64);
  tasks_.store(&tasks);
  results_.store(results);

  AuditRpcServerOptions so;
  // The listen address is given as a function, not a string; an IPv6 host, recognised by a colon,
  // is bracketed, e.g. host ::1 and port 9000 give "[::1]:9000".
  so.address = d_.listen_address ? d_.listen_address : [this] {
    auto s = d_.settings();
    const std::string& host = s->auditd.rpc_inbound_address;
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(s->auditd.rpc_inbound_port);
  };
  so.idle_timeout = d_.idle_timeout;
  so.peer_check = d_.server_peer_check;
  AuditRpcServer server(std::move(so), *d_.clock);
  // Handlers capture this run's ctx, so rule additions and process-start tasks stop with the run.
  server.Register("Auditd.DaemonStart",
                  [this, ctx](const nlohmann::json& a) { return DaemonStart(ctx, a); });
  server.Register("Auditd.Telemetry", [this](const nlohmann::json& a) { return Telemetry(a); });
  server.Register("Auditd.ProcessStart",
                  [this, ctx](const nlohmann::json& a) { return ProcessStart(ctx, a); });
  server_.store(&server);
  Worker serving = Worker::Start(
      "AuditdRpc", [&server](const Context& c) { server.Run(c); }, ctx);

  // When the integration may not run, the agent's watches are removed; otherwise watches are added
  // first, then Init is sent, and an Init failure is only logged.
  if (!CanInitialize()) {
    CleanupWatchRules(ctx);
  } else {
    AddAllRules(ctx);
    if (auto r = Publish(ctx, "CommandAndControl.Init", nullptr); !r.ok()) {
      LogWarning("auditd companion init failed", {{"error", r.error().details}});
    }
  }
  // The run's end closes the listener and the connection; then the pool drains.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Blocks until the run's context ends: the predicate never holds and there is no deadline, so
  // only the context's end wakes it.
  ctx.WaitUntil(lock, cv, MonoTime::max(), [] { return false; });
  lock.unlock();
  // The server worker is stopped and joined first so no handler is still running; tasks_ is
  // cleared before Shutdown so a late ProcessStart counts a drop instead of submitting; queued
  // tasks hold their own results pointer, so the caller's queue must stay valid until Shutdown
  // returns.
  serving.Stop();
  serving.Join();
  server_.store(nullptr);
  tasks_.store(nullptr);
  tasks.Shutdown();
  results_.store(nullptr);
}

}  // namespace sv::monitor
