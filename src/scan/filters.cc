/*
 * Keeps one Bloom filter per FilterKind for SHA-256 lookups (known bad, known clean, enterprise
 * lists, delta invalidation) and installs new ones from a JSON group of descriptors. Each SvFilter
 * holds two shared bit-set slots under a mutex and publishes the active, enabled one to a
 * FilterSlot, so lookups take no lock while Update swaps slots. ApplyFiltersGroup parses
 * descriptors, keeps unchanged filters, downloads and verifies changed ones through
 * NewBloomFilterFromURL, then installs bits or errors. Lookups check present_ flags, caches and
 * settings before consulting the filters.
 */
#include "scan/filters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/cleanup.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "core/settings_store.h"
#include "os/file_util.h"

namespace sv {
namespace {

// Used when settings give no positive maximum filter size.
constexpr int64_t kDefaultMaxFilterFileSize = 104'857'600;
// Retries after the first attempt, so up to three downloads per filter.
constexpr int kDownloadRetries = 2;

// Indexed by FilterKind's integer value, so the order must match that enum; the strings are both
// the descriptor keys in JSON and the keys written by ToJson.
constexpr std::array<std::string_view, kFilterKinds> kKindKeys = {
    "delta_invalidation", "known_bad", "known_clean", "enterprise_malicious",
    "enterprise_exclusion"};

// enabled, version and source_sha256 are always written; source_url, surplus, local_additions and
// error only when set or nonzero.
void WriteInfo(JsonWriter& w, const SvFilterInfo& info, int64_t local_additions) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(info.enabled);
  w.Member("version", info.version);
  if (!info.source_url.empty()) w.Member("source_url", info.source_url);
  w.Member("source_sha256", info.source_sha256);
  if (info.surplus != 0) {
    w.Key("surplus");
    w.Int(info.surplus);
  }
  if (local_additions != 0) {
    w.Key("local_additions");
    w.Int(local_additions);
  }
  if (info.error) {
    w.Key("error");
    info.error->ToJson(w);
  }
  w.EndObject();
}

// Returns fallback when the member is absent or of the wrong type; for integer fields a float is
// truncated toward zero, so 2.9 gives 2.
template <typename T>
T Field(const nlohmann::json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return fallback;
  }
}

}  // namespace

void SvFilterError::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("error", error);
  if (!error_code.empty()) w.Member("error_code", error_code);
  w.Key("timestamp");
  w.Int(timestamp);
  w.Member("version", version);
  w.Key("is_transient");
  w.Bool(is_transient);
  w.EndObject();
}

// The message falls back to the code when details are empty; the timestamp is wall-clock
// milliseconds from the given clock.
SvFilterError NewSvFilterError(const AgentError& error, std::string_view version,
                               const Clock& clock) {
  return SvFilterError{.error = error.details.empty() ? error.code : error.details,
                       .error_code = error.code,
                       .timestamp = clock.WallNowMs(),
                       .version = std::string(version),
                       .is_transient = error.transient};
}

// Publishing happens under mu_, as in every other PublishLocked call.
SvFilter::SvFilter(std::shared_ptr<BloomFilter> bits, SvFilterInfo info) : info_(std::move(info)) {
  slots_[0] = std::move(bits);
  enabled_.store(info_.enabled);
  std::lock_guard lock(mu_);
  PublishLocked();
}

// A disabled filter publishes null, so Exists answers false even while a bit set is held; callers
// hold mu_, which serialises Publish as FilterSlot requires.
void SvFilter::PublishLocked() { lookup_.Publish(info_.enabled ? slots_[active_].get() : nullptr); }

// Reads only the published bit set and never takes mu_.
bool SvFilter::Exists(std::string_view key) const { return lookup_.Test(key); }

bool SvFilter::HasActiveSlot() const {
  std::lock_guard lock(mu_);
  return slots_[active_] != nullptr;
}

bool SvFilter::Add(std::string_view key) {
  std::lock_guard lock(mu_);
  BloomFilter* bits = slots_[active_].get();
  if (!bits) return false;
  bits->Add(key);
  local_additions_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Caps local additions at info_.surplus: with surplus 3 the fourth call returns false, and a
// surplus of 0 or less refuses every key.
bool SvFilter::AddIfSurplusCapacity(std::string_view key) {
  std::lock_guard lock(mu_);
  BloomFilter* bits = slots_[active_].get();
  if (!bits || local_additions_.load(std::memory_order_relaxed) >= info_.surplus) return false;
  bits->Add(key);
  local_additions_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The source's active bit set and info are copied under the source's lock, then installed into
// this filter's inactive slot under its own; the two locks are never held together, and both
// filters then share the same bit set.
void SvFilter::Update(const SvFilter& source) {
  if (&source == this) return;
  std::shared_ptr<BloomFilter> incoming;
  SvFilterInfo info;
  {
    std::lock_guard lock(source.mu_);
    incoming = source.slots_[source.active_];
    info = source.info_;
  }
  std::lock_guard lock(mu_);
  const int previous = active_;
  slots_[1 - previous] = std::move(incoming);
  active_ = 1 - previous;
  info_ = std::move(info);
  enabled_.store(info_.enabled);
  // The count restarts because the new bit set carries none of this filter's local additions.
  local_additions_.store(0, std::memory_order_relaxed);
  // Returns once the lookups still on the old bit set have finished; they hold it for one
  // membership test, so the wait is short.
  PublishLocked();
  // Dropped only after PublishLocked returns, when no lookup can still be on it; another filter
  // sharing it keeps it alive.
  slots_[previous].reset();
}

// Compares metadata only, not bits; each Info() copy is taken under its own lock, so the two need
// not come from the same moment.
bool SvFilter::Equals(const SvFilter& other) const {
  const SvFilterInfo a = Info();
  const SvFilterInfo b = other.Info();
  return a.enabled == b.enabled && a.version == b.version && a.source_sha256 == b.source_sha256;
}

// Serialises from a held reference outside the lock, so a concurrent Update cannot free the bits
// mid-write.
Status SvFilter::Export(FileSystem& fs, const std::string& path) const {
  std::shared_ptr<BloomFilter> bits;
  {
    std::lock_guard lock(mu_);
    bits = slots_[active_];
  }
  if (!bits) return NewAgentError("bloom_filter_export_failed", "no active filter");
  auto written = ReplaceFileAtomically(fs, path, bits->Serialize(), 0644);
  if (!written.ok()) return NewAgentError("bloom_filter_export_failed", written.error().Message());
  return Status();
}

SvFilterInfo SvFilter::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

void SvFilter::SetError(SvFilterError error) {
  std::lock_guard lock(mu_);
  info_.error = std::move(error);
}

void SvFilter::ClearSourceUrl() {
  std::lock_guard lock(mu_);
  info_.source_url.clear();
}

void SvFilter::ToJson(JsonWriter& w) const { WriteInfo(w, Info(), LocalAdditions()); }

// A parsed filter is always enabled, whatever the descriptor said.
Result<std::shared_ptr<SvFilter>> NewFilterFromExport(std::string_view data, SvFilterInfo info) {
  ASSIGN_OR_RETURN(std::shared_ptr<BloomFilter> bits, BloomFilter::Parse(data));
  info.enabled = true;
  return std::make_shared<SvFilter>(std::move(bits), std::move(info));
}

std::string_view FilterKindKey(FilterKind kind) { return kKindKeys[static_cast<int>(kind)]; }

// Joins messages with "; ", each falling back to its code; empty when there are no errors.
std::string FiltersApplyResult::Cause() const {
  std::string out;
  for (const AgentError& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.details.empty() ? e.code : e.details;
  }
  return out;
}

SvBloomFilters::SvBloomFilters(const SettingsStore& settings, FileDownloader& downloader,
                               const Clock& clock, FileSystem& fs)
    : settings_(settings), downloader_(downloader), clock_(clock), fs_(fs) {}

// Null until a kind has been installed, although a filter object exists for every kind.
const SvFilter* SvBloomFilters::Get(FilterKind kind) const {
  const int i = static_cast<int>(kind);
  return present_[i].load() ? &filters_[i] : nullptr;
}

// Adds only to a present, enabled known-bad filter that still has surplus room.
bool SvBloomFilters::AddKnownMaliciousIfRoom(std::string_view hex) {
  SvFilter& f = filters_[static_cast<int>(FilterKind::kKnownMalicious)];
  return Get(FilterKind::kKnownMalicious) != nullptr && f.Enabled() && f.AddIfSurplusCapacity(hex);
}

void SvBloomFilters::UpdateFilter(FilterKind kind, const SvFilter& source) {
  const int i = static_cast<int>(kind);
  filters_[i].Update(source);
  present_[i].store(true);
}

// Order matters: the invalidation cache and the enterprise exclusion filter veto first, then the
// settings blocklist, then the two malicious filters.
bool SvBloomFilters::IsKnownMaliciousSha256(std::string_view hex) const {
  if (invalidation_cache_.Contains(hex)) {
    PostCounter("bloom_invalidation_hit");
    return false;
  }
  if (auto f = Get(FilterKind::kEnterpriseExclusion); f && f->Exists(hex)) {
    PostCounter("bloom_enterprise_exclusion_hit");
    return false;
  }
  if (settings_.Snapshot()->sha256_blocklist.count(std::string(hex)) != 0) return true;
  if (auto f = Get(FilterKind::kKnownMalicious); f && f->Exists(hex)) return true;
  if (auto f = Get(FilterKind::kEnterpriseMalicious); f && f->Exists(hex)) return true;
  return false;
}

bool SvBloomFilters::IsKnownCleanSha256(std::string_view hex) const {
  auto f = Get(FilterKind::kKnownClean);
  return f && f->Exists(hex);
}

// When settings enable it, an inode cache hit overrides the filter and answers false.
bool SvBloomFilters::IsDeltaInvalidation(std::string_view hex, uint64_t inode) const {
  auto f = Get(FilterKind::kDeltaInvalidation);
  if (!f || !f->Enabled()) return false;
  if (settings_.Snapshot()->use_delta_invalidation_cache && delta_inode_cache_.Contains(inode)) {
    PostCounter("delta_invalidation_hit");
    return false;
  }
  return f->Exists(hex);
}

void SvBloomFilters::ClearInvalidationCaches() {
  invalidation_cache_.Purge();
  delta_inode_cache_.Purge();
}

// Downloads into a uniquely named file under the settings directory's tmp, verifies its SHA-256
// both as streamed and as read back, then parses it.
Result<std::shared_ptr<SvFilter>> SvBloomFilters::NewBloomFilterFromURL(const Context& ctx,
                                                                        const SvFilterInfo& info) {
  const auto settings = settings_.Snapshot();
  int64_t limit = settings->max_bloom_filter_file_size_bytes;
  if (limit <= 0) limit = kDefaultMaxFilterFileSize;
  std::string dir = settings->sorvel_directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "tmp";
  if (auto made = MakeDirectoryPath(fs_, dir, 0755); !made.ok()) {
    return NewAgentError("file_write_error", made.error().Message());
  }
  const std::string tmp_file = dir + "/tmp_file_" + GetNewTraceID();
  // Removes the temporary file on every return path; unlink errors are ignored.
  Cleanup remove_tmp([&] { (void)fs_.UnlinkAt(AT_FDCWD, tmp_file, 0); });

  const std::string expected = info.source_sha256;
  auto check_digest = [&expected](const std::string& actual) -> Status {
    // Exact comparison: an upper-case expectation never matches our lower-case digest.
    if (actual == expected) return Status();
    return NewAgentError(
        "non_matching_source_sha256",
        "sha of downloaded file (" + actual + ") doesn't match settings (" + expected + ")");
  };
  // Only transport failures are retried: a file that arrived whole with another digest is what
  // the server holds, and asking again would fetch the same bytes.
  ASSIGN_OR_RETURN(DownloadOutcome got,
                   DownloadFileWithRetries(ctx, fs_, downloader_, tmp_file, info.source_url,
                                           "bloom", kDownloadRetries, limit));
  RETURN_IF_ERROR(check_digest(got.sha256_hex));
  if (auto st = fs_.FstatAt(AT_FDCWD, tmp_file, 0); !st.ok()) {
    AgentError err = NewAgentError("file_read_error", st.error().Message());
    LogWarning("cannot stat downloaded file", {{"task", "settings"},
                                               {"module", "bloom filter"},
                                               {"error", err.details},
                                               {"tmp_file", tmp_file}});
    return err;
  }
  // Reading is capped at the same limit; a longer file fails with EFBIG, reported as
  // file_too_large.
  SysResult<std::string> data = ReadWholeFile(fs_, tmp_file, static_cast<size_t>(limit));
  if (!data.ok()) {
    const AgentError err =
        data.error().err == EFBIG
            ? NewAgentError("file_too_large",
                            "filter file exceeds " + std::to_string(limit) + " bytes")
            : NewAgentError("file_read_error", data.error().Message());
    LogWarning("failure getting sha256 of temp file.",
               {{"task", "settings"}, {"module", "bloom filter"}, {"error", err.details}});
    return err;
  }
  // The file is re-checked as read: what is parsed is what was verified.
  RETURN_IF_ERROR(check_digest(Sha256Hex(data.value())));
  return NewFilterFromExport(data.value(), info);
}

// A parse error yields one json_decode_error and leaves every filter as installed.
FiltersApplyResult SvBloomFilters::ApplyFiltersGroupJson(const Context& ctx,
                                                         std::string_view group_json) {
  nlohmann::json group;
  try {
    group = nlohmann::json::parse(group_json);
  } catch (const nlohmann::json::exception& e) {
    FiltersApplyResult out;
    out.errors.push_back(NewAgentError("json_decode_error", e.what()));
    return out;
  }
  return ApplyFiltersGroup(ctx, group);
}

FiltersApplyResult SvBloomFilters::ApplyFiltersGroup(const Context& ctx,
                                                     const nlohmann::json& group) {
  FiltersApplyResult out;
  if (!group.is_object()) {
    out.errors.push_back(NewAgentError("json_decode_error", "filters is not an object"));
    return out;
  }
  // apply_mu_ serialises whole applications, so two groups never interleave downloads and
  // installs.
  std::lock_guard lock(apply_mu_);
  std::array<std::optional<SvFilterInfo>, kFilterKinds> wanted;
  // Unknown keys are logged and skipped; a known key whose value is not an object leaves that kind
  // unwanted and so untouched.
  for (const auto& [key, value] : group.items()) {
    bool known = false;
    for (int i = 0; i < kFilterKinds; ++i) {
      if (key != kKindKeys[i]) continue;
      known = true;
      if (value.is_object()) {
        wanted[i] = SvFilterInfo{.enabled = Field<bool>(value, "enabled", false),
                                 .version = Field<std::string>(value, "version", ""),
                                 .source_url = Field<std::string>(value, "source_url", ""),
                                 .source_sha256 = Field<std::string>(value, "source_sha256", ""),
                                 .surplus = Field<int64_t>(value, "surplus", 0)};
      }
    }
    if (known) continue;
    if (key == "clear_invalidation_cache") {
      if (value.is_boolean() && value.get<bool>()) ClearInvalidationCaches();
      continue;
    }
    LogWarning("Unknown filter ignored", {{"task", "settings"}, {"filter_name", key}});
  }

  // Load what changed. A descriptor's outcome: a new filter, an error, or "keep the installed".
  std::array<std::shared_ptr<SvFilter>, kFilterKinds> loaded;
  std::array<bool, kFilterKinds> keep{};
  for (int i = 0; i < kFilterKinds; ++i) {
    // Disabled descriptors need no download; they are installed below as empty, disabled filters.
    if (!wanted[i] || !wanted[i]->enabled) continue;
    const SvFilter* installed = Get(static_cast<FilterKind>(i));
    // An enabled filter with bits and the same version and digest is kept as is, with its bits and
    // local additions.
    if (installed) {
      const SvFilterInfo have = installed->Info();
      if (have.enabled && installed->HasActiveSlot() && have.version == wanted[i]->version &&
          have.source_sha256 == wanted[i]->source_sha256) {
        keep[i] = true;
        continue;
      }
    }
    Result<std::shared_ptr<SvFilter>> got = NewBloomFilterFromURL(ctx, *wanted[i]);
    if (got.ok()) {
      loaded[i] = std::move(got).value();
      out.any_loaded = true;
    } else {
      // The reported error is prefixed with the kind key, as "known_bad: ..."; the SvFilterError
      // recorded on the filter keeps the unprefixed details.
      AgentError err = got.error();
      err.details =
          std::string(kKindKeys[i]) + ": " + (err.details.empty() ? err.code : err.details);
      out.errors.push_back(err);
      wanted[i]->error = NewSvFilterError(got.error(), wanted[i]->version, clock_);
    }
  }

  if (!out.errors.empty()) {
    // On a first application where nothing loaded, every kind is marked absent and reset to a
    // default SvFilter before the wanted kinds are installed below.
    if (!initialized_.load() && !out.any_loaded) {
      for (int i = 0; i < kFilterKinds; ++i) {
        present_[i].store(false);
        filters_[i].Update(SvFilter());
      }
    }
    for (const AgentError& e : out.errors) {
      LogWarning("Filter load error", {{"task", "settings"}, {"error", e.details}});
    }
  }

  // A failed kind gets only the error, keeping its current bits, yet is marked present so ToJson
  // reports it.
  for (int i = 0; i < kFilterKinds; ++i) {
    if (!wanted[i] || keep[i]) continue;
    SvFilter* target = &filters_[i];
    present_[i].store(true);
    if (wanted[i]->error) {
      target->SetError(*wanted[i]->error);
      continue;
    }
    if (loaded[i]) {
      target->Update(*loaded[i]);
    } else {
      // A disabled descriptor installs a disabled, empty filter.
      target->Update(SvFilter(nullptr, *wanted[i]));
    }
    // Cleared after each install, so the stored info never carries the download URL.
    target->ClearSourceUrl();
  }
  // Set even when errors occurred, so later failed applications no longer reset the filters.
  initialized_.store(true);
  return out;
}

// Only present kinds appear, each under its kind key.
void SvBloomFilters::ToJson(JsonWriter& w) const {
  w.BeginObject();
  for (int i = 0; i < kFilterKinds; ++i) {
    if (const SvFilter* f = Get(static_cast<FilterKind>(i))) {
      w.Key(kKindKeys[i]);
      f->ToJson(w);
    }
  }
  w.EndObject();
}

}  // namespace sv
