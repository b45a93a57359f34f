// ProtectSignalHandler: the router's answer to a signal (message type 8) for one run. It decodes
// the body, counts what the signal reports, runs the process-wide SignalAnalyzer, starts an
// automatic quarantine of a known-malicious script, offers a sample to the run's sample queue and
// returns the reply `{"action": N, "context": {...}, "trace": T}`.
//
// The automatic quarantine runs apart from the reply, on a one-thread pool with a bounded queue:
// a quarantine that finds the queue full is dropped and counted
// ("protect_signal_quarantine_dropped"). It acts on the path that was resolved and hashed, never
// on the path the message named, and a successful result goes to the run's auto-remediation queue
// with the tags "protect" and "signal" and the signal as its activation.
//
// A body that does not decode is counted ("protect_signal_malformed") and logged, and answered
// "{}"; so is every signal once the run is closing.
//
// Thread safety: HandleSignal may run on many threads at once. The queues must outlive the
// handler; the destructor waits for quarantines already started.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/executor.h"
#include "commands/task.h"
#include "protect/router.h"
#include "protect/signal_analysis.h"
#include "protect/signal_sampling.h"
#include "remediation/auto_remediation.h"

namespace sv::protect {

// The run's queues signal analysis feeds (the ActivityRouter's members).
struct SignalRunQueues {
  std::function<bool()> closed;  // the run's closed signal has fired; empty: never
  Channel<remediation::AutoRemediationResult>* auto_remediation = nullptr;
  Channel<std::shared_ptr<const ProtectSignalSample>>* samples = nullptr;
  Channel<commands::TaskPackage>* tasks = nullptr;
};

// `PerformAutoQuarantineOfPathIfMalicious`.
using AutoQuarantineFn = std::function<std::optional<commands::TaskResponseItem>(
    const Context& ctx, const std::string& path)>;

class ProtectSignalHandler : public SignalHandler {
 public:
  static constexpr size_t kQuarantineBacklog = 16;

  // `analyzer` must outlive the handler; `quarantine` may be empty (no automatic quarantine).
  // `run_ctx` bounds the quarantine tasks and their queue sends.
  ProtectSignalHandler(SignalAnalyzer& analyzer, SignalRunQueues queues,
                       AutoQuarantineFn quarantine, Context run_ctx,
                       RandomFloat random = DefaultRandomFloat());
  ~ProtectSignalHandler() override;

  std::string HandleSignal(std::string_view body, const MessageOrigin& origin,
                           const Context& ctx) override;

  // Waits for the quarantines queued so far (tests).
  void Flush();

 private:
  void StartQuarantine(const SignalFromProtect& signal, const std::string& path);

  SignalAnalyzer& analyzer_;
  SignalRunQueues queues_;
  AutoQuarantineFn quarantine_;
  Context run_ctx_;
  RandomFloat random_;
  std::unique_ptr<Executor> quarantines_;
};

}  // namespace sv::protect
