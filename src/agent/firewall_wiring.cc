/*
 * Builds the agent's host firewall from its parts and routes the settings, heartbeat, tick,
 * shadow-check and debug calls to them. The constructor hands each member references to the ones
 * built before it: the temporary sets read the host's addresses, the controller drives the
 * firewall through the managed sets and the list source, and the block manager reads the
 * controller's current configuration. ApplyGroup pushes the controller's configuration into the
 * block manager whether or not the apply succeeded, and Tick reads the same configuration to drive
 * maintenance and metrics publishing.
 */
#include "agent/firewall_wiring.h"

#include <utility>

#include "base/corrected_clock.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "cloud/envelope.h"
#include "cloud/publisher.h"
#include "firewall/allow_shadowing.h"
#include "firewall/firewall_debug.h"
#include "firewall/firewall_error.h"
#include "firewall/state_snapshot.h"

namespace sv {

FirewallWiring::FirewallWiring(ProcessRunner& processes, const Clock& clock, Context lifetime,
                               Options options)
    : clock_(clock),
      lifetime_(std::move(lifetime)),
      firewall_(processes, clock, std::move(options.firewall)),
      lists_(options.lists ? std::move(options.lists)
                           : std::make_unique<firewall::CurlAddressListSource>()),
      managed_(firewall_),
      host_(clock),
      temp_sets_(firewall_,
                 [this] {
                   // When no host addresses are known, the temporary sets get an empty list
                   // instead of failing.
                   auto addresses = host_.Get();
                   return addresses ? *addresses : std::vector<std::string>{};
                 }),
      controller_(firewall_, managed_, *lists_, &temp_sets_),
      blocks_(
          temp_sets_, host_, [this] { return controller_.CurrentConfig(); }, clock),
      maintenance_(firewall_, managed_.wipe_mutex(),
                   [](std::string_view key, const AgentError& error) {
                     LogWarning(key, {{"error", error.code + ": " + error.details}});
                   }),
      metrics_([this] { return firewall_.EnumerableBackends(); },
               [this] { return CorrectedNowMs(clock_); }) {}

void FirewallWiring::Start(std::string_view stored_group) {
  // A backend that fails to initialize is only logged; the preferred backend is still reported and
  // a stored group is still applied.
  if (Status st = firewall_.InitializeBackend(); !st.ok()) {
    LogInfo("firewall: no usable firewall tool", {{"error", firewall::ErrorMessage(st.error())}});
  }
  LogInfo("firewall: backend selected", {{"backend", firewall_.PreferredBackend()}});
  if (stored_group.empty()) return;
  // Parsing with exceptions disabled turns malformed text into a discarded value instead of a
  // throw.
  nlohmann::json group = nlohmann::json::parse(stored_group, nullptr, false);
  // Both "[1,2" (discarded) and a valid array such as "[1,2]" (not an object) are ignored here.
  if (group.is_discarded() || !group.is_object()) {
    LogWarning("firewall: stored firewall settings are not a JSON object; ignored");
    return;
  }
  // Failures are logged by ApplyGroup; the cloud sends the group again with the next settings.
  (void)ApplyGroup(group);
}

Status FirewallWiring::ApplyGroup(const nlohmann::json& group) {
  // The lifetime context bounds the apply, so it stops once that context ends.
  Status st = controller_.ReceiveFirewallConfig(lifetime_, &group);
  // The configuration is read back even after a failure, so the block caches follow whatever the
  // controller now holds rather than the rejected payload.
  const firewall::FirewallConfig config = controller_.CurrentConfig();
  blocks_.HandleFirewallConfigChange(config);
  if (!config.enabled) host_.Clear();
  if (st.ok()) return st;
  std::string cause = firewall::ErrorMessage(st.error());
  LogWarning("Firewall config failure", {{"error", cause}});
  return MakeAgentError(kFirewallConfigFailed, cause);
}

std::string FirewallWiring::HeartbeatJson() {
  // A background context keeps the snapshot working after the lifetime context has ended.
  firewall::StateSnapshot snap = firewall::CurrentStateSnapshot(
      Context::Background(clock_), firewall_, controller_.CurrentConfig());
  JsonWriter w;
  snap.ToJson(w);
  return w.Take();
}

}  // namespace sv

namespace sv {

void FirewallWiring::Tick(const Context& ctx, Publisher* publisher) {
  const firewall::FirewallConfig config = firewall::Normalized(controller_.CurrentConfig());
  // Maintenance runs before metrics, so the counters are read from the repaired rules.
  maintenance_.Maintain(ctx, config.enabled);
  firewall::FloodBatchSink sink;
  sink.available = [publisher] {
    if (publisher == nullptr) return false;
    auto target = publisher->Target();
    return target != nullptr && target->client != nullptr;
  };
  // The sink captures ctx by reference and is used only within the synchronous Publish call below.
  // Each batch is stamped with the current time and keyed by its own trace id.
  sink.publish = [this, publisher, &ctx](const firewall::FirewallMetricsToCloud& batch) {
    firewall::FirewallMetricsToCloud message = batch;
    message.timestamp_ms = ResolveTimestamp(0, clock_);
    return publisher->MarshallValidateAndPublish(
        message, publisher->StandardKey("firewall", batch.trace_id), ctx);
  };
  metrics_.Publish(ctx, config.enabled, config.truncate_limit, sink);
}

std::map<std::string, std::string> FirewallWiring::Shadowed(
    const Context& ctx, const std::map<std::string, firewall::BlockedSet>& placements) {
  return firewall::ShadowedByHigherPriorityAllow(ctx, *firewall_.ActiveBackend(), placements);
}

std::string FirewallWiring::DebugJson(const std::optional<firewall::FloodReport>& flood_report) {
  firewall::FirewallDebugSources sources;
  sources.firewall = &firewall_;
  // The config is a callback, so the report shows the configuration current at generation time.
  sources.config = [this] { return controller_.CurrentConfig(); };
  sources.temp_sets = &temp_sets_;
  sources.host = &host_;
  sources.metrics = &metrics_;
  // Every tool run is bounded by the command time limit; the report does not depend on the
  // run's context, like the heartbeat's snapshot.
  return firewall::GenerateFirewallDebug(Context::Background(clock_), sources, flood_report);
}

}  // namespace sv
