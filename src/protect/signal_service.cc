/*
 * Builds the signal analysis pieces that outlive a run and the pieces started for each run. The
 * constructor turns the optional dependencies into the analyzer's callbacks and gives the analyzer
 * a pointer to rules_, so every later Apply reaches matching. ApplySignalRules sends unknown flags
 * to the monitor log. StartRun builds each run's handler and, when samples can be published, its
 * sampling worker.
 */
#include "protect/signal_service.h"

#include "monitor/process_registry.h"
#include "remediation/auto_remediation.h"
#include "scan/scan_bases.h"

namespace sv::protect {
namespace {

constexpr std::string_view kUnknownFlagKey = "signal_rules_unknown_flag";

}  // namespace

SignalService::SignalService(SignalServiceDeps deps) : deps_(std::move(deps)) {
  SignalAnalyzerDeps a;
  a.clock = deps_.clock;
  a.settings = deps_.settings;
  // rules_ is declared before analyzer_, so it exists before the analyzer that points to it.
  a.rules = &rules_;
  if (deps_.filters != nullptr) {
    a.is_known_malicious = [f = deps_.filters](std::string_view hex) {
      return f->IsKnownMaliciousSha256(hex);
    };
  }
  a.is_known_clean = deps_.is_known_clean;
  if (deps_.processes != nullptr) {
    // A pid outside 1..INT32_MAX gets no state instead of being narrowed, so 0 or 2^31 both return
    // nullopt, as does a failed lookup.
    a.process_state = [p = deps_.processes](int64_t pid) -> std::optional<std::string> {
      if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
      auto record = p->ProcessStateForPid(static_cast<int>(pid), /*quick=*/false);
      if (!record.ok()) return std::nullopt;
      return record.value().ToJsonText();
    };
    // Pids outside the int range are ignored without notice.
    a.associate_sha256 = [p = deps_.processes](int64_t pid, const std::string& hex) {
      if (pid > 0 && pid <= INT32_MAX) p->AssociateSha256(static_cast<int>(pid), hex);
    };
  }
  if (deps_.scan_bases) {
    // Only the directory part, with its trailing slash, is looked up, so "/var/www/a.php" is
    // looked up as "/var/www/". A path with no slash is never in a scan base. The bases are
    // fetched on each call.
    a.in_scan_base = [bases = deps_.scan_bases](std::string_view path) {
      const size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      return scan::FindScanBase(bases(), path.substr(0, slash + 1)) != nullptr;
    };
  }
  analyzer_ = std::make_unique<SignalAnalyzer>(std::move(a));
}

Status SignalService::ApplySignalRules(const nlohmann::json& signal_rules) {
  // Unknown flags are logged as "invalid flag \"x\" (rule <id>)". With no log_monitor they are
  // dropped, and Apply's result does not depend on them.
  return rules_.Apply(signal_rules, [this](std::string_view rule_id, std::string_view error) {
    if (deps_.log_monitor) {
      // The rule id is the entry's context.
      deps_.log_monitor(kUnknownFlagKey,
                        MakeAgentError(kUnknownFlagKey, std::string(error) + " (rule " +
                                                            std::string(rule_id) + ")"));
    }
  });
}

SignalService::Run SignalService::StartRun(const Context& run_ctx, SignalRunQueues queues) {
  Run run;
  AutoQuarantineFn quarantine;
  if (deps_.quarantine != nullptr) {
    quarantine = [q = deps_.quarantine](const Context& ctx, const std::string& path) {
      return q->PerformAutoQuarantineOfPathIfMalicious(ctx, path);
    };
  }
  // The channel pointer is kept before queues is moved into the handler, because the worker still
  // needs it.
  Channel<std::shared_ptr<const ProtectSignalSample>>* samples = queues.samples;
  // Without a publisher nothing would take samples off the queue, and a full queue would stall
  // every signal: the handler then samples nothing.
  if (!deps_.publish_sample) queues.samples = nullptr;
  run.handler = std::make_unique<ProtectSignalHandler>(*analyzer_, std::move(queues),
                                                       std::move(quarantine), run_ctx);
  if (samples != nullptr && deps_.publish_sample) {
    SignalSamplingWorkerDeps w;
    w.clock = deps_.clock;
    // The worker reads the analyzer's current sampling settings on each call, so a settings change
    // applies to a running worker.
    w.settings = [this] { return analyzer_->CurrentSettings()->sampling; };
    w.publish = deps_.publish_sample;
    // With no cloud-corrected clock, the clock's wall time in Unix milliseconds is used.
    w.now_ms = deps_.now_ms ? deps_.now_ms : [clock = deps_.clock] {
      return static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->WallNow().time_since_epoch())
              .count());
    };
    run.sampling = Worker::Start(
        "protect-signal-sampling",
        [worker = std::make_shared<SignalSamplingWorker>(std::move(w)),
         samples](const Context& ctx) { worker->Run(ctx, *samples); },
        run_ctx);
  }
  return run;
}

}  // namespace sv::protect
