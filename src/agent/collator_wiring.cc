/*
 * Holds one file-change monitor for the process and starts the collator and monitor workers for
 * each run. The monitor's callbacks read the agent directory, its settings group and the last
 * completed scan through the settings store and deps, so later changes reach it. Each collator
 * worker builds a new FileStateCollator from deps copied at start. Its limits come from a fresh
 * settings snapshot, it reads the run's fileState queue, and it publishes batches through the
 * agent's publisher.
 */
#include "agent/collator_wiring.h"

#include <cstdlib>
#include <utility>

#include "agent/activity_router.h"
#include "base/log.h"
#include "cloud/publisher.h"
#include "collator/file_state_collator.h"
#include "core/settings.h"
#include "core/settings_store.h"

namespace sv {

CollatorWiring::CollatorWiring(Deps deps) : d_(std::move(deps)) {
  collator::FileChangeMonitorDeps m;
  m.clock = d_.clock;
  m.fs = d_.fs;
  m.runner = d_.runner;
  // The crontab helpers' environment: the agent's own PATH.
  const char* path = std::getenv("PATH");
  // If PATH is unset or empty, the helpers get "/usr/bin:/usr/sbin:/bin:/sbin".
  m.helper_env = {"PATH=" + std::string(path && *path ? path : "/usr/bin:/usr/sbin:/bin:/sbin"),
                  "LANG=C", "TERM=dumb", "TZ=UTC"};
  SettingsStore* settings = d_.settings;
  // The store pointer is captured rather than `this`, and each call takes a fresh snapshot.
  m.agent_dir = [settings] { return settings->Snapshot()->sorvel_directory; };
  m.settings_group = [settings] { return settings->Snapshot()->fchange_monitor.json; };
  m.last_completed_scan = d_.last_completed_scan;
  monitor_ = std::make_unique<collator::FileChangeMonitor>(std::move(m));
}

CollatorWiring::~CollatorWiring() = default;

Worker CollatorWiring::StartCollator(const Context& run_ctx, ActivityRouter& router) {
  LogInfo("Starting service", {{"service", "Collator"}});
  collator::FileStateCollatorDeps c;
  c.clock = d_.clock;
  SettingsStore* settings = d_.settings;
  c.limits = [settings] {
    auto s = settings->Snapshot();
    // The limits are rebuilt from the current snapshot on each call, so a settings change applies
    // without a restart.
    return collator::CollatorLimitsFrom(s->collator_truncate_time_s, s->collator_truncate_limit);
  };
  Publisher* publisher = d_.publisher;
  const Clock* clock = d_.clock;
  c.publish = [publisher, clock](const Context& ctx, collator::CollatedBatch batch) {
    // A failed send is ignored, and that batch is not retried.
    collator::SendCollatableItems(*publisher, batch, ctx, *clock).IgnoreError();
  };
  return Worker::Start(
      "Collator",
      [c = std::move(c), &router](const Context& ctx) {
        // A new collator for each run, so no collator state carries over from one run to the next.
        collator::FileStateCollator col(c);
        col.Run(ctx, router.fileState);
      },
      run_ctx);
}

Worker CollatorWiring::StartFchange(const Context& run_ctx) {
  LogInfo("Starting service", {{"service", "Fchange"}});
  // The monitor outlives each run, since this object owns it; this object must outlive the worker
  // that holds the raw pointer.
  collator::FileChangeMonitor* monitor = monitor_.get();
  return Worker::Start(
      "Fchange", [monitor](const Context& ctx) { monitor->Run(ctx); }, run_ctx);
}

std::string CollatorWiring::FchangeStatusJson() const { return monitor_->StatusJson(); }

}  // namespace sv
