// The MAC keys of the metadata attribute: the key registry (one per agent, owned by the caller
// that wires the agent), the per-key pools of keyed BLAKE3 hashers, and installation from the
// settings group "xattr_mac" ({"keys":[{"key":<Base64 of 32 bytes>,"epoch":<Unix ms>}, ...]}).
//
// Keys live only in memory and are never logged. The registry is guarded by a readers-writer
// lock: readers hold it only to pick a pool; MACs are computed outside the lock with a hasher
// borrowed from the pool, so a warm pool computes a MAC without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/blake3.h"
#include "base/error.h"

namespace sv::file {

using MacKeyBytes = std::array<uint8_t, kBlake3KeyLen>;
using MacTag = std::array<uint8_t, kBlake3OutLen>;

struct XattrMacKey {
  MacKeyBytes key{};
  int64_t epoch = 0;  // Unix ms from which the key is used
};

// Hashers keyed with one key. Thread-safe.
class KeyedMacPool {
 public:
  explicit KeyedMacPool(const MacKeyBytes& key) : key_(key) {}
  MacTag Compute(std::span<const uint8_t> data) const;
  // Constant-time over the 32 bytes; a tag of another length fails.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) const;

 private:
  std::unique_ptr<Blake3Keyed> Take() const;
  void Give(std::unique_ptr<Blake3Keyed> h) const;

  MacKeyBytes key_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Blake3Keyed>> free_;
};

MacTag ComputeMac(const KeyedMacPool& pool, std::span<const uint8_t> data);
bool VerifyMac(const KeyedMacPool& pool, std::span<const uint8_t> data,
               std::span<const uint8_t> tag);

// Sorts by epoch, then key bytes; returns the last duplicated epoch (0 when all are unique).
int64_t SortXattrMacKeys(std::vector<XattrMacKey>& keys);

class XattrMacKeyRegistry {
 public:
  // Parses, validates, sorts and installs a key list. A missing or empty "keys" list changes
  // nothing; one bad element rejects the whole list and the installed keys stay.
  Status UnmarshalXattrMac(const nlohmann::json& group);
  // Installs a sorted list, reusing the pools of keys already known.
  Status Reconcile(std::vector<XattrMacKey> sorted);

  // The pool of the key with the greatest epoch not after `unix_ms`, or null.
  std::shared_ptr<const KeyedMacPool> PoolForTimestamp(int64_t unix_ms) const;
  std::optional<int64_t> LowestEpoch() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<XattrMacKey> keys_;
  std::map<MacKeyBytes, std::shared_ptr<const KeyedMacPool>> pools_;
};

// Start-up: the login's settings group must carry a non-empty, valid key list.
Status InstallStartupXattrMacKeys(XattrMacKeyRegistry& registry, const nlohmann::json& group);

// For echoing a command: replaces every key of settings["xattr_mac"]["keys"] by a fixed
// Base64-shaped text, keeping the epochs; an unparsable group becomes that text whole.
void RedactXattrMacSettings(nlohmann::json& settings);
inline constexpr std::string_view kRedactedMacKey = "//REDACTED//REDACTED/+/REDACTED//REDACTED//=";

}  // namespace sv::file
