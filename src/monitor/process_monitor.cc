/*
 * Runs the periodic process pass. On each tick ProcessMonitor reads its settings, pushes them into
 * the registry and refreshes it. Only when the refresh found new or tainted processes does it go
 * on to kill eligible known-malicious processes, quarantine their executables and ask
 * ShouldReportProcesses whether to publish a report built by BuildProcessReport. Run owns the
 * timer loop and TickWith does the work; mu_ guards the period, the change flag and the status,
 * which SetRefreshPeriod and CurrentStatus reach from other threads. ParseLoginDefs and the free
 * eligibility and report functions keep no state.
 */
#include "monitor/process_monitor.h"

#include <algorithm>
#include <charconv>

#include "base/corrected_clock.h"
#include "base/log.h"
#include "cloud/envelope.h"

namespace sv::monitor {
namespace {

// One hour in milliseconds. Event-driven reports are considered only while the last good command
// poll is at most this old: a poll 3,600,001 ms back already stops them.
constexpr int64_t kPollRecencyMs = 3600 * 1000;

// Collects the runs of characters between spaces, tabs and carriage returns. Repeated separators
// give no empty words, so "UID_MAX   50000" yields two words and a blank line yields none.
// Newlines are not separators because callers split lines before calling.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The kill of one process as an auto-remediation item, and the record the kill returned.
std::pair<commands::TaskResponseItem, std::optional<ProcessSummary>> Terminate(
    ProcessRegistry& registry, int pid, const Clock& clock) {
  // The timestamp, the directive with the pid and the tag are set before the kill, so a failed
  // item carries them too; only success adds the returned record as JSON and bumps the counter.
  commands::TaskResponseItem item;
  item.timestamp = CorrectedNowMs(clock);
  commands::Directive d;
  d.target.pid = pid;
  item.directive = d;
  item.context.WithTag("auto_remediation");
  auto killed = registry.KillProcessById(pid);
  // A failed kill returns no record, which is how TickWith tells a failed kill from a done one.
  if (!killed.ok()) {
    item.success = false;
    item.error = killed.error().code;
    return {std::move(item), std::nullopt};
  }
  item.success = true;
  item.process = killed.value().ToJsonText();
  PostCounter("auto_remediation_terminated");
  return {std::move(item), std::move(killed).value()};
}

}  // namespace

void OsAccountIds::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("sys_uid_min", sys_uid_min);
  w.Member("sys_uid_max", sys_uid_max);
  w.Member("uid_min", uid_min);
  w.Member("uid_max", uid_max);
  w.Member("sys_uid_min_is_fallback", sys_uid_min_is_fallback);
  w.Member("sys_uid_max_is_fallback", sys_uid_max_is_fallback);
  w.Member("uid_min_is_fallback", uid_min_is_fallback);
  w.Member("uid_max_is_fallback", uid_max_is_fallback);
  w.EndObject();
}

// Starts from the defaults with every fallback flag set; each accepted line overwrites one field
// and clears its flag, so a later duplicate key wins. "# comment" splits into two words but is
// skipped because "comment" is not a number.
OsAccountIds ParseLoginDefs(std::string_view text) {
  OsAccountIds ids;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::vector<std::string_view> w = Words(text.substr(0, nl));
    // With no newline left, the rest is the last line and text becomes empty, so a final line
    // without a newline is still parsed.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (w.size() != 2) continue;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), v);
    // The whole second word must be a decimal that fits uint32_t; "x", "12ab" or 4294967296 leave
    // the field at its fallback.
    if (ec != std::errc() || p != w[1].data() + w[1].size()) continue;
    if (w[0] == "SYS_UID_MIN") {
      ids.sys_uid_min = v;
      ids.sys_uid_min_is_fallback = false;
    } else if (w[0] == "SYS_UID_MAX") {
      ids.sys_uid_max = v;
      ids.sys_uid_max_is_fallback = false;
    } else if (w[0] == "UID_MIN") {
      ids.uid_min = v;
      ids.uid_min_is_fallback = false;
    } else if (w[0] == "UID_MAX") {
      ids.uid_max = v;
      ids.uid_max_is_fallback = false;
    }
  }
  return ids;
}

// "processes" and "known_clean" are left out when empty; the counts, refresh times and account ids
// are always written.
void ProcessReport::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("trace");
  w.BeginObject();
  w.Member("id", trace.id);
  w.EndObject();
  w.Member("@timestamp", timestamp_ms);
  WriteAgentMember(w);
  if (!processes.empty()) {
    w.Key("processes");
    w.BeginArray();
    for (const ProcessSummary& p : processes) p.ToJson(w);
    w.EndArray();
  }
  if (!known_clean.empty()) {
    w.Key("known_clean");
    w.BeginObject();
    for (const auto& [hash, s] : known_clean) {
      w.Key(hash);
      w.BeginObject();
      w.Member("count", s.count);
      w.Member("first_executable", s.first_executable);
      w.EndObject();
    }
    w.EndObject();
  }
  w.Member("count", count);
  w.Member("last_refresh", last_refresh_ms);
  w.Member("last_refresh_took_ms", last_refresh_took_ms);
  w.Key("account_ids");
  account_ids.ToJson(w);
  w.EndObject();
}

// count covers every registry record, including those folded into known_clean. A record with a
// known-clean hash is counted under that hash, and the first such record supplies
// first_executable; records without a hash are always listed. Example: hashes c, c, m with c clean
// give count 3, known_clean c with count 2, and one listed process.
ProcessReport BuildProcessReport(const RegistryReport& registry, const KnownHashes& known,
                                 const OsAccountIds& ids, int64_t now_ms, std::string trace_id) {
  ProcessReport report;
  // An empty trace_id gets a freshly made trace id.
  report.trace.id = trace_id.empty() ? Trace::New().id : std::move(trace_id);
  report.timestamp_ms = now_ms;
  report.count = static_cast<int64_t>(registry.processes.size());
  report.last_refresh_ms = registry.last_refresh_ms;
  report.last_refresh_took_ms = registry.last_refresh_took_ms;
  report.account_ids = ids;
  for (const ProcessSummary& p : registry.processes) {
    // A hash already counted as clean is counted again without asking the filter.
    auto it = p.sha256.empty() ? report.known_clean.end() : report.known_clean.find(p.sha256);
    if (it != report.known_clean.end()) {
      ++it->second.count;
    } else if (!p.sha256.empty() && known.IsKnownCleanSha256(p.sha256)) {
      report.known_clean.emplace(p.sha256, KnownCleanSummary{1, p.executable});
    } else {
      report.processes.push_back(p);
    }
  }
  return report;
}

bool ShouldReportProcesses(const ReportDecisionInput& in) {
  // No list, an empty list or no settings: never report.
  if (in.processes == nullptr || in.processes->empty() || in.settings == nullptr) return false;
  const ProcessMonitorSettings& s = *in.settings;
  // Periodic path: with a 60000 ms period, a report is due when nothing was published yet or at
  // least 60000 ms have passed. A report that is not due here can still come from the event checks
  // below.
  if (s.report_every_msec > 0 &&
      (in.last_published_ms == 0 || in.now_ms - in.last_published_ms >= s.report_every_msec)) {
    return true;
  }
  // Event-driven reports need a poll time above zero that is no more than an hour old.
  if (in.last_command_poll_ms <= 0 || in.now_ms - in.last_command_poll_ms > kPollRecencyMs) {
    return false;
  }
  for (const ProcessSummary& p : *in.processes) {
    // Only running processes that started after the last publication, whose user is not excluded
    // and whose image is not known clean can trigger a report. With last_published_ms at 0, any
    // positive start passes.
    if (!p.running || p.start_ms <= in.last_published_ms || s.Excludes(p.username)) continue;
    if (!p.sha256.empty() && in.known != nullptr && in.known->IsKnownCleanSha256(p.sha256)) {
      continue;
    }
    if (in.termination_enabled && !p.sha256.empty() && in.known != nullptr &&
        in.known->IsKnownMaliciousSha256(p.sha256)) {
      return true;
    }
    // High CPU counts only for young processes: both settings positive, cpu_average above the
    // threshold and a runtime under the minimum. Example: started 2000 ms ago, 95 over 90, 60 s
    // minimum, 2000 < 60000, report.
    if (s.report_high_cpu_min_runtime_sec > 0 && s.report_high_cpu_over > 0 &&
        p.cpu_average > s.report_high_cpu_over &&
        in.now_ms - p.start_ms < s.report_high_cpu_min_runtime_sec * 1000) {
      return true;
    }
    // PartialMatch, so "xmrig" matches "./xmrig --donate 0"; like the malicious-hash check it
    // applies only while termination is enabled.
    if (in.termination_enabled && in.report_cmdline != nullptr && !p.cmdline.empty() &&
        RE2::PartialMatch(p.cmdline, *in.report_cmdline)) {
      return true;
    }
  }
  return false;
}

bool IsProcessEligibleForAutoTermination(const ProcessSummary& record,
                                         const ProcessMonitorSettings& settings,
                                         bool termination_enabled, uint32_t uid_min,
                                         const KnownHashes& known) {
  // A record with one uid or none is never eligible; neither are privileged records for uid_min,
  // excluded users or records without a hash.
  if (!termination_enabled || !record.running || record.uids.size() <= 1) return false;
  if (record.IsPrivileged(uid_min) || settings.Excludes(record.username)) return false;
  return !record.sha256.empty() && known.IsKnownMaliciousSha256(record.sha256);
}

bool IsQuickRecordEligibleForAutoTermination(ProcessRegistry& registry, ProcessSummary record,
                                             const ProcessMonitorSettings& settings,
                                             bool termination_enabled, const KnownHashes& known) {
  if (!termination_enabled) return false;
  // The record is a copy, so ResolveHash fills in only this copy and the caller's record stays
  // without a hash. Termination off returns before any hashing.
  if (settings.resolve_process_hash && record.sha256.empty()) registry.ResolveHash(record);
  return IsProcessEligibleForAutoTermination(record, settings, termination_enabled,
                                             registry.Options().uid_min, known);
}

commands::TaskResponseItem PerformAutoProcessTermination(ProcessRegistry& registry, int pid,
                                                         const Clock& clock) {
  // The killed record is dropped; only the item reaches the caller.
  return Terminate(registry, pid, clock).first;
}

ProcessMonitor::ProcessMonitor(const Clock& clock, Deps deps)
    : clock_(clock), deps_(std::move(deps)) {}

void ProcessMonitor::SetRefreshPeriod(Duration period) {
  // A zero or negative period is ignored. period_changed_ is the flag Run waits on, and notify_all
  // wakes it to start a new wait with the new period.
  if (period <= Duration::zero()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    period_ = period;
    period_changed_ = true;
  }
  cv_.notify_all();
}

void ProcessMonitor::SetRefreshPeriodMs(int64_t msec) {
  if (msec <= 0) return;
  // kMaxPeriod is 8760 hours, 31,536,000,000 ms; int64 max is cut to that.
  const int64_t max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPeriod).count();
  SetRefreshPeriod(std::chrono::milliseconds(std::min(msec, max_ms)));
}

ProcessMonitorStatus ProcessMonitor::CurrentStatus() const {
  // Returns a copy taken under mu_.
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// Starts from the registry's current options, so fields not set here keep their values. The hash
// limit and cache size change only when positive, so -1 keeps a limit of 3. uid_min always comes
// from deps_.account_ids. Without a registry nothing happens.
void ProcessMonitor::ApplySettings(const ProcessMonitorSettings& settings) {
  if (deps_.registry == nullptr) return;
  ProcessRegistry& registry = *deps_.registry;
  RegistryOptions opts = registry.Options();
  opts.resolve_process_hash = settings.resolve_process_hash;
  opts.hydrate_state_from_stat = settings.hydrate_state_from_stat;
  opts.profile_memory = settings.profile_memory;
  if (settings.associated_hash_limit > 0) {
    opts.associated_hash_limit = static_cast<size_t>(settings.associated_hash_limit);
  }
  opts.uid_min = deps_.account_ids.uid_min;
  registry.SetOptions(opts);
  if (settings.cache_size > 0) registry.cache().Resize(static_cast<size_t>(settings.cache_size));
}

void ProcessMonitor::Run(const Context& ctx, Channel<remediation::AutoRemediationResult>* results) {
  if (results == nullptr) results = deps_.results;
  // Each round clears the change flag and waits until period_ from now while holding mu_. A period
  // change ends the wait early and starts a new one with no tick, the end of the context returns,
  // and a timeout runs one tick outside the lock.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      period_changed_ = false;
      const MonoTime due = clock_.MonotonicNow() + period_;
      const bool changed = ctx.WaitUntil(lock, cv_, due, [&] { return period_changed_; });
      if (ctx.Done()) return;
      if (changed) continue;
    }
    TickWith(ctx, results);
  }
}

void ProcessMonitor::TickWith(const Context& ctx,
                              Channel<remediation::AutoRemediationResult>* results) {
  const ProcessMonitorSettings settings =
      deps_.settings ? deps_.settings() : ProcessMonitorSettings{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Written before the enabled check, so a disabled pass still shows in CurrentStatus.
    status_.enabled = settings.enabled;
  }
  if (!settings.enabled || deps_.registry == nullptr) return;
  ProcessRegistry& registry = *deps_.registry;
  ApplySettings(settings);
  // Read after ApplySettings, so uid_min is the one from deps_.account_ids.
  const RegistryOptions opts = registry.Options();

  const RefreshSummary summary = registry.Refresh();
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.last_summary = summary;
    status_.last_refresh_ms = summary.last_refreshed_ms;
    status_.cache_length = static_cast<int64_t>(registry.cache().Len());
  }
  // With nothing new or tainted, no termination and no report run this tick, even when a periodic
  // report would be due.
  if (summary.new_processes == 0 && summary.tainted_processes == 0) return;

  RegistryReport copy = registry.Report();
  const bool termination =
      deps_.auto_remediation && deps_.auto_remediation().process_termination_enabled;
  // Termination needs the provider to enable it and a known-hash filter.
  if (termination && deps_.known != nullptr) {
    for (ProcessSummary& rec : copy.processes) {
      if (ctx.Done()) return;
      if (!IsProcessEligibleForAutoTermination(rec, settings, true, opts.uid_min, *deps_.known)) {
        continue;
      }
      auto [item, killed] = Terminate(registry, rec.pid, clock_);
      if (!killed.has_value()) {
        LogWarning("Unable to terminate process",
                   {{"pid", std::to_string(rec.pid)}, {"error", item.error}});
        continue;
      }
      // The copy's entry becomes the record the kill returned, so the report describes the killed
      // process.
      rec = *killed;
      if (results != nullptr) {
        results->Send({remediation::AutoRemediationAction::kTerminateProcess, std::move(item)},
                      ctx);
      }
      // Quarantine follows only a successful kill of a record with an executable path; its result
      // is sent only when the quarantine returned one.
      if (deps_.quarantine != nullptr && !rec.executable.empty()) {
        auto q = deps_.quarantine->PerformAutoQuarantineOfPathIfMalicious(ctx, rec.executable);
        if (q.has_value() && results != nullptr) {
          results->Send({remediation::AutoRemediationAction::kQuarantine, std::move(*q)}, ctx);
        }
      }
    }
  }

  std::shared_ptr<const RE2> report_re;
  // An empty expression or ".*" means no cmdline trigger. An invalid expression is dropped without
  // logging and leaves report_re null.
  if (!settings.report_cmdline_regex.empty() && settings.report_cmdline_regex != ".*") {
    RE2::Options re_opts;
    re_opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(settings.report_cmdline_regex, re_opts);
    if (re->ok()) report_re = std::move(re);
  }
  const int64_t now = clock_.WallNowMs();
  ReportDecisionInput in;
  in.processes = &copy.processes;
  in.settings = &settings;
  in.report_cmdline = report_re.get();
  in.termination_enabled = termination;
  in.known = deps_.known;
  in.now_ms = now;
  // The wall time stored after a successful publish, compared with now_ms and each start_ms.
  in.last_published_ms = CurrentStatus().last_published_ms;
  in.last_command_poll_ms = deps_.last_command_poll_ms ? deps_.last_command_poll_ms() : 0;
  // A report also needs a publish function and a known-hash filter.
  if (!ShouldReportProcesses(in) || !deps_.publish || deps_.known == nullptr) return;
  const ProcessReport report =
      BuildProcessReport(copy, *deps_.known, deps_.account_ids, CorrectedNowMs(clock_));
  Status published = deps_.publish(report, ctx);
  // A failed publish leaves last_published_ms unchanged, so a periodic report stays due and the
  // next eligible tick tries again.
  if (!published.ok()) {
    LogWarning("Unable to publish process data",
               {{"error", published.error().code}, {"context", published.error().details}});
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  status_.last_published_ms = now;
}

}  // namespace sv::monitor
