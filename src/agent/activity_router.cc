#include "agent/activity_router.h"

#include <condition_variable>
#include <mutex>

namespace sv {
namespace {

constexpr Duration kDrainPoll = std::chrono::milliseconds(10);

template <typename T>
void DrainThenClose(Channel<T>& ch, const Clock& clock, std::stop_token stop) {
  MonoTime limit = clock.MonotonicNow() + ActivityRouter::kDrainLimit;
  while (ch.Len() > 0 && clock.MonotonicNow() < limit) {
    if (!clock.SleepFor(kDrainPoll, stop)) break;
  }
  ch.Close();
}

}  // namespace

ActivityRouter::ActivityRouter() = default;

std::map<std::string, ChannelStats> ActivityRouter::channelStats() const {
  return {
      {"closed", closed.Stats()},
      {"collator", fileState.Stats()},
      {"auto_remediation", autoRemediation.Stats()},
      {"protect_signal", protectSignalSample.Stats()},
      {"queueing_tasks", queueingTasksChan.Stats()},
  };
}

void ActivityRouter::CloseAndDrain(const Clock& clock, std::stop_token stop) {
  closed.Close();
  DrainThenClose(fileState, clock, stop);
  DrainThenClose(autoRemediation, clock, stop);
  DrainThenClose(protectSignalSample, clock, stop);
}

Worker ActivityRouter::StartCloser(const Context& run_ctx, const Clock& clock) {
  // The closer must outlive the run context it watches, so it runs on a context of its own and
  // only observes `run_ctx`.
  Context watch = run_ctx;
  return Worker::Start(
      "closer",
      [this, watch, &clock](const Context& own) {
        std::mutex mu;
        std::condition_variable_any cv;
        // Registered before the lock is taken: the callback runs at once when the run is over.
        std::stop_callback on_run_end(watch.StopToken(), [&] {
          std::lock_guard l(mu);
          cv.notify_all();
        });
        std::unique_lock lock(mu);
        clock.WaitUntil(lock, cv, MonoTime::max(), own.StopToken(),
                        [&] { return watch.Cancelled(); });
        lock.unlock();
        CloseAndDrain(clock, own.StopToken());
      },
      Context::Background(clock));
}

}  // namespace sv
