// CollatorWiring: the file-state collator and the file-change monitor as the agent runs them.
// Built once per process (so the monitor's status and counts outlive a reload); each run starts
// the "Collator" worker on the run's file-state queue and the "Fchange" worker, and both end
// with the run. The collator publishes through the agent's publisher; the monitor asks the
// backup helper at its fixed path and drops its commands into the agent directory's "cmdqueue".
//
// Thread safety: Start* from the main thread; FchangeStatusJson from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"
#include "collator/file_change_monitor.h"
#include "os/file_system.h"
#include "os/process_runner.h"

namespace sv {

class ActivityRouter;
class Publisher;
class SettingsStore;

class CollatorWiring {
 public:
  struct Deps {
    const Clock* clock = nullptr;
    FileSystem* fs = nullptr;
    ProcessRunner* runner = nullptr;
    SettingsStore* settings = nullptr;
    Publisher* publisher = nullptr;
    // The last completed scan's start and end (Unix ms); nullopt when there is none.
    std::function<std::optional<std::pair<int64_t, int64_t>>()> last_completed_scan;
  };
  explicit CollatorWiring(Deps deps);
  ~CollatorWiring();
  CollatorWiring(const CollatorWiring&) = delete;
  CollatorWiring& operator=(const CollatorWiring&) = delete;

  // Each logs "Starting service" and starts its worker on `run_ctx`; the worker is returned for
  // the run's list (stopped and joined with the run). `router` must outlive the worker.
  Worker StartCollator(const Context& run_ctx, ActivityRouter& router);
  Worker StartFchange(const Context& run_ctx);

  // The heartbeat's `fchange` member.
  std::string FchangeStatusJson() const;

 private:
  Deps d_;
  std::unique_ptr<collator::FileChangeMonitor> monitor_;
};

}  // namespace sv
