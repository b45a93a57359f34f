// Chooses, once per process, the backend the firewall uses: the first available of "nft",
// "firewalld", "ipset" (each backend's IsAvailable runs its probes), else the do-nothing backend
// together with the error "no firewall backend available (neither nftables nor ipset found)".
// The choice is never revisited while the process runs.
//
// The selector owns the registered backends (in registration order: nftables, firewalld, ipset)
// and hands out shared pointers to them.
//
// Blocking: Initialize (and the first Active) run the probes, which may run tools.
// Thread safety: every method may be called from any thread; Initialize runs the selection at
// most once (concurrent callers wait for it) and the active backend is then read without a lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_slot.h"
#include "base/thread_annotations.h"
#include "firewall/backend.h"

namespace sv::firewall {

class BackendSelector {
 public:
  // `registered`: the backends in registration order; names must be distinct.
  explicit BackendSelector(std::vector<std::shared_ptr<Backend>> registered);

  // Runs the selection the first time; afterwards returns the stored result.
  Status Initialize();
  // The active backend, selecting first when nothing is stored yet. Never null.
  std::shared_ptr<Backend> Active();
  std::string PreferredName();
  // The registered backend of that name, available or not; null when unknown.
  std::shared_ptr<Backend> Find(std::string_view name) const;
  const std::vector<std::shared_ptr<Backend>>& Registered() const { return registered_; }
  // The registered backends available now, in registration order; when firewalld is among them,
  // ipset is left out (they share sets).
  std::vector<std::shared_ptr<Backend>> Enumerable() const;

 private:
  const std::vector<std::shared_ptr<Backend>> registered_;
  Mutex init_mu_;
  std::optional<Status> result_ GUARDED_BY(init_mu_);
  SharedSlot<Backend> active_;
};

}  // namespace sv::firewall
