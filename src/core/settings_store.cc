/*
 * Holds the current settings as an immutable shared snapshot: readers copy the pointer under a
 * short lock, while writers take turns, edit a private copy, run the defaults pass and swap it in.
 */
#include "core/settings_store.h"

#include <utility>

namespace sv {

SettingsStore::SettingsStore(SorvelSettings initial) {
  InitAgentSettings(initial);
  current_ = std::make_shared<const SorvelSettings>(std::move(initial));
}

std::shared_ptr<const SorvelSettings> SettingsStore::Snapshot() const {
  std::lock_guard lock(ptr_mu_);
  return current_;
}

std::shared_ptr<const SorvelSettings> SettingsStore::Update(
    const std::function<void(SorvelSettings&)>& change) {
  // Only one update runs at a time, so no change is lost by copying a stale snapshot.
  std::lock_guard write_lock(write_mu_);
  auto next = std::make_shared<SorvelSettings>(*Snapshot());
  change(*next);
  CheckSetDefault(*next);
  std::shared_ptr<const SorvelSettings> published = std::move(next);
  {
    std::lock_guard lock(ptr_mu_);
    current_ = published;
  }
  return published;
}

}  // namespace sv
