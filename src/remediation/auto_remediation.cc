/*
 * Decides whether a file may be quarantined without a command, performs the move, and collects the
 * outcomes into published command results. A single-path check goes through eligibility, the
 * injected target-state function and the malicious-hash filter. PerformAutoQuarantine then
 * re-hashes cached records, finds the covering scan base, moves the file with a Quarantiner and
 * builds a response item. Separately, AutoRemediationResultHandler::Run takes results off a
 * channel into one batch per action. It hands a batch to its publisher pool when the batch is full
 * or the interval ticks, and on shutdown it drains the channel and publishes the rest itself.
 */
#include "remediation/auto_remediation.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "base/corrected_clock.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "file/safe_file.h"
#include "remediation/cron.h"
#include "scan/scan_bases.h"

namespace sv::remediation {
namespace {

// Batches published at once, and batches waiting for a publisher, before the worker waits.
constexpr size_t kPublishThreads = 2;
// With kPublishThreads, the pool holds at most 2 batches uploading and 14 waiting; the worker's
// own held batch makes the 17 that a test counts.
constexpr size_t kPublishBacklog = 14;

}  // namespace

// Empty input and JSON null both give the defaults, with everything off, and absent or null keys
// keep their defaults. A wrong type, such as "yes" for a boolean or a non-string list element,
// throws inside get<> and comes back as json_decode_error.
Result<AutoRemediationSettings> ParseAutoRemediationSettings(std::string_view json) {
  AutoRemediationSettings s;
  if (json.empty()) return s;
  try {
    nlohmann::json j = nlohmann::json::parse(json);
    if (j.is_null()) return s;
    if (!j.is_object()) return NewAgentError("json_decode_error", "not an object");
    auto get_bool = [&](const char* key, bool& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<bool>();
    };
    auto get_list = [&](const char* key, std::vector<std::string>& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        out = it->get<std::vector<std::string>>();
      }
    };
    get_bool("quarantine_globally_enabled", s.quarantine_globally_enabled);
    get_list("quarantine_ineligible_paths", s.quarantine_ineligible_paths);
    get_list("quarantine_eligible_paths", s.quarantine_eligible_paths);
    get_bool("process_termination_enabled", s.process_termination_enabled);
  } catch (const nlohmann::json::exception& e) {
    return NewAgentError("json_decode_error", e.what());
  }
  return s;
}

bool IsPathEligibleForAutoQuarantine(const AutoRemediationSettings& settings,
                                     std::string_view path) {
  // Relative or empty paths are refused before cleaning; every later check, cron and prefixes
  // alike, sees only the cleaned path.
  if (path.empty() || path.front() != '/') return false;
  const std::string clean = scan::CleanPath(path);
  // Cron files are refused before any prefix list is consulted, so not even global enablement
  // makes them eligible.
  if (isKnownCronFilepath(clean)) return false;
  // A match is a plain string prefix, not a path-component match. Empty entries are skipped
  // because they would match every path.
  auto has_prefix = [&](const std::vector<std::string>& prefixes) {
    for (const std::string& p : prefixes) {
      if (!p.empty() && clean.starts_with(p)) return true;
    }
    return false;
  };
  // In global mode only the ineligible list counts; otherwise only the eligible list does.
  // Example: "/var/www/vhosts/other/../system/x.php" cleans to a path under
  // "/var/www/vhosts/system/" and is refused.
  if (settings.quarantine_globally_enabled) {
    return !has_prefix(settings.quarantine_ineligible_paths);
  }
  return has_prefix(settings.quarantine_eligible_paths);
}

// The digest is read through the descriptor that was opened, not by opening the path a second
// time.
Result<std::string> HashFileNoFollow(const Context&, const std::string& path) {
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path));
  return Sha256OfFd(fd.get());
}

AutoQuarantine::AutoQuarantine(const Clock& clock,
                               std::function<AutoRemediationSettings()> settings,
                               std::function<std::vector<SorvelConfig>()> scan_bases,
                               const HashFilters* filters, RemediationCounts* counts,
                               TaskFileStateFn state, ContentHashFn rehash)
    : clock_(clock),
      settings_(std::move(settings)),
      scan_bases_(std::move(scan_bases)),
      filters_(filters),
      counts_(counts),
      state_(std::move(state)),
      rehash_(std::move(rehash)) {}

// Settings are fetched from the provider on every call, so a change takes effect at the next
// decision.
bool AutoQuarantine::IsPathEligible(std::string_view path) const {
  return IsPathEligibleForAutoQuarantine(settings_(), path);
}

std::optional<commands::TaskResponseItem> AutoQuarantine::PerformAutoQuarantineOfPathIfMalicious(
    const Context& ctx, const std::string& path, const std::set<std::string>& tags) const {
  if (!IsPathEligible(path)) return std::nullopt;
  const std::string clean = scan::CleanPath(path);
  // The cleaned path is used both for the state lookup and for the record that is later moved.
  TargetState state = state_(ctx, clean, commands::TaskFile{.path = clean});
  // A failed state check, missing filters or an unknown hash each return nullopt, meaning nothing
  // was moved.
  if (!state.status.ok() || filters_ == nullptr ||
      !filters_->IsKnownMaliciousSha256(state.current.hash.sha256)) {
    return std::nullopt;
  }
  // The state check may have answered from the metadata attribute; then the content is read
  // again before anything is moved.
  return PerformAutoQuarantine(ctx, state.current, state.current.context.from_cache, tags);
}

std::optional<commands::TaskResponseItem> AutoQuarantine::PerformAutoQuarantine(
    const Context& ctx, const file::AgentFile& record, bool from_cache,
    const std::set<std::string>& tags) const {
  if (record.path.empty()) return std::nullopt;
  // A cached hash alone is not enough: the content is hashed again, and an IO error or a different
  // digest each posts its own counter and stops before anything moves.
  if (from_cache) {
    auto fresh = rehash_(ctx, record.path);
    if (!fresh.ok()) {
      PostCounter("auto_remediation_io_error");
      return std::nullopt;
    }
    if (fresh.value() != record.hash.sha256) {
      PostCounter("auto_remediation_sha_mismatch");
      return std::nullopt;
    }
  }
  // An unset provider gives an empty list; without a base covering the path nothing is moved.
  const std::vector<SorvelConfig> bases = scan_bases_ ? scan_bases_() : std::vector<SorvelConfig>{};
  const SorvelConfig* base = scan::FindScanBase(bases, record.path);
  if (base == nullptr) return std::nullopt;
  Quarantiner q(clock_);
  auto moved = q.performFileQuarantine(&record, base);
  // A failed move returns nothing and posts no counter.
  if (!moved.ok()) return std::nullopt;
  PostCounter("auto_remediation_quarantined");
  // The record after the move and the one before it become the item's `file` and `previous`.
  auto [quarantined, prior] = q.QuarantineSuccessState(record, moved.value());
  commands::TaskResponseItem item;
  item.timestamp = CorrectedNowMs(clock_);
  item.success = true;
  commands::Directive d;
  d.target.path = record.path;
  d.target.sha256 = record.hash.sha256;
  item.directive = d;
  item.file = quarantined;
  item.previous = prior;
  // "auto_remediation" is always the first tag; the caller's tags follow in set order.
  item.context.WithTag("auto_remediation");
  for (const std::string& t : tags) item.context.WithTag(t);
  CountOwner(counts_, record.owner, true);
  return item;
}

commands::TaskResponse MakeAutoRemediationResponse(std::string_view task,
                                                   std::vector<commands::TaskResponseItem> items,
                                                   const Clock& clock) {
  commands::TaskResponse r;
  r.timestamp = CorrectedNowMs(clock);
  r.task = std::string(task);
  r.items = std::move(items);
  // The trace is a fixed JSON text around a new trace ID, which the tests expect to be 36
  // characters long.
  r.raw_trace = "{ \"id\": \"" + GetNewTraceID() + "\"}";
  r.complete = true;
  r.upload_namespace = std::string(commands::kCommandResultNamespace);
  return r;
}

AutoRemediationResultHandler::AutoRemediationResultHandler(
    const Clock& clock, Channel<AutoRemediationResult>& queue,
    std::function<AutoRemediationFlushSettings()> settings, ResponsePublisher publish)
    : clock_(clock), queue_(queue), settings_(std::move(settings)), publish_(std::move(publish)) {}

// A failed publish is only logged; the items are not kept for another try.
void AutoRemediationResultHandler::Publish(std::string_view task,
                                           std::vector<commands::TaskResponseItem> items) {
  commands::TaskResponse r = MakeAutoRemediationResponse(task, std::move(items), clock_);
  if (Status s = publish_(r); !s.ok()) {
    LogWarning("unable to publish auto remediation results",
               {{"task", task}, {"error", s.error().details}});
  }
}

void AutoRemediationResultHandler::Run(const Context& ctx) {
  // The pool is local to this Run and is shut down at its end.
  Executor publishers("auto-remediation-publish", kPublishThreads, kPublishBacklog);
  // The items go behind a shared_ptr and the task name is copied, because the submitted task can
  // run after this call returns. When Submit refuses, the batch is published on the worker itself.
  auto publish_in_background = [&](std::string_view task,
                                   std::vector<commands::TaskResponseItem> items) {
    auto batch = std::make_shared<std::vector<commands::TaskResponseItem>>(std::move(items));
    const std::string name(task);
    const bool queued =
        publishers.Submit([this, name, batch] { Publish(name, std::move(*batch)); }, ctx);
    if (!queued) Publish(name, std::move(*batch));
  };
  // The interval is re-read at every tick; a value that is not positive falls back to 10 s.
  auto interval_of = [&] {
    const int64_t s = settings_().flush_time_s;
    return std::chrono::seconds(s > 0 ? s : 10);
  };
  std::vector<commands::TaskResponseItem> quarantined;
  std::vector<commands::TaskResponseItem> terminated;
  Duration interval = interval_of();
  MonoTime next_tick = clock_.MonotonicNow() + interval;
  for (;;) {
    // Each receive waits at most until the next tick, so the timed flush happens even when no
    // result arrives.
    Context wait = ctx.WithDeadline(next_tick);
    std::optional<AutoRemediationResult> got = queue_.Receive(wait);
    if (got.has_value()) {
      // The limit is read for each result; a value that is not positive means 500. With a limit of
      // 2, the second queued item triggers the publish.
      const int64_t lim = settings_().flush_limit;
      const size_t limit = static_cast<size_t>(lim > 0 ? lim : 500);
      std::vector<commands::TaskResponseItem>* batch = nullptr;
      std::string_view task;
      switch (got->action) {
        case AutoRemediationAction::kQuarantine:
          batch = &quarantined;
          task = "quarantine";
          break;
        case AutoRemediationAction::kTerminateProcess:
          batch = &terminated;
          task = "kill_process";
          break;
      }
      // Any action value outside the two handled cases leaves `batch` null and is skipped with a
      // warning.
      if (batch == nullptr) {
        LogWarning("Unknown auto remediation action",
                   {{"action", static_cast<int64_t>(got->action)}});
        continue;
      }
      batch->push_back(std::move(got->item));
      if (batch->size() >= limit) {
        // std::exchange hands over the batch and leaves it empty. Restarting the tick also delays
        // the timed publish of the other action's batch.
        publish_in_background(task, std::exchange(*batch, {}));
        next_tick = clock_.MonotonicNow() + interval;
      }
      continue;
    }
    // An empty receive means the deadline passed, the context ended or the queue closed; only the
    // deadline case goes on to a timed flush.
    if (ctx.Done() || queue_.Closed()) break;
    // The interval passed.
    if (!quarantined.empty()) publish_in_background("quarantine", std::exchange(quarantined, {}));
    if (!terminated.empty()) publish_in_background("kill_process", std::exchange(terminated, {}));
    interval = interval_of();
    next_tick = clock_.MonotonicNow() + interval;
  }
  // Shutdown: what is still queued and the pending batches are published on this worker.
  while (auto rest = queue_.TryReceive()) {
    if (rest->action == AutoRemediationAction::kQuarantine) quarantined.push_back(rest->item);
    if (rest->action == AutoRemediationAction::kTerminateProcess) terminated.push_back(rest->item);
  }
  // These final batches are published on the worker, not through the pool.
  if (!quarantined.empty()) Publish("quarantine", std::move(quarantined));
  if (!terminated.empty()) Publish("kill_process", std::move(terminated));
  // Pool shutdown comes after the final publishes, so Run returns only after the pool's batches
  // are done.
  publishers.Shutdown();
}

}  // namespace sv::remediation
