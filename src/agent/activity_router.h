// ActivityRouter: the queues of one run that every command handler receives, and the `closed`
// signal that tells producers the run is over.
//
//   closed               capacity 0: only ever closed, when the run context ends
//   fileState            file-state collator input (100), producers wait
//   autoRemediation      auto-remediation results (100), producers wait
//   protectSignalSample  protection signal samples (100), producers wait
//   queueingTasksChan    command packages (100), the command processor's only input;
//                        producers wait
//
// Collator and protection items travel as shared pointers to types their subsystems define, so
// this header needs only their names. Start-up creates one router per run; the closer (StartCloser)
// closes `closed` when the run context ends and then drains the first three queues for up to 1
// second each before closing them. A send on a closed queue fails quietly.
//
// Thread safety: every member may be used from any thread.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"
#include "commands/task.h"
#include "remediation/auto_remediation.h"

namespace sv {
namespace scan {
struct CollatableFileState;
}
struct ProtectSignalSample;

struct Unit {};

class ActivityRouter {
 public:
  static constexpr size_t kQueueCapacity = 100;
  static constexpr Duration kDrainLimit = std::chrono::seconds(1);

  ActivityRouter();
  ActivityRouter(const ActivityRouter&) = delete;
  ActivityRouter& operator=(const ActivityRouter&) = delete;

  Channel<Unit> closed{0};
  Channel<std::shared_ptr<const scan::CollatableFileState>> fileState{kQueueCapacity};
  Channel<remediation::AutoRemediationResult> autoRemediation{kQueueCapacity};
  Channel<std::shared_ptr<const ProtectSignalSample>> protectSignalSample{kQueueCapacity};
  Channel<commands::TaskPackage> queueingTasksChan{kQueueCapacity};

  // By the names "closed", "collator", "auto_remediation", "protect_signal", "queueing_tasks".
  std::map<std::string, ChannelStats> channelStats() const;

  // Waits for `run_ctx` to end, closes `closed`, then for fileState, autoRemediation and
  // protectSignalSample in that order waits until the queue is empty (looking every 10 ms) or
  // kDrainLimit has passed, and closes it. The router must outlive the returned worker.
  Worker StartCloser(const Context& run_ctx, const Clock& clock);

  // The closer's work, run on the calling thread (tests).
  void CloseAndDrain(const Clock& clock, std::stop_token stop = {});
};

}  // namespace sv
