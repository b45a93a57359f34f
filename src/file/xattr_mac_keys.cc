/*
 * Keeps the agent's metadata MAC keys and the keyed BLAKE3 hashers used with them.
 * UnmarshalXattrMac parses and validates a settings group, SortXattrMacKeys orders it by epoch,
 * and Reconcile swaps the result in under the registry's writer lock. PoolForTimestamp hands
 * readers a shared pool that they keep using after the lock is released. Each pool recycles
 * hashers between Compute calls. Startup installation and the redaction of keys for echoed
 * settings sit on top of the registry.
 */
#include "file/xattr_mac_keys.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/log.h"

namespace sv::file {

// Takes a free hasher under the lock. When none is free, it builds a new one outside the lock, so
// concurrent callers never wait on key setup.
std::unique_ptr<Blake3Keyed> KeyedMacPool::Take() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      auto h = std::move(free_.back());
      free_.pop_back();
      return h;
    }
  }
  return std::make_unique<Blake3Keyed>(key_);
}

// The hasher is reset before it is stored, so every hasher taken from `free_` starts clean.
void KeyedMacPool::Give(std::unique_ptr<Blake3Keyed> h) const {
  h->Reset();
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(std::move(h));
}

MacTag KeyedMacPool::Compute(std::span<const uint8_t> data) const {
  auto h = Take();
  h->Update(data);
  MacTag tag = h->Finalize();
  Give(std::move(h));
  return tag;
}

// The length is checked first. Then every byte is XOR-compared and OR-ed into `diff` with no early
// exit, so the time taken does not depend on where the first mismatch lies.
bool KeyedMacPool::Verify(std::span<const uint8_t> data, std::span<const uint8_t> tag) const {
  if (tag.size() != kBlake3OutLen) return false;
  MacTag want = Compute(data);
  uint8_t diff = 0;
  for (size_t i = 0; i < kBlake3OutLen; ++i) diff |= static_cast<uint8_t>(want[i] ^ tag[i]);
  return diff == 0;
}

MacTag ComputeMac(const KeyedMacPool& pool, std::span<const uint8_t> data) {
  return pool.Compute(data);
}

bool VerifyMac(const KeyedMacPool& pool, std::span<const uint8_t> data,
               std::span<const uint8_t> tag) {
  return pool.Verify(data, tag);
}

// Ties in epoch are broken by key bytes, so the order does not depend on input order. After
// sorting, equal epochs are adjacent and the scan keeps the last duplicated one. For epochs
// 30,10,30,10,20 the order becomes 10,10,20,30,30 and 30 is returned.
int64_t SortXattrMacKeys(std::vector<XattrMacKey>& keys) {
  std::sort(keys.begin(), keys.end(), [](const XattrMacKey& a, const XattrMacKey& b) {
    if (a.epoch != b.epoch) return a.epoch < b.epoch;
    return a.key < b.key;
  });
  int64_t dup = 0;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].epoch == keys[i - 1].epoch) dup = keys[i].epoch;
  }
  return dup;
}

// Any bad element returns before Reconcile, so the installed keys change only when the whole list
// is valid.
Status XattrMacKeyRegistry::UnmarshalXattrMac(const nlohmann::json& group) {
  if (!group.is_object()) return Status::Ok();
  auto it = group.find("keys");
  if (it == group.end() || !it->is_array()) return Status::Ok();
  // An empty list would leave every record unverifiable; keep what is installed.
  if (it->empty()) return Status::Ok();
  std::vector<XattrMacKey> keys;
  keys.reserve(it->size());
  for (const auto& el : *it) {
    if (!el.is_object()) {
      return MakeAgentError("xattr_mac_keys_payload_malformed", "xattr mac keys payload malformed");
    }
    std::string raw;
    // A missing or non-string "key" leaves `raw` empty, and the length check below then rejects
    // the element.
    if (auto k = el.find("key"); k != el.end() && k->is_string()) {
      auto decoded = Base64Decode(k->get_ref<const std::string&>());
      // A Base64 failure is returned with its own error code, not as "xattr_mac_malformed".
      if (!decoded.ok()) return decoded.error();
      raw = std::move(decoded).value();
    }
    int64_t epoch = 0;
    // A non-numeric epoch, such as the text "5", leaves `epoch` at 0, which is rejected below.
    if (auto e = el.find("epoch"); e != el.end() && e->is_number()) {
      if (e->is_number_float()) {
        // Fractions are truncated, so 1500.9 becomes 1500.
        double d = e->get<double>();
        // Out of range (or NaN) counts as missing rather than an undefined conversion.
        epoch = (d > -9.2e18 && d < 9.2e18) ? static_cast<int64_t>(d) : 0;
      } else {
        epoch = e->get<int64_t>();
      }
    }
    if (raw.size() != kBlake3KeyLen || epoch == 0) {
      return MakeAgentError("xattr_mac_malformed", "xattr mac malformed");
    }
    XattrMacKey key;
    std::memcpy(key.key.data(), raw.data(), kBlake3KeyLen);
    key.epoch = epoch;
    keys.push_back(key);
  }
  // Only the epoch is logged, never key bytes. One counter is posted per list, however many epochs
  // repeat.
  if (int64_t dup = SortXattrMacKeys(keys); dup != 0) {
    LogError(
        "xattr MAC keys: cloud sent duplicate epochs - using a deterministic key-byte tiebreak",
        {{"epoch", dup}});
    PostCounter("xattr_mac_duplicate_epoch");
  }
  return Reconcile(std::move(keys));
}

Status XattrMacKeyRegistry::Reconcile(std::vector<XattrMacKey> sorted) {
  // The pool map is built under the shared lock, so readers keep running. Pools of keys that are
  // already known are reused, and a key listed twice shares one map entry.
  std::map<MacKeyBytes, std::shared_ptr<const KeyedMacPool>> pools;
  {
    std::shared_lock lock(mu_);
    for (const auto& k : sorted) {
      auto it = pools_.find(k.key);
      pools[k.key] = it != pools_.end() ? it->second : nullptr;
    }
  }
  for (auto& [key, pool] : pools) {
    // New pools are created outside any lock.
    if (!pool) pool = std::make_shared<const KeyedMacPool>(key);
  }
  // Pools of keys missing from the new list leave the registry here. They stay alive for any
  // caller still holding their shared_ptr.
  std::unique_lock lock(mu_);
  keys_ = std::move(sorted);
  pools_ = std::move(pools);
  return Status::Ok();
}

// This relies on `keys_` being sorted: the scan stops at the first later epoch and returns the
// last key at or before `unix_ms`. With keys at 1000 and 2000, a time of 1999 gives the first key,
// and 2000 gives the second. Among equal epochs, the key with the greatest bytes wins.
std::shared_ptr<const KeyedMacPool> XattrMacKeyRegistry::PoolForTimestamp(int64_t unix_ms) const {
  std::shared_lock lock(mu_);
  const XattrMacKey* found = nullptr;
  for (const auto& k : keys_) {
    if (k.epoch > unix_ms) break;
    found = &k;
  }
  if (found == nullptr) return nullptr;
  auto it = pools_.find(found->key);
  return it == pools_.end() ? nullptr : it->second;
}

// The front holds the lowest epoch because every installed list is sorted.
std::optional<int64_t> XattrMacKeyRegistry::LowestEpoch() const {
  std::shared_lock lock(mu_);
  if (keys_.empty()) return std::nullopt;
  return keys_.front().epoch;
}

size_t XattrMacKeyRegistry::size() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

Status InstallStartupXattrMacKeys(XattrMacKeyRegistry& registry, const nlohmann::json& group) {
  const nlohmann::json* keys = nullptr;
  if (group.is_object()) {
    if (auto it = group.find("keys"); it != group.end()) keys = &*it;
  }
  // UnmarshalXattrMac treats an absent or empty list as a successful no-op, so startup has to
  // reject those cases itself.
  if (keys == nullptr || !keys->is_array() || keys->empty()) {
    return MakeAgentError("missing_xattr_mac_keys",
                          "missing xattr MAC keys in settings during startup");
  }
  // The cause's code is replaced by "invalid_xattr_mac_keys", and its details are kept after the
  // prefix.
  Status s = registry.UnmarshalXattrMac(group);
  if (!s.ok()) {
    return MakeAgentError(
        "invalid_xattr_mac_keys",
        "invalid xattr MAC keys in settings during startup: " + s.error().details);
  }
  return Status::Ok();
}

void RedactXattrMacSettings(nlohmann::json& settings) {
  if (!settings.is_object()) return;
  auto it = settings.find("xattr_mac");
  if (it == settings.end()) return;
  nlohmann::json& group = *it;
  bool ok = group.is_object();
  nlohmann::json* keys = nullptr;
  if (ok) {
    auto k = group.find("keys");
    if (k != group.end()) {
      keys = &*k;
      ok = keys->is_array();
    }
  }
  // The group counts as parsable only if it is an object whose "keys", when present, is an array
  // of objects.
  if (ok && keys != nullptr) {
    for (auto& el : *keys) {
      if (!el.is_object()) {
        ok = false;
        break;
      }
    }
  }
  // Anything unparsable is replaced whole, so no part of it can be echoed.
  if (!ok) {
    group = std::string(kRedactedMacKey);
    return;
  }
  // A group without "keys" holds nothing to redact and is left as it is.
  if (keys == nullptr) return;
  for (auto& el : *keys) {
    // Only "key" members are replaced. The epochs and any other members stay.
    if (el.contains("key")) el["key"] = std::string(kRedactedMacKey);
  }
}

}  // namespace sv::file
