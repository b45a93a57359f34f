#include "agent/firewall_wiring.h"

#include <utility>

#include "base/json_writer.h"
#include "base/log.h"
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
                   auto addresses = host_.Get();
                   return addresses ? *addresses : std::vector<std::string>{};
                 }),
      controller_(firewall_, managed_, *lists_, &temp_sets_),
      blocks_(
          temp_sets_, host_, [this] { return controller_.CurrentConfig(); }, clock) {}

void FirewallWiring::Start(std::string_view stored_group) {
  if (Status st = firewall_.InitializeBackend(); !st.ok()) {
    LogInfo("firewall: no usable firewall tool", {{"error", firewall::ErrorMessage(st.error())}});
  }
  LogInfo("firewall: backend selected", {{"backend", firewall_.PreferredBackend()}});
  if (stored_group.empty()) return;
  nlohmann::json group = nlohmann::json::parse(stored_group, nullptr, false);
  if (group.is_discarded() || !group.is_object()) {
    LogWarning("firewall: stored firewall settings are not a JSON object; ignored");
    return;
  }
  // Failures are logged by ApplyGroup; the cloud sends the group again with the next settings.
  (void)ApplyGroup(group);
}

Status FirewallWiring::ApplyGroup(const nlohmann::json& group) {
  Status st = controller_.ReceiveFirewallConfig(lifetime_, &group);
  const firewall::FirewallConfig config = controller_.CurrentConfig();
  blocks_.HandleFirewallConfigChange(config);
  if (!config.enabled) host_.Clear();
  if (st.ok()) return st;
  std::string cause = firewall::ErrorMessage(st.error());
  LogWarning("Firewall config failure", {{"error", cause}});
  return MakeAgentError(kFirewallConfigFailed, cause);
}

std::string FirewallWiring::HeartbeatJson() {
  firewall::StateSnapshot snap = firewall::CurrentStateSnapshot(
      Context::Background(clock_), firewall_, controller_.CurrentConfig());
  JsonWriter w;
  snap.ToJson(w);
  return w.Take();
}

}  // namespace sv
