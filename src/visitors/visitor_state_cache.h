// VisitorStateCache: per visitor id (chosen by the extension), named counters that the
// extension increments and clears through direct requests, published as "svvisitors.php": the
// visitors that have a non-zero counter of an allowed key. Only allowed keys are ever counted or
// published.
//
// Inc of an existing entry renews its expiry without marking the file dirty (the visitor is
// already listed); a new entry, a removal or a change of the allowed keys marks it dirty.
//
// Thread safety: as StateCache; MarshalStateJSON takes the shared lock.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "visitors/state_cache.h"

namespace sv::visitors {

// The `rasp.visitor_cache` and `rasp.user_cache` settings as built at start-up.
struct StateCacheSettings {
  bool enabled = false;
  int64_t max_size = 0;                    // below 4: 1000
  int64_t max_age_seconds = 0;             // below 1: 300
  int64_t writeout_frequency_seconds = 0;  // 0 or below: 10
  std::vector<std::string> allowed_keys;   // visitor cache only

  int64_t StartupSize() const { return max_size < 4 ? kDefaultStateCacheSize : max_size; }
  Duration StartupTtl() const {
    return max_age_seconds < 1 ? kDefaultStateEntryTtl : std::chrono::seconds(max_age_seconds);
  }
  Duration WriteoutInterval() const {
    return writeout_frequency_seconds <= 0 ? kDefaultDumpInterval
                                           : std::chrono::seconds(writeout_frequency_seconds);
  }
};

// `group` is the `visitor_cache` or `user_cache` object; members of the wrong kind read as unset.
StateCacheSettings StateCacheSettingsFromJson(const nlohmann::json& group);
// The `rasp.<name>` object of the `protect` settings group (JSON text as received).
StateCacheSettings StateCacheSettingsFromProtect(const std::string& protect_json,
                                                 std::string_view name);

class VisitorStateCache : public StateCache {
 public:
  // `NewVisitorStateCache`.
  VisitorStateCache(const Clock& clock, bool enabled, int64_t size,
                    const std::vector<std::string>& allowed_keys, Duration ttl,
                    StateLogMonitorFn log_monitor = {});
  // `InitialiseVisitorStateCacheFromSettings`: the start-up values of `settings`.
  static std::unique_ptr<VisitorStateCache> FromSettings(const Clock& clock,
                                                         const StateCacheSettings& settings,
                                                         StateLogMonitorFn log_monitor = {});

  void SetAllowedKeys(const std::vector<std::string>& keys);

  // Copies of the visitor's counters; nullopt when disabled or absent.
  std::optional<StateCounters> Get(const std::string& id);
  // The counters after incrementing every allowed key given (a key given twice counts twice);
  // nullopt when disabled.
  std::optional<StateCounters> Inc(const std::string& id, const std::vector<std::string>& keys);
  // The counters left after clearing `keys`; nullopt when disabled or absent.
  std::optional<StateCounters> Clear(const std::string& id, const std::vector<std::string>& keys);

  // {"key": count, ...} for every allowed key (only those in `filter` when given), in key order,
  // 0 where `counters` has none.
  std::string MarshalStateJSON(const StateCounters& counters,
                               const std::vector<std::string>* filter = nullptr) const;

 protected:
  bool ListedLocked(const StateEntry& entry) const override;
  std::string Format(std::vector<std::pair<std::string, StateCounters>> listed) const override;

 private:
  std::set<std::string> allowed_;  // guarded by mu_
};

class UserStateCache : public StateCache {
 public:
  // `NewUserStateCache`.
  UserStateCache(const Clock& clock, bool enabled, int64_t size, Duration ttl,
                 StateLogMonitorFn log_monitor = {});
  static std::unique_ptr<UserStateCache> FromSettings(const Clock& clock,
                                                      const StateCacheSettings& settings,
                                                      StateLogMonitorFn log_monitor = {});

  // The owner's counters ({"r": n}) after adding one; nullopt when disabled or `owner` is empty.
  std::optional<StateCounters> Inc(const std::string& owner);
  // After taking one away (an owner at 0 leaves the cache); nullopt when disabled, `owner` is
  // empty or unknown.
  std::optional<StateCounters> Dec(const std::string& owner);

 protected:
  bool ListedLocked(const StateEntry& entry) const override;
  std::string Format(std::vector<std::pair<std::string, StateCounters>> listed) const override;
};

}  // namespace sv::visitors
