/*
 * Builds the firewall's parts in dependency order and forwards each operation to whichever backend
 * the selector makes active. Addresses are validated before any are handed to a backend.
 */
#include "firewall/firewall.h"

#include <utility>

#include "firewall/address.h"
#include "firewall/firewall_error.h"

namespace sv::firewall {

// Members initialise in header declaration order, so runner_ exists before versions_ and the
// backends use it, and selector_, declared last, receives the constructed backends. The options'
// fields are moved out.
Firewall::Firewall(ProcessRunner& processes, const Clock& clock, FirewallOptions options)
    : runner_(processes, clock, std::move(options.tool_dirs)),
      versions_(runner_),
      checks_(clock),
      nft_(std::make_shared<NftBackend>(runner_, versions_, checks_, clock,
                                        std::move(options.nft_binary))),
      firewalld_(std::make_shared<FirewalldBackend>(runner_, versions_, clock,
                                                    std::move(options.firewalld))),
      ipset_(std::make_shared<IpsetBackend>(runner_, versions_, checks_, clock,
                                            std::move(options.ipset_tools))),
      selector_(Register(nft_, firewalld_, ipset_)) {}

std::vector<std::shared_ptr<Backend>> Firewall::Register(
    std::shared_ptr<NftBackend> nft, std::shared_ptr<FirewalldBackend> firewalld,
    std::shared_ptr<IpsetBackend> ipset) {
  // This order is the registration order that RegisteredBackends reports.
  return {std::move(nft), std::move(firewalld), std::move(ipset)};
}

Status Firewall::EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                                      std::string_view action) {
  return ActiveBackend()->EnsureRulesForAction(ctx, set, ipv6, action);
}

Status Firewall::RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                                   std::string_view reason) {
  return ActiveBackend()->RemoveRulesForSet(ctx, set, ipv6, reason);
}

Status Firewall::DeleteSet(const Context& ctx, const std::string& set) {
  return ActiveBackend()->DeleteSet(ctx, set);
}

Status Firewall::AddIPsToSet(const Context& ctx, const std::string& set,
                             const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                             bool counters) {
  // Every entry is checked before the backend is called, so one bad address adds nothing rather
  // than adding part of the list.
  for (const std::string& ip : ips) {
    if (Status st = ValidateEntryForFamily(ip, ipv6); !st.ok()) {
      // The backend is never reached; the error wraps the bad entry's message.
      return WrapError("validation failed", st.error());
    }
  }
  return ActiveBackend()->AddIPsToSet(ctx, set, ips, ttl_sec, ipv6, counters);
}

}  // namespace sv::firewall
