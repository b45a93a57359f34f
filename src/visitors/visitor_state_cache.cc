/*
 * Reads the visitor and user cache settings from JSON and implements two StateCache subclasses:
 * per-visitor counters limited to an allowed key set, and one remediation counter "r" per owner.
 * Every mutator takes `mu_` exclusively, returns nullopt when disabled, loads the entry with
 * LookupLocked and writes it back with `cache_.Add` or drops it with `cache_.Remove`. It sets
 * `dirty_` when the published file may change. The ListedLocked and Format overrides decide which
 * entries are published and turn them into file text through FormatVisitorStateFile or
 * FormatUserStateFile.
 */
#include "visitors/visitor_state_cache.h"

#include <algorithm>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "visitors/state_file_format.h"

namespace sv::visitors {
namespace {

using nlohmann::json;

// The state file name plus the error codes for failed dumps and failed deletes, handed to the
// StateCache base.
constexpr StateCache::Names kVisitorNames{kVisitorStateFileName, "visitor_state_dump_failed",
                                          "visitor_state_delete_failed"};
constexpr StateCache::Names kUserNames{kUserStateFileName, "user_state_dump_failed",
                                       "user_state_delete_failed"};
constexpr char kRemediationCounter[] = "r";

// An absent member, or one JsonNumberTruncatedToInt64 cannot convert, reads as 0, which the
// Startup* and WriteoutInterval accessors then turn into their defaults.
int64_t IntMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  return m == nullptr ? 0 : JsonNumberTruncatedToInt64(*m).value_or(0);
}

}  // namespace

// A group that is not an object gives all defaults, disabled. `enabled` counts only as a JSON
// boolean, and non-string entries of `allowed_keys` are skipped.
StateCacheSettings StateCacheSettingsFromJson(const json& group) {
  StateCacheSettings s;
  if (!group.is_object()) return s;
  if (const json* e = FindMember(group, "enabled"); e != nullptr && e->is_boolean()) {
    s.enabled = e->get<bool>();
  }
  s.max_size = IntMember(group, "max_size");
  s.max_age_seconds = IntMember(group, "max_age_seconds");
  s.writeout_frequency_seconds = IntMember(group, "writeout_frequency_seconds");
  if (const json* keys = FindMember(group, "allowed_keys"); keys != nullptr && keys->is_array()) {
    for (const json& k : *keys) {
      if (k.is_string()) s.allowed_keys.push_back(k.get<std::string>());
    }
  }
  return s;
}

// Empty text, unparseable text, or a missing `rasp` or group member all give default settings.
StateCacheSettings StateCacheSettingsFromProtect(const std::string& protect_json,
                                                 std::string_view name) {
  if (protect_json.empty()) return {};
  auto parsed = ParseJson(protect_json);
  if (!parsed.ok()) return {};
  const json* rasp = FindMember(parsed.value(), "rasp");
  if (rasp == nullptr) return {};
  const json* group = FindMember(*rasp, name);
  return group == nullptr ? StateCacheSettings() : StateCacheSettingsFromJson(*group);
}

// ---- Visitors ------------------------------------------------------------------------------

VisitorStateCache::VisitorStateCache(const Clock& clock, bool enabled, int64_t size,
                                     const std::vector<std::string>& allowed_keys, Duration ttl,
                                     StateLogMonitorFn log_monitor)
    : StateCache(clock, kVisitorNames, enabled, size, ttl, std::move(log_monitor)),
      allowed_(allowed_keys.begin(), allowed_keys.end()) {}

// The constructor takes the start-up size and lifetime; the dump interval is set on the finished
// cache.
std::unique_ptr<VisitorStateCache> VisitorStateCache::FromSettings(
    const Clock& clock, const StateCacheSettings& settings, StateLogMonitorFn log_monitor) {
  auto cache = std::make_unique<VisitorStateCache>(clock, settings.enabled, settings.StartupSize(),
                                                   settings.allowed_keys, settings.StartupTtl(),
                                                   std::move(log_monitor));
  cache->SetDumpInterval(settings.WriteoutInterval());
  return cache;
}

// The keys are compared as sets, so reordering or duplicates leave `dirty_` alone. A real change
// marks dirty because ListedLocked depends on `allowed_`, even though stored counters of removed
// keys stay.
void VisitorStateCache::SetAllowedKeys(const std::vector<std::string>& keys) {
  std::set<std::string> next(keys.begin(), keys.end());
  std::unique_lock lock(mu_);
  if (next == allowed_) return;
  allowed_ = std::move(next);
  dirty_ = true;
}

std::optional<StateCounters> VisitorStateCache::Get(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  std::optional<StateEntry> e = LookupLocked(id);
  if (!e) return std::nullopt;
  return std::move(e->state);
}

// Keys outside `allowed_` are skipped. When none is allowed, nothing is stored, the expiry is not
// renewed, and a new id gets back empty counters. Example: allowed {a}, keys {a, a, b} on a new id
// stores {a: 2} and marks dirty.
std::optional<StateCounters> VisitorStateCache::Inc(const std::string& id,
                                                    const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  std::optional<StateEntry> e = LookupLocked(id);
  const bool is_new = !e;
  if (is_new) e.emplace();
  bool counted = false;
  for (const std::string& key : keys) {
    if (allowed_.count(key) == 0) continue;
    ++e->state[key];
    counted = true;
  }
  if (counted) {
    e->expiry = clock_.MonotonicNow() + ttl_;
    cache_.Add(id, *e);
    if (is_new) dirty_ = true;
  }
  return std::move(e->state);
}

std::optional<StateCounters> VisitorStateCache::Clear(const std::string& id,
                                                      const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  if (!enabled_) return std::nullopt;
  std::optional<StateEntry> e = LookupLocked(id);
  if (!e) return std::nullopt;
  bool removed = false;
  // The erase comes before `|| removed` so short-circuiting never skips it.
  for (const std::string& key : keys) removed = e->state.erase(key) > 0 || removed;
  bool any_positive = false;
  for (const auto& [key, count] : e->state) any_positive = any_positive || count > 0;
  // An entry with no positive counter left is removed even when none of `keys` was present;
  // otherwise it is rewritten only when a key was erased.
  if (!any_positive) {
    cache_.Remove(id);
  } else if (removed) {
    cache_.Add(id, *e);
  }
  if (removed) dirty_ = true;
  return std::move(e->state);
}

// The wanted keys are gathered in a std::set under the shared lock, giving key order, and are
// written after the lock is released. Filter entries that are not allowed are ignored: allowed {a,
// b}, filter {b, c} and empty counters give {"b":0}.
std::string VisitorStateCache::MarshalStateJSON(const StateCounters& counters,
                                                const std::vector<std::string>* filter) const {
  std::set<std::string> wanted;
  {
    std::shared_lock lock(mu_);
    for (const std::string& key : allowed_) {
      if (filter == nullptr || std::find(filter->begin(), filter->end(), key) != filter->end()) {
        wanted.insert(key);
      }
    }
  }
  JsonWriter w;
  w.BeginObject();
  for (const std::string& key : wanted) {
    auto it = counters.find(key);
    w.Member(key, it == counters.end() ? int64_t{0} : it->second);
  }
  w.EndObject();
  return w.Take();
}

// An entry is published when a currently allowed key has a non-zero count.
bool VisitorStateCache::ListedLocked(const StateEntry& entry) const {
  for (const auto& [key, count] : entry.state) {
    if (count != 0 && allowed_.count(key) != 0) return true;
  }
  return false;
}

// The visitor file lists ids only; the counters are dropped.
std::string VisitorStateCache::Format(
    std::vector<std::pair<std::string, StateCounters>> listed) const {
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (auto& [id, counters] : listed) ids.push_back(std::move(id));
  return FormatVisitorStateFile(std::move(ids));
}

// ---- Users ---------------------------------------------------------------------------------

UserStateCache::UserStateCache(const Clock& clock, bool enabled, int64_t size, Duration ttl,
                               StateLogMonitorFn log_monitor)
    : StateCache(clock, kUserNames, enabled, size, ttl, std::move(log_monitor)) {}

std::unique_ptr<UserStateCache> UserStateCache::FromSettings(const Clock& clock,
                                                             const StateCacheSettings& settings,
                                                             StateLogMonitorFn log_monitor) {
  auto cache = std::make_unique<UserStateCache>(clock, settings.enabled, settings.StartupSize(),
                                                settings.StartupTtl(), std::move(log_monitor));
  cache->SetDumpInterval(settings.WriteoutInterval());
  return cache;
}

// Each call adds one to "r", renews the expiry and marks dirty, because the user file carries the
// count.
std::optional<StateCounters> UserStateCache::Inc(const std::string& owner) {
  std::unique_lock lock(mu_);
  if (!enabled_ || owner.empty()) return std::nullopt;
  std::optional<StateEntry> e = LookupLocked(owner);
  if (!e) e.emplace();
  ++e->state[kRemediationCounter];
  e->expiry = clock_.MonotonicNow() + ttl_;
  cache_.Add(owner, *e);
  dirty_ = true;
  return std::move(e->state);
}

std::optional<StateCounters> UserStateCache::Dec(const std::string& owner) {
  std::unique_lock lock(mu_);
  if (!enabled_ || owner.empty()) return std::nullopt;
  std::optional<StateEntry> e = LookupLocked(owner);
  if (!e) return std::nullopt;
  // operator[] makes a missing "r" 0. The count never goes below 0, and an owner at 0 is removed;
  // a known owner always marks dirty.
  int64_t& r = e->state[kRemediationCounter];
  if (r > 0) --r;
  if (r <= 0) {
    cache_.Remove(owner);
  } else {
    e->expiry = clock_.MonotonicNow() + ttl_;
    cache_.Add(owner, *e);
  }
  dirty_ = true;
  return std::move(e->state);
}

bool UserStateCache::ListedLocked(const StateEntry& entry) const {
  auto it = entry.state.find(kRemediationCounter);
  return it != entry.state.end() && it->second > 0;
}

// Each owner is turned into a uint32 by OwnerKey and paired with its "r" count, or 0 when the
// entry has none.
std::string UserStateCache::Format(
    std::vector<std::pair<std::string, StateCounters>> listed) const {
  std::vector<std::pair<uint32_t, int64_t>> users;
  users.reserve(listed.size());
  for (const auto& [owner, counters] : listed) {
    auto it = counters.find(kRemediationCounter);
    users.emplace_back(OwnerKey(owner), it == counters.end() ? 0 : it->second);
  }
  return FormatUserStateFile(std::move(users));
}

}  // namespace sv::visitors
