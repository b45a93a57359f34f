// The known-file filters: five bloom filters of SHA-256 hex digests sent by the cloud (delta
// invalidation, known malicious, known clean, enterprise malicious, enterprise exclusion), the
// override caches on top of them, and the loader that applies the settings group `filters`.
//
// SvFilter holds two slots (red and black) and publishes the active one's bit set (none while
// disabled) through a FilterSlot: a lookup is one pinned read of that pointer and the membership
// test (no lock, no allocation, no shared counter); Update fills the inactive slot, flips the
// active one under the filter's mutex, and frees the old bit set only once the lookups still on
// it have finished.
//
// SvBloomFilters is the agent's one shared set. It is built by the wiring with the settings
// store (for `sha256_blocklist`, `use_delta_invalidation_cache`, `sorvel_directory` and
// `max_bloom_filter_file_size_bytes`), a downloader and a clock, and handed by reference to the
// scan pipeline, remediation, the process monitor and the protection handlers.
//
// Thread safety: every method of SvFilter and SvBloomFilters may be called from any thread.
// ApplyFiltersGroup calls are serialised with each other; they block on downloads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/http_download.h"
#include "scan/bloom_filter.h"
#include "scan/filter_slot.h"
#include "scan/override_cache.h"

namespace sv {

class JsonWriter;
class SettingsStore;

struct SvFilterError {
  std::string error;       // message
  std::string error_code;  // omitted when empty
  int64_t timestamp = 0;   // Unix ms of the failure
  std::string version;     // the version that failed to load
  bool is_transient = false;

  void ToJson(JsonWriter& w) const;
};

SvFilterError NewSvFilterError(const AgentError& error, std::string_view version,
                               const Clock& clock);

// The metadata of one filter, also the filter description a settings command sends.
struct SvFilterInfo {
  bool enabled = false;
  std::string version;
  std::string source_url;
  std::string source_sha256;
  int64_t surplus = 0;
  std::optional<SvFilterError> error;
};

class SvFilter {
 public:
  // A disabled filter with no active slot.
  SvFilter() = default;
  // A filter holding `bits` (may be null) in the red slot, red active, with `info`.
  SvFilter(std::shared_ptr<BloomFilter> bits, SvFilterInfo info);
  SvFilter(const SvFilter&) = delete;
  SvFilter& operator=(const SvFilter&) = delete;

  // False when disabled or without an active slot; no lock, no allocation.
  bool Exists(std::string_view key) const;
  // Adds to the active slot and counts it; false without an active slot.
  bool Add(std::string_view key);
  // Add only while local additions are below the surplus.
  bool AddIfSurplusCapacity(std::string_view key);
  // Installs the source's active slot and its metadata; local additions restart at 0.
  void Update(const SvFilter& source);
  // Both enabled flags, versions and SHA-256s equal.
  bool Equals(const SvFilter& other) const;
  // Replaces the file at `path` with the active slot in the filter file format (mode 0644), so a
  // crash leaves the old file or the whole new one. Errors: "bloom_filter_export_failed".
  Status Export(FileSystem& fs, const std::string& path) const;

  SvFilterInfo Info() const;
  int64_t LocalAdditions() const { return local_additions_.load(std::memory_order_relaxed); }
  bool HasActiveSlot() const;
  bool Enabled() const { return enabled_.load(); }
  void SetError(SvFilterError error);
  void ClearSourceUrl();
  void ToJson(JsonWriter& w) const;

 private:
  // Publishes what lookups answer from. REQUIRES: mu_ held.
  void PublishLocked();

  mutable std::mutex mu_;                  // serialises Update and guards info_ and the slots
  std::shared_ptr<BloomFilter> slots_[2];  // red, black; changed only by Update
  int active_ = 0;                         // 0: red
  SvFilterInfo info_;
  FilterSlot lookup_;  // the active slot's bit set while enabled, else none
  std::atomic<bool> enabled_{false};
  std::atomic<int64_t> local_additions_{0};
};

// Reads a filter file. Errors: "bloom_filter_invalid".
Result<std::shared_ptr<SvFilter>> NewFilterFromExport(std::string_view data, SvFilterInfo info);

enum class FilterKind : int {
  kDeltaInvalidation = 0,
  kKnownMalicious,
  kKnownClean,
  kEnterpriseMalicious,
  kEnterpriseExclusion,
};
inline constexpr int kFilterKinds = 5;
// The settings key: "delta_invalidation", "known_bad", "known_clean", "enterprise_malicious",
// "enterprise_exclusion".
std::string_view FilterKindKey(FilterKind kind);

// What applying a `filters` group produced; the settings command turns a non-empty error list
// into the response context {error: "bloom_filter_load_failed", cause: Cause()}.
struct FiltersApplyResult {
  bool any_loaded = false;
  std::vector<AgentError> errors;
  bool failed() const { return !errors.empty(); }
  std::string Cause() const;  // the errors' details joined with "; "
};

inline constexpr std::string_view kBloomFilterLoadFailed = "bloom_filter_load_failed";

class SvBloomFilters {
 public:
  // Downloaded filter files are written and read back through `fs`; every argument must outlive
  // this object.
  SvBloomFilters(const SettingsStore& settings, FileDownloader& downloader, const Clock& clock,
                 FileSystem& fs);
  SvBloomFilters(const SvBloomFilters&) = delete;
  SvBloomFilters& operator=(const SvBloomFilters&) = delete;

  // The installed filter of a kind; null when absent. Valid for the lifetime of this object.
  const SvFilter* Get(FilterKind kind) const;
  // Installs one kind: creates the shared filter when absent, then Update()s it from `source`.
  void UpdateFilter(FilterKind kind, const SvFilter& source);
  void UpdateDeltaInvalidation(const SvFilter& f) {
    UpdateFilter(FilterKind::kDeltaInvalidation, f);
  }
  void UpdateKnownMalicious(const SvFilter& f) { UpdateFilter(FilterKind::kKnownMalicious, f); }
  void UpdateKnownClean(const SvFilter& f) { UpdateFilter(FilterKind::kKnownClean, f); }
  void UpdateEnterpriseMalicious(const SvFilter& f) {
    UpdateFilter(FilterKind::kEnterpriseMalicious, f);
  }
  void UpdateEnterpriseExclusion(const SvFilter& f) {
    UpdateFilter(FilterKind::kEnterpriseExclusion, f);
  }

  bool IsKnownMaliciousSha256(std::string_view hex) const;
  bool IsKnownCleanSha256(std::string_view hex) const;
  bool IsDeltaInvalidation(std::string_view hex, uint64_t inode) const;

  // A local addition to the known-malicious filter, while it is enabled and has room for one.
  bool AddKnownMaliciousIfRoom(std::string_view hex);

  // The override caches.
  void AddBloomInvalidation(std::string_view hex) { invalidation_cache_.Add(hex); }
  void AddDeltaInvalidationInode(uint64_t inode) { delta_inode_cache_.Add(inode); }
  void ClearInvalidationCaches();

  // Downloads, verifies and reads one filter file (task label "bloom", 2 retries).
  Result<std::shared_ptr<SvFilter>> NewBloomFilterFromURL(const Context& ctx,
                                                          const SvFilterInfo& info);

  // Applies the settings group `filters` (a JSON object; anything else is an error).
  FiltersApplyResult ApplyFiltersGroup(const Context& ctx, const nlohmann::json& group);
  // The same from JSON text (decoding errors: "json_decode_error").
  FiltersApplyResult ApplyFiltersGroupJson(const Context& ctx, std::string_view group_json);

  bool Initialized() const { return initialized_.load(); }
  // The settings member `filters`: present kinds only.
  void ToJson(JsonWriter& w) const;

 private:
  const SettingsStore& settings_;
  FileDownloader& downloader_;
  const Clock& clock_;
  FileSystem& fs_;
  std::mutex apply_mu_;  // one ApplyFiltersGroup at a time
  std::array<SvFilter, kFilterKinds> filters_;
  std::array<std::atomic<bool>, kFilterKinds> present_{};
  std::atomic<bool> initialized_{false};
  TwoQueueSet invalidation_cache_{500, 0.25, 0.5};
  LruInodeSet delta_inode_cache_{500};
};

}  // namespace sv
