/*
 * Decides per action whether a snapshot reads set elements: never without with_entries, every
 * action when the list is empty.
 */
#include "firewall/backend.h"

#include <algorithm>

namespace sv::firewall {

bool SnapshotOptions::WantsEntries(std::string_view action) const {
  if (!with_entries) return false;
  if (entry_actions.empty()) return true;
  return std::find(entry_actions.begin(), entry_actions.end(), action) != entry_actions.end();
}

}  // namespace sv::firewall
