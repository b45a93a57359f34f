// SettingsStore shares the settings record between the workers. Readers take an immutable
// snapshot and keep using it for as long as they hold it; a writer applies a change as
// copy-modify-replace, with the defaults pass run on the copy before it is published, so no
// reader ever sees a half-applied change and concurrent changes apply one at a time.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/settings.h"

namespace sv {

class SettingsStore {
 public:
  // Starts from `initial` after the start-up pass (InitAgentSettings).
  explicit SettingsStore(SorvelSettings initial = {});

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::shared_ptr<const SorvelSettings> Snapshot() const;

  // Applies `change` to a copy of the current record, runs the defaults pass and publishes the
  // result. Changes are serialised: each sees the result of the one before. Returns the
  // published snapshot.
  std::shared_ptr<const SorvelSettings> Update(const std::function<void(SorvelSettings&)>& change);

 private:
  std::mutex write_mu_;        // serialises writers
  mutable std::mutex ptr_mu_;  // guards current_ (held only to copy the pointer)
  std::shared_ptr<const SorvelSettings> current_;
};

}  // namespace sv
