/*
 * Turns the agent's dependencies into one FloodMonitor, built in the constructor and run by Start
 * as a worker bound to the run's context. Each group of flood records that the monitor publishes
 * gets one new trace id, which keys every batch in the group, and each batch is stamped with the
 * current time. The truncation limit is read from the live configuration at publish time.
 */
#include "agent/flood_wiring.h"

#include <utility>

#include "base/log.h"
#include "base/trace_id.h"
#include "cloud/envelope.h"
#include "cloud/publisher.h"
#include "firewall/flood_publish.h"

namespace sv {

FloodWiring::FloodWiring(FloodWiringDeps deps) : deps_(std::move(deps)) {
  firewall::FloodMonitorDeps m;
  m.temp_sets = deps_.temp_sets;
  m.host = deps_.host;
  m.clock = deps_.clock;
  m.config = deps_.config;
  m.proc_root = deps_.proc_root;
  m.shadowed = deps_.shadowed;
  const Clock* clock = deps_.clock;
  m.cloud_now_ms = [clock] { return ResolveTimestamp(0, *clock); };
  m.stat = [](std::string_view name) { PostCounter(name); };
  Publisher* publisher = deps_.publisher;
  auto config = deps_.config;
  m.publish = [publisher, clock, config](std::vector<firewall::MetricsEntry> records) {
    firewall::FloodBatchSink sink;
    sink.available = [publisher] {
      if (publisher == nullptr) return false;
      auto target = publisher->Target();
      return target != nullptr && target->client != nullptr;
    };
    const std::string trace_id = GetNewTraceID();
    // The trace id is captured by reference; this is valid because PublishFloodBlocks calls the
    // sink synchronously before the enclosing lambda returns.
    sink.publish = [publisher, clock, &trace_id](const firewall::FirewallMetricsToCloud& batch) {
      firewall::FirewallMetricsToCloud message = batch;
      message.timestamp_ms = ResolveTimestamp(0, *clock);
      return publisher->MarshallValidateAndPublish(message,
                                                   publisher->StandardKey("firewall", trace_id));
    };
    firewall::PublishFloodBlocks(sink, config().truncate_limit, records, trace_id);
  };
  monitor_ = std::make_unique<firewall::FloodMonitor>(std::move(m));
}

Worker FloodWiring::Start(const Context& run_ctx) {
  LogInfo("Starting service", {{"service", "FloodMonitor"}});
  // The worker holds a raw pointer, so this FloodWiring must outlive every worker it starts.
  firewall::FloodMonitor* monitor = monitor_.get();
  return Worker::Start(
      "FloodMonitor", [monitor](const Context& ctx) { firewall::RunFloodMonitor(ctx, *monitor); },
      run_ctx);
}

}  // namespace sv
