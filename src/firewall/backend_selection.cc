/*
 * Picks one backend by probing in a fixed preference order, keeps the outcome under init_mu_ so
 * the probes run once per selector, and publishes the winner in a slot that Active reads without
 * the lock.
 */
#include "firewall/backend_selection.h"

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"

namespace sv::firewall {

BackendSelector::BackendSelector(std::vector<std::shared_ptr<Backend>> registered)
    : registered_(std::move(registered)) {}

Status BackendSelector::Initialize() {
  MutexLock lock(init_mu_);
  if (result_) return *result_;
  // The preference order is fixed here and does not follow registration order; names that are not
  // registered are skipped, so a selector holding only ipset probes just ipset.
  for (std::string_view name : {kBackendNft, kBackendFirewalld, kBackendIpset}) {
    std::shared_ptr<Backend> backend = Find(name);
    if (backend == nullptr) continue;
    if (backend->IsAvailable()) {
      LogDebug("firewall: selected backend", {{"backend", name}});
      active_.store(std::move(backend));
      result_ = Status::Ok();
      return *result_;
    }
    LogDebug("firewall: backend not available, skipping", {{"backend", name}});
  }
  // Every path stores a backend before returning, so the second load in Active is never null.
  active_.store(std::make_shared<NoopBackend>());
  result_ = Status(FirewallError(
      kNoBackend, "no firewall backend available (neither nftables nor ipset found)"));
  return *result_;
}

std::shared_ptr<Backend> BackendSelector::Active() {
  if (std::shared_ptr<Backend> b = active_.load()) return b;
  // The status is dropped because a failed selection still stores the do-nothing backend.
  Initialize().IgnoreError();
  return active_.load();
}

std::string BackendSelector::PreferredName() { return std::string(Active()->Name()); }

std::shared_ptr<Backend> BackendSelector::Find(std::string_view name) const {
  for (const auto& b : registered_) {
    if (b->Name() == name) return b;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Backend>> BackendSelector::Enumerable() const {
  std::vector<std::shared_ptr<Backend>> out;
  bool firewalld = false;
  for (const auto& b : registered_) {
    // IsAvailable runs again on every call; Enumerable does not reuse the stored selection.
    if (!b->IsAvailable()) continue;
    if (b->Name() == kBackendFirewalld) firewalld = true;
    out.push_back(b);
  }
  if (firewalld) {
    std::erase_if(out, [](const auto& b) { return b->Name() == kBackendIpset; });
  }
  return out;
}

}  // namespace sv::firewall
