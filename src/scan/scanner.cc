/*
 * Walks a directory tree and runs each file through a chain of steps that decides whether its
 * state is reported, dropped as unchanged or known, or quarantined. BuildChain picks the steps
 * from the scan settings. Walk keeps a stack of open directories, reads entries in batches through
 * getdents64, queues subdirectories or enters them at once, and runs the chain for each file. A
 * file whose content still has to be read is handed to a ReadAhead, which resumes the chain from
 * the suspended step. FileOpHandle carries the shared state: statistics, the task response whose
 * items CheckFlushTaskResponse submits in batches to a lazily created uploader, and the location
 * keys recorded once their batch is published.
 */
#include "scan/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "file/xattr_metadata.h"
#include "os/fs.h"
#include "os/io_error.h"
#include "os/unique_fd.h"
#include "os/xattr.h"
#include "scan/file_flags.h"
#include "scan/read_ahead.h"
#include "scan/scan_bases.h"

namespace sv::scan {

std::span<const file::VolatilePathComponent> BuilderFileStateOps::VolatileComponents() const {
  // Falls back to the default components when the builder has no settings or the settings give no
  // list.
  auto s = b_.Settings();
  if (s && s->volatile_path_components) {
    // The snapshot is immutable and kept by the builder until replaced; copy-free view.
    return *s->volatile_path_components;
  }
  return file::DefaultVolatilePathComponents();
}

SysResult<struct stat> FileStateOps::StatAt(int dir_fd, const char* name,
                                            const std::string& path) const {
  // fstatat keeps its errno. The op is renamed "lstat" and the full path is attached, because
  // `name` alone is relative to dir_fd.
  auto st = FstatAt(dir_fd, name, AT_SYMLINK_NOFOLLOW);
  if (st.ok()) return st;
  SysError e = st.error();
  e.op = "lstat";
  e.path = path;
  return e;
}

file::Retried<IOResult<struct stat>> BuilderFileStateOps::BlockingStatAt(
    const Context& ctx, int dir_fd, const char* name, const std::string& path,
    Duration max_duration) const {
  // The builder handles retries and timing up to max_duration. Each attempt goes through the
  // virtual StatAt, so an override is retried as well.
  return b_.BlockingFileStatBySupplier(
      ctx, [&] { return StatAt(dir_fd, name, path); }, max_duration);
}

// Missing, unparsable or non-object text yields the defaults. Each field is taken only when its
// JSON type fits, and otherwise keeps its default. For example, {"enabled":true,"soft_limit":"10"}
// enables the cache but leaves soft_limit at its default, and a negative high_throughput_ttl_secs
// is ignored because it must be unsigned.
ReportedLocationCacheSettings ReportedLocationCacheFromSettings(const SorvelSettings& agent) {
  ReportedLocationCacheSettings out;
  const std::string& text = agent.reported_location_cache_v2.json;
  if (text.empty()) return out;
  // With exceptions off, bad text parses to a discarded value, which fails the is_object check
  // below.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  // Reads the value in the destination field's own type.
  auto integer = [&](const char* key, auto& into) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number_integer()) {
      into = it->template get<std::remove_reference_t<decltype(into)>>();
    }
  };
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) out.enabled = it->get<bool>();
  if (auto it = j.find("high_throughput_ttl_secs"); it != j.end() && it->is_number_unsigned()) {
    out.high_throughput_ttl_secs = it->get<uint64_t>();
  }
  integer("soft_limit", out.soft_limit);
  integer("inactive_ttl_secs", out.inactive_ttl_secs);
  integer("dirty_ttl_secs", out.dirty_ttl_secs);
  return out;
}

FileOpHandle::FileOpHandle(Context c, ScanDeps d, ScanSettings s, commands::TaskResponse t)
    : ctx(std::move(c)), tr(std::move(t)), settings(std::move(s)), deps(std::move(d)) {
  // These values are derived once, so the steps read them from the handle instead of recomputing
  // them for each file.
  force_disk_reporting = settings.force_disk_reporting;
  content_options = settings.ContentOptions(agent());
  exclusion = settings.EffectiveExclusion(agent());
  // trace_type is set only when the trace context is an object whose "type" is a string; otherwise
  // it stays empty.
  if (tr.trace.context.is_object()) {
    auto it = tr.trace.context.find("type");
    if (it != tr.trace.context.end() && it->is_string()) trace_type = it->get<std::string>();
  }
  // The cache needs both a locations store and the enabled setting. partitioned is fetched only
  // when both hold.
  location_cache_on =
      deps.locations != nullptr && ReportedLocationCacheFromSettings(agent()).enabled;
  if (location_cache_on) partitioned = deps.locations->Partitioned();
}

FileOpHandle::~FileOpHandle() {
  // The uploader records into the location cache: it goes first.
  uploader.reset();
}

void FileOpHandle::SubmitBatch() {
  // The uploader is created on the first submit. A truncate limit above 0 sets the batch size,
  // otherwise 250 is used, and a negative sleep setting is clamped to no pause.
  if (!uploader) {
    ScanUploadOptions o;
    o.publisher = deps.publisher;
    o.ns = StateNamespace();
    o.clock = deps.clock;
    o.scan_ctx = ctx;
    o.post_counter = deps.post_counter;
    o.quantity = TruncateLimit(*this);
    o.pace = std::chrono::milliseconds(std::max<int64_t>(agent().state_batch_sleep_msec, 0));
    // Location keys enter the cache only after their batch is published, so a failed batch leaves
    // its files unrecorded and they are reported again.
    o.on_published = [this](const std::vector<ReportedLocationKey>& keys) {
      RecordLocations(keys);
    };
    o.depth = kScanUploadQueueDepth;
    uploader = std::make_unique<ScanBatchUploader>(std::move(o));
  }
  // Moving the items out leaves the vector valid but unspecified, so clear() guarantees that new
  // items start an empty list.
  std::vector<commands::TaskResponseItem> items = std::move(tr.items);
  tr.items.clear();
  // Resets the flush age so it is measured from the next item added.
  tr.first_item_time.reset();
  ScanBatch b;
  // The header is copied after the items are moved out, so the items are not copied.
  b.response = tr;  // the header as it stands now, without items
  b.response.items = std::move(items);
  b.location_keys = std::move(pending_location_keys);
  pending_location_keys.clear();
  uploader->Submit(std::move(b));
}

Status FileOpHandle::DrainUploads() {
  // With nothing submitted yet there is nothing to wait for.
  if (!uploader) return Status::Ok();
  return uploader->Drain();
}

bool FileOpHandle::KeepsReportedLocations() const {
  // Locations are kept in two cases: high-throughput scans with a partitioned store, and full
  // syncs with a location cache.
  return location_cache_on && ((settings.high_throughput && partitioned != nullptr) ||
                               (settings.IsFullSync() && location_cache));
}

void FileOpHandle::AddReportedLocation(uint32_t uid, uint32_t key) {
  if (KeepsReportedLocations()) pending_location_keys.push_back({uid, key});
}

void FileOpHandle::RecordLocations(const std::vector<ReportedLocationKey>& keys) const {
  // High throughput wins when both cases hold. The partitioned store keeps only the key, and the
  // uid is dropped.
  if (settings.high_throughput && partitioned != nullptr) {
    for (const ReportedLocationKey& k : keys) partitioned->Add(k.key);
  } else if (settings.IsFullSync() && location_cache) {
    for (const ReportedLocationKey& k : keys) location_cache->Add(k.uid, k.key);
  }
}

int64_t FileOpHandle::DeltaReferenceMs() const {
  // An explicit delta_from overrides the last scan's start. A result of 0 means there is no
  // reference, and the ctime short circuit then does nothing.
  if (settings.delta_from > 0) return settings.delta_from;
  return deps.record != nullptr ? deps.record->LastScanStartMs() : 0;
}

void FileOpHandle::applyScanCollatorTags(std::set<std::string>& tags) const {
  // Only these two trace types become tags; other types add none.
  if (trace_type == "auditd" || trace_type == "fchange") tags.insert(trace_type);
  if (settings.sampled) tags.insert("sampled");
}

std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kThrottleScan:
      return "throttleScan";
    case FileOp::kRemoveSymlinks:
      return "removeSymlinks";
    case FileOp::kCountFiles:
      return "countFiles";
    case FileOp::kRemoveXattrOnly:
      return "removeXattrOnly";
    case FileOp::kDeltaUnknownLocation:
      return "deltaUnknownLocation";
    case FileOp::kDeltaXattrInvalidation:
      return "deltaXattrInvalidation";
    case FileOp::kDeltaCtimeShortCircuit:
      return "deltaCtimeShortCircuit";
    case FileOp::kFilterFiles:
      return "filterFiles";
    case FileOp::kDeltaXattrSha256ShortCircuit:
      return "deltaXattrSha256ShortCircuit";
    case FileOp::kAssertDirectiveTarget:
      return "assertDirectiveTarget";
    case FileOp::kMarkScanned:
      return "markScanned";
    case FileOp::kDecorateFlags:
      return "decorateFlags";
    case FileOp::kUploadToS3:
      return "uploadToS3";
  }
  // Reached only for values outside the enumeration.
  return "unknown";
}

FileOpChain BuildChain(const ScanSettings& s, const SorvelSettings& agent, bool has_directives,
                       bool reported_location_cache_on) {
  // The order of steps matters because each step can stop the chain. A full scan gives
  // throttleScan, removeSymlinks, countFiles, filterFiles, markScanned, decorateFlags, uploadToS3.
  // A delta scan with xattr reads and the cache on adds deltaUnknownLocation,
  // deltaXattrInvalidation and deltaCtimeShortCircuit before filterFiles, and
  // deltaXattrSha256ShortCircuit after it.
  FileOpChain c = {FileOp::kThrottleScan, FileOp::kRemoveSymlinks, FileOp::kCountFiles};
  if (s.remove_xattrs_only) c.push_back(FileOp::kRemoveXattrOnly);
  if (s.delta_only && reported_location_cache_on) c.push_back(FileOp::kDeltaUnknownLocation);
  if (s.delta_only && s.delta_read_xattr && !agent.xattr_disabled) {
    c.push_back(FileOp::kDeltaXattrInvalidation);
  }
  if (s.delta_only) c.push_back(FileOp::kDeltaCtimeShortCircuit);
  c.push_back(FileOp::kFilterFiles);
  if (s.delta_only) c.push_back(FileOp::kDeltaXattrSha256ShortCircuit);
  if (has_directives) c.push_back(FileOp::kAssertDirectiveTarget);
  c.push_back(FileOp::kMarkScanned);
  c.push_back(FileOp::kDecorateFlags);
  c.push_back(FileOp::kUploadToS3);
  return c;
}

bool isTargetExcluded(std::string_view path, mode_t type_bits, const RE2* pattern) {
  // Returns true to exclude. Only regular files and directories get past the type test.
  const mode_t t = type_bits & S_IFMT;
  if (t != S_IFREG && t != S_IFDIR) return true;  // links, devices, pipes, sockets, irregular
  // A partial match anywhere in the path excludes it, and so does any path containing "/virtfs".
  // For example, "/home/virtfs/a/" is excluded.
  if (pattern != nullptr && RE2::PartialMatch(path, *pattern)) return true;
  return path.find("/virtfs") != std::string_view::npos;
}

bool FileIngressFilterWithMax(const SorvelSettings& agent, const struct stat& st,
                              std::string_view base_name, int64_t max_size) {
  // Returns true to admit. The minimum size is always applied; the maximum applies only when it is
  // above 0.
  if (st.st_size < agent.min_file_size_bytes) return false;
  if (max_size > 0 && st.st_size > max_size) return false;
  // Any execute bit (user, group or other) admits the file whatever its extension.
  if ((st.st_mode & 0111) != 0) return true;
  const RE2* ext = agent.derived.extension.get();
  if (ext == nullptr) return true;
  // Without an extension pattern every file passes. With one, a 0644 file named "a.txt" is
  // rejected unless the pattern matches its base name.
  return RE2::PartialMatch(base_name, *ext);
}

namespace {

std::string_view BaseName(std::string_view path) {
  // For example, "/a/b.php" gives "b.php", and a path without a slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only transient errors whose retries are used up end the scan; other errors are reported for the
// file.
bool Abortable(const IOError& e) { return e.IsTransient() && e.IsExhausted(); }

Status Abort(const IOError& e) {
  // Keeps the I/O error's details under kTaskAborted and marks the error as transient and caused
  // by exhausted I/O retries.
  AgentError a = NewAgentError(kTaskAborted, e.ToAgentError().details);
  a.transient = true;
  a.exhausted_transient_io = true;
  return a;
}

}  // namespace

int64_t TruncateLimit(const FileOpHandle& h) {
  // A setting of 0 or below falls back to 250 items.
  return h.agent().truncate_limit > 0 ? h.agent().truncate_limit : 250;
}

void ReportIOFailure(FileOpHandle& h, const IOError& e, const file::AgentFile* current,
                     std::shared_ptr<const file::PriorAgentFileState> prior,
                     const commands::Directive* directive) {
  // The item is added as failed, carrying the error and its code. current may be null when no
  // record was read.
  commands::TaskItemContext ctx;
  ctx.WithError(e.Error());
  commands::AddTaskResponseItem(h.tr, false, directive, current, std::move(prior), e.ErrorCode(),
                                &ctx, h.clock());
}

void reportIngressFilterReject(FileOpHandle& h, const std::string& path, const struct stat& st) {
  file::AgentFile record = file::NewAgentFileFromStat(path, st);
  // When collating, the rejected file goes to the activity tagged kBadFile and is not added to the
  // task response.
  if (h.Collating()) {
    CollatableFileState item;
    item.current = std::move(record);
    if (h.directive) item.directive = *h.directive;
    item.error = std::string(kBadFile);
    h.applyScanCollatorTags(item.tags);
    h.deps.activity->SendFileState(h.ctx, std::move(item));
    return;
  }
  commands::TaskItemContext ctx;
  ctx.WithError(kBadFile);
  commands::AddTaskResponseItem(h.tr, false, h.directive, &record, nullptr, kBadFile, &ctx,
                                h.clock());
}

Status BlockingFileOpUpload(FileOpHandle& h) {
  // Submits any items not yet in a batch, then waits for every batch in flight.
  if (!h.tr.items.empty()) h.SubmitBatch();
  return h.DrainUploads();
}

Status DefaultFileOpUpload(FileOpHandle& h) { return BlockingFileOpUpload(h); }

void CheckFlushTaskResponse(FileOpHandle& h, int64_t limit) {
  // The age limit falls back to 300 seconds. ShouldFlush decides from the item count against
  // `limit` and from that age.
  const int64_t secs = h.agent().scan_flush_time_s > 0 ? h.agent().scan_flush_time_s : 300;
  if (!h.tr.ShouldFlush(limit, std::chrono::seconds(secs), h.clock())) return;
  // The uploader publishes it (and retries) while the walk goes on; a batch that still fails
  // after cancellation keeps its items for the next one and is counted there.
  h.SubmitBatch();
}

// ---- The steps -----------------------------------------------------------------------------

namespace {

// Each step sets `cont` and returns an error only when the scan must end.
using Step = Status (*)(ScanItem&, bool& cont);

Status HandleStateError(ScanItem& item, const IOError& e, bool& cont,
                        std::shared_ptr<const file::PriorAgentFileState> prior) {
  // Always stops the chain, and counts a read error every time.
  FileOpHandle& h = item.handle();
  cont = false;
  ++h.stats.file_read_errors;
  if (Abortable(e)) return Abort(e);
  // With discard_missing, a file that vanished is dropped without a report.
  if (e.IsNotExists() && h.settings.discard_missing) return Status::Ok();
  ReportIOFailure(h, e, nullptr, std::move(prior), nullptr);
  return Status::Ok();
}

bool KnownMalicious(FileOpHandle& h, const std::string& path, std::string_view sha) {
  // The cheap checks come first. An empty hash never counts as malicious, and the path is cleaned
  // before the eligibility test.
  return h.deps.quarantine != nullptr && h.deps.filters != nullptr && !sha.empty() &&
         h.deps.quarantine->IsPathEligibleForAutoQuarantine(CleanPath(path)) &&
         h.deps.filters->IsKnownMaliciousSha256(sha);
}

Status ThrottleScan(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  // The throttle is created on the first file, once per handle, and every file then waits on it.
  if (!h.throttle && h.deps.make_throttle) h.throttle = h.deps.make_throttle("");
  if (h.throttle) h.throttle->Wait(h.ctx);
  cont = true;
  return Status::Ok();
}

Status RemoveSymlinks(ScanItem& item, bool& cont) {
  // Only entries typed as symlinks are dropped here. Unknown types were resolved by the walk
  // before the chain runs.
  cont = item.dtype() != DT_LNK;
  if (!cont) ++item.handle().stats.file_type_dropped;
  return Status::Ok();
}

Status CountFiles(ScanItem& item, bool& cont) {
  // A count-only scan counts each file here and stops its chain.
  cont = !item.handle().settings.count_only;
  if (!cont) ++item.handle().stats.files;
  return Status::Ok();
}

Status RemoveXattrOnly(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  // Always stops the chain: this scan only removes the metadata attribute.
  cont = false;
  auto r = LRemoveXattr(item.path().c_str(), file::kXattrMetadata);
  if (r.ok()) {
    ++h.stats.state_cache_writes;
  } else if (IsXattrUnsupported(r.error())) {
    // A file system without xattr support ends the whole scan. A missing attribute is not counted
    // as a failure.
    return NewAgentError("xattr_unsupported", "xattr_unsupported");
  } else if (!IsXattrNotFound(r.error())) {
    h.deps.post_counter("delete_attr_failed");
  }
  return Status::Ok();
}

Status DeltaUnknownLocation(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  cont = true;
  // Files already forced to be reported, or scans without the cache, skip the check.
  if (item.must_report || !h.location_cache_on) return Status::Ok();
  if (h.settings.high_throughput && h.partitioned != nullptr) {
    // A key missing from the partitioned store forces the file past the short circuits so it is
    // reported.
    if (!h.partitioned->Contains(item.CachedLocationHash())) {
      item.disable_short_circuits = true;
      item.location_hash_miss = true;
    }
    return Status::Ok();
  }
  // During the initial seeding, the ctime and hash steps fill the cache, so no miss is forced
  // here.
  if (!h.location_cache || !h.settings.IsFullSync() || h.InitialSeeding()) return Status::Ok();
  auto d = item.DeltaStat();
  // The uid comes from a stat. A failed stat stops the file, and only an exhausted transient error
  // ends the scan.
  if (!d.ok()) {
    cont = false;
    return Abortable(d.error()) ? Abort(d.error()) : Status::Ok();
  }
  const uint32_t uid = d.value().uid;
  const uint32_t key = item.CachedLocationHash();
  if (!h.location_cache->Contains(uid, key)) {
    if (h.partitioned == nullptr || !h.partitioned->Contains(key)) {
      // Reported nowhere yet: forced through to markScanned, which reports it.
      item.disable_short_circuits = true;
      item.location_hash_miss = true;
    }
  } else if (h.settings.rebuild_location_cache) {
    // With a rebuild, keys already known are copied into the store being rebuilt.
    h.location_cache->Add(uid, key);  // carried over into the store being rebuilt
  }
  return Status::Ok();
}

Status DeltaXattrInvalidation(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  cont = true;
  // Needs a prior state from a file system with xattr support; otherwise the file goes on
  // unchanged.
  if (item.must_report) return Status::Ok();
  auto prior = item.PriorState();
  if (!prior || !prior->xattr_supported || !*prior->xattr_supported) return Status::Ok();
  // A recorded hash in the invalidation set forces a report, and its inode may also be cached for
  // later lookups.
  if (h.deps.filters != nullptr && !prior->hash.sha256.empty() &&
      h.deps.filters->IsDeltaInvalidation(prior->hash.sha256, prior->inode)) {
    if (h.agent().use_delta_invalidation_cache && prior->inode != 0) {
      h.deps.filters->AddDeltaInvalidationInode(prior->inode);
    }
    item.must_report = true;
    ++h.stats.delta_invalidation_hits;
  } else if (!prior->hash.sha256.empty()) {
    // With the reported-location cache a moved file is caught by its location key instead.
    if (!h.location_cache_on && !prior->LocationHashMatches(item.XattrLocationHash())) {
      ++h.stats.location_hash_misses;
      item.disable_short_circuits = true;
    }
  } else {
    ++h.stats.state_cache_misses;
    item.disable_short_circuits = true;
  }
  return Status::Ok();
}

Status DeltaCtimeShortCircuit(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  cont = true;
  // Skipped for files forced to be reported or barred from short circuits.
  if (item.must_report || item.disable_short_circuits) return Status::Ok();
  const int64_t ref = h.DeltaReferenceMs();
  if (ref <= 0) return Status::Ok();
  auto d = item.DeltaStat();
  if (!d.ok()) {
    cont = false;
    return Abortable(d.error()) ? Abort(d.error()) : Status::Ok();
  }
  // A ctime before the reference means the file is unchanged: it is counted as a no-op and its
  // chain stops. For example, with ref 1000, a ctime of 900 stops the chain. A ctime of 0 or of
  // 1000 or more goes on.
  if (d.value().ctime_ms > 0 && d.value().ctime_ms < ref) {
    ++h.stats.files;
    ++h.stats.file_delta_noop;
    cont = false;
    // The first full sync with the cache seeds it with what it does not report.
    if (h.location_cache_on && h.settings.IsFullSync() && h.InitialSeeding()) {
      h.location_cache->AddOnMiss(d.value().uid, item.CachedLocationHash());
    }
  }
  return Status::Ok();
}

Status FilterFiles(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  cont = true;
  // A file that must be reported skips the ingress filter but is still counted.
  if (item.must_report) {
    ++h.stats.files;
    return Status::Ok();
  }
  auto st = item.Stat();
  if (!st.ok()) {
    cont = false;
    // A failed stat stops the file; only an exhausted transient error ends the scan.
    return Abortable(st.error()) ? Abort(st.error()) : Status::Ok();
  }
  const int64_t max = h.settings.MaxFileSize(h.agent());
  if (!FileIngressFilterWithMax(h.agent(), st.value(), BaseName(item.path()), max)) {
    cont = false;
    ++h.stats.file_failed_filter;
    // Rejects are reported only when the settings ask for it for this size. A flush check follows
    // because a report adds an item.
    if (h.settings.ShouldReportIngressReject(h.agent(), st.value().st_size)) {
      reportIngressFilterReject(h, item.path(), st.value());
      CheckFlushTaskResponse(h, TruncateLimit(h));
    }
    return Status::Ok();
  }
  if (!S_ISREG(st.value().st_mode)) {
    // A pipe, socket or device admitted for its executable bit has no content to report.
    cont = false;
    ++h.stats.file_type_dropped;
    return Status::Ok();
  }
  ++h.stats.files;
  return Status::Ok();
}

Status DeltaXattrSha256ShortCircuitInner(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  cont = true;
  // Hashing reads the content, so this step runs after the cheaper filters.
  if (item.must_report || item.disable_short_circuits) return Status::Ok();
  auto hash = item.CurrentHash();
  if (!hash.ok()) return HandleStateError(item, hash.error(), cont, item.PriorState());
  const std::string_view sha = hash.value();
  // A known-malicious hash forces a report so that markScanned reaches quarantine instead of
  // dropping the file as known clean.
  if (KnownMalicious(h, item.path(), sha)) {
    item.must_report = true;
    return Status::Ok();
  }
  auto prior = item.PriorState();
  if (prior && prior->xattr_supported && *prior->xattr_supported) {
    if (!h.location_cache_on && prior->LocationHashMismatch(item.XattrLocationHash())) {
      item.disable_short_circuits = true;
      ++h.stats.location_hash_misses;
      return Status::Ok();
    }
    // The same hash as recorded means the content is unchanged, so the file is a no-op and its
    // chain stops.
    if (!prior->hash.sha256.empty() && prior->hash.sha256 == sha) {
      ++h.stats.files;
      ++h.stats.file_delta_noop;
      cont = false;
    } else if (h.location_cache_on && h.InitialSeeding() &&
               prior->LocationHashMatches(item.XattrLocationHash())) {
      // Seeded with the report that markScanned makes, or at once if the file is not reported.
      item.seed_location = true;
    }
  }
  return Status::Ok();
}

Status DeltaXattrSha256ShortCircuit(ScanItem& item, bool& cont) {
  // The flush check also runs when this step stops the chain, since a read error may have added an
  // item.
  Status s = DeltaXattrSha256ShortCircuitInner(item, cont);
  CheckFlushTaskResponse(item.handle(), TruncateLimit(item.handle()));
  return s;
}

Status AssertDirectiveTarget(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  cont = true;
  // Only directives naming a target hash are checked.
  if (h.directive == nullptr || h.directive->target.sha256.empty()) return Status::Ok();
  auto cur = item.CurrentState();
  // A read failure passes through here; markScanned reads the state again and reports the error.
  if (!cur.ok()) return Status::Ok();
  const file::AgentFile& rec = *cur.value();
  // Empty records pass. A differing hash is reported as a failed item and stops the chain before
  // markScanned.
  if (!rec.IsEmpty() && rec.hash.sha256 != h.directive->target.sha256) {
    commands::AddTaskResponseItem(h.tr, false, h.directive, &rec, nullptr, "non_matching_sha256",
                                  nullptr, h.clock());
    cont = false;
  }
  return Status::Ok();
}

// A location seeded by deltaXattrSha256ShortCircuit whose file is not reported after all.
void SeedUnreported(ScanItem& item, uint32_t uid) {
  FileOpHandle& h = item.handle();
  // Only items marked by deltaXattrSha256ShortCircuit are seeded, and only when a location cache
  // exists.
  if (item.seed_location && h.location_cache) {
    h.location_cache->AddOnMiss(uid, item.CachedLocationHash());
  }
}

// The content flags of the record about to be handed on; evaluated here, before the record
// leaves the scan task (decorateFlags comes after markScanned in the chain).
void EvaluateFlagsInto(ScanItem& item, file::AgentFile& rec) {
  FileOpHandle& h = item.handle();
  // Set even when there are no tests or the record is empty, so decorateFlags does not evaluate
  // the file again.
  item.flags_evaluated = true;
  const auto& tests = h.agent().derived.file_tests;
  if (tests.empty() || rec.IsEmpty()) return;
  std::optional<FileIdentity> admitted;
  // When the item holds a stat, its identity is passed to the evaluation.
  if (item.CachedStat()) admitted = IdentityOf(*item.CachedStat());
  // A failure is only logged; the record goes on without flags.
  auto flags = EvaluateFileFlags(item.path(), tests, admitted);
  if (flags.ok()) {
    rec.context.file_flags = std::move(flags).value();
  } else {
    LogDebug(
        "file flags not evaluated",
        {{"file", item.path()}, {"error", flags.error().code}, {"details", flags.error().details}});
  }
}

Status MarkScannedInner(ScanItem& item, bool& cont) {
  FileOpHandle& h = item.handle();
  // cont stays false until the end, so every early return stops the chain.
  cont = false;
  auto cur = item.CurrentState();
  if (!cur.ok()) return HandleStateError(item, cur.error(), cont, item.PriorState());
  file::AgentFile rec = *cur.value();
  if (item.location_hash_miss) {
    rec.context.location_hash_miss = true;
    ++h.stats.location_hash_misses;
  }
  // Files forced to be reported, and scans with force_reporting, are never dropped here.
  if (!item.must_report && !h.settings.force_reporting) {
    // A delta scan without the cache drops a record whose location mismatch was a no-op taken from
    // the cache without updating it.
    if (h.settings.delta_only && !h.location_cache_on && rec.context.location_hash_mismatch_noop &&
        rec.context.from_cache && !rec.context.updated_cache) {
      ++h.stats.location_hash_misses_dropped;
      SeedUnreported(item, rec.owner_id);
      return Status::Ok();
    }
    if (h.deps.filters != nullptr && !rec.hash.sha256.empty() &&
        h.deps.filters->IsKnownCleanSha256(rec.hash.sha256)) {
      ++h.stats.known_clean_dropped;
      SeedUnreported(item, rec.owner_id);
      return Status::Ok();
    }
  }
  std::shared_ptr<const file::PriorAgentFileState> prior = item.PriorState();
  // A prior state without a recorded hash is handed on as no prior at all.
  if (prior && prior->hash.sha256.empty()) prior = nullptr;

  // Quarantine needs the activity open. A failed stat or a failed quarantine falls through, and
  // the file is then reported as usual.
  if (KnownMalicious(h, item.path(), rec.hash.sha256) && h.ActivityOpen()) {
    auto st = item.Stat();
    if (st.ok()) {
      auto q = h.deps.quarantine->PerformAutoQuarantine(h.ctx, rec, st.value(), h.content_options);
      if (q && q->success) {
        if (h.trace_type == "auditd" || h.trace_type == "fchange") {
          q->context.WithTag(h.trace_type);
        }
        h.deps.activity->SendRemediationResult(h.ctx, "quarantine", std::move(*q));
        ++h.stats.quarantined;
        SeedUnreported(item, rec.owner_id);
        // A quarantined file is not reported as a state. Its location is seeded only if the sha
        // step marked it.
        return Status::Ok();
      }
    }
  }

  ++h.stats.delta_files;
  // decorate_flags was set at the start of the chain when decorateFlags is in it.
  if (item.decorate_flags) EvaluateFlagsInto(item, rec);
  const uint32_t owner = rec.owner_id;
  if (h.Collating()) {
    CollatableFileState c;
    c.current = std::move(rec);
    c.prior = std::move(prior);
    if (h.directive) c.directive = *h.directive;
    h.applyScanCollatorTags(c.tags);
    h.deps.activity->SendFileState(h.ctx, std::move(c));
    // The collator owns the report from here: the location counts as reported.
    if (h.KeepsReportedLocations()) h.RecordLocations({{owner, item.CachedLocationHash()}});
  } else {
    commands::AddTaskResponseItem(h.tr, true, h.directive, &rec, std::move(prior), "", nullptr,
                                  h.clock());
    // Recorded once the batch carrying this item is published.
    h.AddReportedLocation(owner, item.CachedLocationHash());
  }
  cont = true;
  return Status::Ok();
}

Status MarkScanned(ScanItem& item, bool& cont) {
  Status s = MarkScannedInner(item, cont);
  // Runs after every markScanned, so the response is flushed once it reaches the truncate limit or
  // its age limit.
  CheckFlushTaskResponse(item.handle(), TruncateLimit(item.handle()));
  return s;
}

Status DecorateFlags(ScanItem& item, bool& cont) {
  cont = true;
  // markScanned evaluated them on the record it handed on.
  if (item.flags_evaluated) return Status::Ok();
  FileOpHandle& h = item.handle();
  if (h.agent().derived.file_tests.empty()) return Status::Ok();
  auto cur = item.CurrentState();
  if (!cur.ok()) return Status::Ok();
  file::AgentFile rec = *cur.value();
  EvaluateFlagsInto(item, rec);
  item.SetFileFlags(std::move(rec.context.file_flags));
  return Status::Ok();
}

Status UploadToS3(ScanItem& item, bool& cont) {
  // Only checks whether the response is due to be flushed, and always continues.
  CheckFlushTaskResponse(item.handle(), TruncateLimit(item.handle()));
  cont = true;
  return Status::Ok();
}

Step StepFor(FileOp op) {
  switch (op) {
    case FileOp::kThrottleScan:
      return ThrottleScan;
    case FileOp::kRemoveSymlinks:
      return RemoveSymlinks;
    case FileOp::kCountFiles:
      return CountFiles;
    case FileOp::kRemoveXattrOnly:
      return RemoveXattrOnly;
    case FileOp::kDeltaUnknownLocation:
      return DeltaUnknownLocation;
    case FileOp::kDeltaXattrInvalidation:
      return DeltaXattrInvalidation;
    case FileOp::kDeltaCtimeShortCircuit:
      return DeltaCtimeShortCircuit;
    case FileOp::kFilterFiles:
      return FilterFiles;
    case FileOp::kDeltaXattrSha256ShortCircuit:
      return DeltaXattrSha256ShortCircuit;
    case FileOp::kAssertDirectiveTarget:
      return AssertDirectiveTarget;
    case FileOp::kMarkScanned:
      return MarkScanned;
    case FileOp::kDecorateFlags:
      return DecorateFlags;
    case FileOp::kUploadToS3:
      return UploadToS3;
  }
  // Reached only for values outside the enumeration.
  return UploadToS3;
}

}  // namespace

namespace {

// The largest size_t can never be a step index, so it marks a chain that did not suspend.
constexpr size_t kChainDone = static_cast<size_t>(-1);

// The first steps that need the file's content; the chain may stop before one of them and go on
// after the read (markScanned, always present, needs it in any case).
bool NeedsContent(FileOp op) {
  return op == FileOp::kDeltaXattrSha256ShortCircuit || op == FileOp::kAssertDirectiveTarget ||
         op == FileOp::kMarkScanned || op == FileOp::kDecorateFlags;
}

// Runs the chain from step `from`. With `suspend`, stops before the first step that needs the
// content while the content must still be read, and stores that step's index there (kChainDone
// otherwise).
Status RunChain(ScanItem& item, const FileOpChain& chain, size_t from, size_t* suspend) {
  // decorate_flags is computed only on the first run, so a resumed run keeps the value found at
  // the start.
  if (suspend != nullptr) *suspend = kChainDone;
  if (from == 0) {
    item.decorate_flags =
        std::find(chain.begin(), chain.end(), FileOp::kDecorateFlags) != chain.end();
  }
  for (size_t i = from; i < chain.size(); ++i) {
    // The content state is prepared only when suspension is possible and the step needs content.
    // For example, with read-ahead on, a full-scan chain suspends at markScanned, index 4.
    if (suspend != nullptr && NeedsContent(chain[i]) &&
        item.PrepareCurrentState() == ScanItem::Content::kNeedsRead) {
      *suspend = i;
      return Status::Ok();
    }
    bool cont = false;
    // An error ends the chain and is returned to the walk. A step clearing cont ends the chain
    // with success.
    RETURN_IF_ERROR(StepFor(chain[i])(item, cont));
    if (!cont) break;
  }
  return Status::Ok();
}

}  // namespace

Status processFile(ScanItem& item, const FileOpChain& chain) {
  return RunChain(item, chain, 0, nullptr);
}

// ---- The walk ------------------------------------------------------------------------------

namespace {

// Mirrors the kernel's linux_dirent64 record. d_reclen is the record's full length including
// padding, and d_name is NUL-terminated.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct Dent {
  std::string name;
  unsigned char type;
};

// Up to `max` entries of a directory, "." and ".." left out, read from `from` (a getdents64
// position: 0 for the start, else the `next` of the batch before). Reading stops at the batch
// size even inside the kernel's answer, so the memory held is the batch's whatever the
// directory holds; the next batch seeks back to where this one stopped. Seeking to the
// position also makes a directory reopened through ".." go on where it was left.
struct DentBatch {
  std::vector<Dent> entries;
  off_t next = 0;
  bool end = false;  // the directory has no entries after these
};

// Seeks to `from` on every call and stops at `max` even in the middle of a buffer. next is the
// d_off of the last record consumed, including skipped dots. For example, with max 2 and entries
// ".", "..", a, b, c: the first batch returns a and b with end false, and the second returns c
// and, after getdents64 returns 0, end true.
SysResult<DentBatch> ReadBatch(int fd, off_t from, size_t max) {
  DentBatch b;
  b.next = from;
  if (::lseek(fd, from, SEEK_SET) < 0) return LastSysError("lseek");
  // 8-byte alignment suits the 64-bit fields of the records.
  alignas(8) char buf[32768];
  while (b.entries.size() < max) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      // A call interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return LastSysError("getdents64");
    }
    if (n == 0) {
      b.end = true;
      break;
    }
    for (long off = 0; off < n && b.entries.size() < max;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      b.next = d->d_off;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      b.entries.push_back(Dent{d->d_name, d->d_type});
    }
  }
  return b;
}

struct DirFrame {
  // Shared with the scan items of the directory, whose reads may still be running after the
  // walk has left it.
  std::shared_ptr<UniqueFd> fd;
  dev_t dev = 0;
  ino_t ino = 0;
  // The trailing "/" lets child paths be formed by appending a name.
  std::string path;  // ends with "/"
  int64_t depth = 0;
  // The batch being walked; `resume` is where the next one starts.
  std::vector<Dent> entries;
  size_t next = 0;
  off_t resume = 0;
  bool end = false;          // no batch left to read
  bool read_failed = false;  // reading stopped on an error: not reported as completed
  // Subdirectories held back until the directory's own entries are exhausted, then entered in
  // order.
  std::vector<std::string> queued;
  size_t next_queued = 0;
  bool from_queue = false;
  MonoTime start;
  // Counts at entry; progress adds the differences made inside this directory.
  int64_t total_files0 = 0;
  int64_t total_dirs0 = 0;
};

class Walk {
 public:
  Walk(FileOpHandle& h, const InScanBase& in_base, const FileOpChain& chain,
       const ResponseSink& progress)
      : h_(h),
        in_base_(in_base),
        chain_(chain),
        progress_(progress),
        ahead_(h.deps.content_readers, kReadAheadWindow, h.ctx),
        resume_([this](ScanItem& item, size_t at) { return RunChain(item, chain_, at, nullptr); }) {
  }

  Status Run(const std::string& root, int64_t depth) {
    // A walk error takes precedence over an error from finishing the outstanding reads.
    Status walked = Walked(root, depth);
    // Files already read are reported even when the walk ends early: their attributes were
    // rewritten, so a later delta scan would not report them again.
    Status rest = ahead_.Complete(/*all=*/true, resume_);
    return walked.ok() ? rest : walked;
  }

 private:
  // Reads in flight per scan: enough to keep the readers busy across small directories.
  static constexpr size_t kReadAheadWindow = 64;

  Status Walked(const std::string& root, int64_t depth) {
    // The frame on top always holds its fd, because Leave reopens a parent's fd before popping the
    // child.
    RETURN_IF_ERROR(Enter(AT_FDCWD, root, root, depth, false));
    while (!stack_.empty()) {
      DirFrame& top = stack_.back();
      // Order of work: the entries of the current batch, then end-of-batch statistics, then the
      // next batch, then queued subdirectories, then leaving.
      if (top.next < top.entries.size()) {
        RETURN_IF_ERROR(Cancelled(top.path));
        RETURN_IF_ERROR(Entry(top));
        continue;
      }
      if (!top.entries.empty()) {
        EndOfBatch();
        top.entries = {};
        top.next = 0;
      }
      if (!top.end) {
        ReadNextBatch(top);
        continue;
      }
      if (top.next_queued < top.queued.size()) {
        RETURN_IF_ERROR(Cancelled(top.path));
        // The name is copied out, because Enter may push onto stack_ and invalidate `top`.
        const std::string name = top.queued[top.next_queued++];
        RETURN_IF_ERROR(Enter(top.fd->get(), name, top.path + name + "/", top.depth + 1, true));
        continue;
      }
      RETURN_IF_ERROR(Leave());
    }
    return Status::Ok();
  }

  int64_t BatchSize() const {
    // Precedence: the scan's own size, then the throttle's target, then the agent setting, then
    // the default. A value of 0 at any level defers to the next.
    if (h_.settings.directory_batch_size > 0) return h_.settings.directory_batch_size;
    if (h_.throttle && h_.throttle->TargetDirectoryBatchSize() > 0) {
      return h_.throttle->TargetDirectoryBatchSize();
    }
    if (h_.agent().directory_batch_size > 0) return h_.agent().directory_batch_size;
    return kDefaultDirectoryBatchSize;
  }

  Status Cancelled(const std::string& dir) {
    // Checked before each entry and each queued subdirectory.
    if (!h_.ctx.Done()) return Status::Ok();
    // The files already read are reported with the rest.
    RETURN_IF_ERROR(ahead_.Complete(/*all=*/true, resume_));
    // Handed over; the uploader makes its last attempt and the command waits for it.
    if (!h_.tr.items.empty()) h_.SubmitBatch();
    LogInfo("shutdown signal received - aborting scan", {{"dir", dir}});
    return NewAgentError(kTaskAborted, kSyncStoppedByAgent);
  }

  void UpdateRuntime() {
    const int64_t now = h_.clock().WallNowMs();
    // The two parts are truncated to whole seconds separately. For example, 2500 ms now and 1500
    // ms earlier give 2 + 1 = 3.
    h_.stats.runtime_s = (now - h_.stats.this_start_ms) / 1000 + h_.stats.earlier_runtime_ms / 1000;
  }

  // Steps 2 to 7 of entering a directory; pushes a frame when it is to be walked.
  Status Enter(int parent_fd, const std::string& open_name, const std::string& path, int64_t depth,
               bool from_queue) {
    ScanStatistics& s = h_.stats;
    const int64_t rd = h_.settings.reporting_depth;
    // Every filtered or failed return goes through Done, so a queued directory always leaves the
    // pending count.
    if (isTargetExcluded(path, S_IFDIR, h_.exclusion.get())) {
      ++s.dir_failed_filter;
      return Done(from_queue);
    }
    // The scan-base exclusions apply only at the reporting depth.
    if (rd > 0 && rd == depth && h_.settings.scan_base_excluded_dirs.contains(path)) {
      ++s.dir_scan_base_exclusion;
      return Done(from_queue);
    }
    if (in_base_ && !in_base_(path)) {
      ++s.dir_outside_scanbase;
      return Done(from_queue);
    }
    DirFrame f;
    f.start = h_.clock().MonotonicNow();
    f.total_files0 = s.total_files;
    f.total_dirs0 = s.total_directories;
    ++s.directories;
    ++s.total_directories;
    if (rd > 0 && depth < rd) ++s.directories_found_below_reporting_depth;

    // O_NOFOLLOW keeps a symlink from being entered as a directory.
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (h_.agent().use_scan_directory_options) {
      const FileOptions& o = h_.content_options.file_options;
      if (o.no_atime_enabled) flags |= O_NOATIME;
      if (o.no_ctty_enabled) flags |= O_NOCTTY;
      if (o.non_block_enabled) flags |= O_NONBLOCK;
    }
    UniqueFd fd(::openat(parent_fd, open_name.c_str(), flags));
    if (!fd.valid()) {
      const int err = errno;
      ++s.dir_read_errors;
      // A directory that vanished (ENOENT) is counted but not logged.
      if (err != ENOENT) {
        LogWarning("os.Open returned an error",
                   {{"error", MakeSysError(err, "open", path).Message()}, {"dir", path}});
      }
      return Done(from_queue);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      ++s.dir_read_errors;
      return Done(from_queue);
    }
    // The device and inode are kept so a reopen through ".." can verify it is the same directory.
    UpdateRuntime();
    f.fd = std::make_shared<UniqueFd>(std::move(fd));
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.path = path;
    f.depth = depth;
    f.from_queue = from_queue;
    // Past the limit, the parent's fd is released. Items still sharing it keep it open until they
    // finish.
    if (held_ >= kMaxHeldScanDirFds && !stack_.empty()) {
      stack_.back().fd.reset();  // reopened through ".." on the way back
      --held_;
    }
    stack_.push_back(std::move(f));
    ++held_;
    return Status::Ok();
  }

  // The next batch of the directory on top; a read error ends its reading (counted, logged),
  // and the subdirectories already queued are still walked.
  void ReadNextBatch(DirFrame& top) {
    // An empty batch also ends the directory, which covers a previous batch that stopped exactly
    // at the last entry.
    const size_t max = static_cast<size_t>(BatchSize());
    auto b = ReadBatch(top.fd->get(), top.resume, max);
    if (!b.ok()) {
      ++h_.stats.dir_read_errors;
      if (b.error().err != ENOENT) {
        LogWarning("(*File).ReadDir returned an error",
                   {{"dir", top.path}, {"error", b.error().Message()}});
      }
      top.end = true;
      // read_failed keeps progress from reporting a partly read directory as completed.
      top.read_failed = true;
      return;
    }
    DentBatch& batch = b.value();
    top.resume = batch.next;
    top.end = batch.end || batch.entries.empty();
    top.entries = std::move(batch.entries);
    top.next = 0;
    h_.largest_directory_batch =
        std::max<int64_t>(h_.largest_directory_batch, static_cast<int64_t>(top.entries.size()));
  }

  // A queued subdirectory that was not walked still leaves the queue.
  Status Done(bool from_queue) {
    if (from_queue) --h_.stats.directories_pending;
    return Status::Ok();
  }

  Status Entry(DirFrame& top) {
    ScanStatistics& s = h_.stats;
    const int64_t rd = h_.settings.reporting_depth;
    Dent& d = top.entries[top.next++];
    // Unknown types are resolved with a non-following stat. If that stat fails, the entry stays
    // unknown and is treated as a file.
    if (d.type == DT_UNKNOWN) {
      if (auto st = FstatAt(top.fd->get(), d.name.c_str(), AT_SYMLINK_NOFOLLOW); st.ok()) {
        d.type = IFTODT(st.value().st_mode);
      }
    }
    if (d.type == DT_DIR) {
      // Shallow scans skip subdirectories entirely.
      if (!h_.settings.shallow) {
        const std::string child = top.path + d.name + "/";
        const int64_t maxq = h_.agent().scan_breadth_first_max_queue;
        if (rd > 0 && rd == top.depth + 1 && h_.settings.scan_base_excluded_dirs.contains(child)) {
          ++s.dir_scan_base_exclusion;
        } else if (h_.agent().scan_depth_first || (maxq > 0 && s.directories_pending >= maxq)) {
          // The name and depth are copied because `d` lives in top.entries, which Enter may move.
          const std::string name = d.name;
          const int64_t depth = top.depth + 1;
          return Enter(top.fd->get(), name, child, depth, false);  // `top` may move
        } else {
          top.queued.push_back(d.name);
          ++s.directories_pending;
        }
      }
    } else {
      ++s.total_files;
      if (rd > 0 && top.depth < rd) ++s.files_found_below_reporting_depth;
      // Each item shares the directory's fd, so its content can be read after the walk moves on.
      auto item = std::make_unique<ScanItem>(h_, top.fd, d.name, top.path + d.name, d.type);
      size_t suspended = kChainDone;
      // With read-ahead, the chain may suspend before a content step, and the item is then
      // submitted to resume from there.
      RETURN_IF_ERROR(RunChain(*item, chain_, 0, ahead_.enabled() ? &suspended : nullptr));
      if (suspended != kChainDone) ahead_.Submit(std::move(item), suspended);
      // all=false gives the read-ahead a chance to finish earlier items without waiting for all of
      // them.
      RETURN_IF_ERROR(ahead_.Complete(/*all=*/false, resume_));
    }
    return Status::Ok();
  }

  void EndOfBatch() {
    ++h_.directory_batches;
    // With update_scan_stats, live statistics are published after every batch.
    if (h_.settings.update_scan_stats && h_.deps.record != nullptr) {
      if (h_.location_cache) h_.stats.UpdateCacheStats(*h_.location_cache);
      h_.deps.record->SetLive(std::make_shared<const ScanStatistics>(
          h_.stats.Checkpoint(false, h_.settings.count_users, h_.clock().WallNowMs())));
    }
  }

  Status Leave() {
    DirFrame& top = stack_.back();
    // Progress runs before the frame is popped, while its counts and path are still at hand.
    RETURN_IF_ERROR(Progress(top));
    const bool from_queue = top.from_queue;
    if (stack_.size() >= 2) {
      DirFrame& parent = stack_[stack_.size() - 2];
      if (!parent.fd) {
        // Back to the parent through "..": it must still be the directory we left.
        UniqueFd up(::openat(top.fd->get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev ||
            st.st_ino != parent.ino) {
          ++h_.stats.dir_read_errors;
          LogWarning("directory moved during the scan", {{"dir", parent.path}});
          stack_.clear();
          return NewAgentError("directory_moved", parent.path);
        }
        parent.fd = std::make_shared<UniqueFd>(std::move(up));
        ++held_;
      }
    }
    stack_.pop_back();
    --held_;
    // A queued directory leaves the pending count only when it is popped.
    if (from_queue) --h_.stats.directories_pending;
    return Status::Ok();
  }

  Status Progress(const DirFrame& f) {
    ScanStatistics& s = h_.stats;
    const int64_t rd = h_.settings.reporting_depth;
    // Only directories at the reporting depth that were read without error publish progress.
    if (rd <= 0 || rd != f.depth || f.read_failed) return Status::Ok();
    // The directory's counts include every file read so far.
    RETURN_IF_ERROR(ahead_.Complete(/*all=*/true, resume_));
    const auto elapsed = h_.clock().MonotonicNow() - f.start;
    // Directories walked in less than the minimum duration publish nothing; their counts are
    // folded into the below-reporting-depth totals instead.
    if (elapsed < std::chrono::seconds(h_.settings.reporting_min_duration_sec)) {
      s.files_found_below_reporting_depth += s.total_files - f.total_files0;
      s.directories_found_below_reporting_depth += s.total_directories - f.total_dirs0;
      return Status::Ok();
    }
    ++s.incremental_progress_published;
    // The smallest limit, so the items gathered so far go out before the progress response.
    CheckFlushTaskResponse(h_, 1);
    // The progress response follows the batches it covers; a failure after cancellation was
    // counted by the uploader and leaves the scan incomplete at its end.
    h_.DrainUploads().IgnoreError();
    if (!progress_) return Status::Ok();
    // The progress response copies the task header fields and is marked incomplete.
    commands::TaskResponse p;
    p.timestamp = h_.clock().WallNowMs();
    p.task = h_.tr.task;
    p.raw_trace = h_.tr.raw_trace;
    p.command = h_.tr.command;
    p.trace = h_.tr.trace;
    p.send_to_cloud = h_.tr.send_to_cloud;
    p.upload_namespace = h_.tr.upload_namespace;
    p.complete = false;
    // Progress carries the throttle's state as the final statistics do.
    if (h_.throttle) s.throttling = h_.throttle->StateJson();
    JsonWriter w;
    w.Value(s.Checkpoint(false, h_.settings.count_users, h_.clock().WallNowMs()));
    p.current_scan_statistics = w.Take();
    p.completed_directory = f.path;
    progress_(std::move(p));
    return Status::Ok();
  }

  FileOpHandle& h_;
  const InScanBase& in_base_;
  const FileOpChain& chain_;
  const ResponseSink& progress_;
  ReadAhead ahead_;
  const ReadAhead::Resume resume_;
  std::vector<DirFrame> stack_;
  int held_ = 0;
};

}  // namespace

Status ScanDirectory(FileOpHandle& h, const InScanBase& in_base, const std::string& dir,
                     const FileOpChain& chain, const ResponseSink& progress, int64_t depth) {
  std::string root = dir;
  // A trailing "/" is added so child paths join correctly. An empty dir becomes "/".
  if (root.empty() || root.back() != '/') root += '/';
  Walk walk(h, in_base, chain, progress);
  return walk.Run(root, depth);
}

Status ScanBase(FileOpHandle& h, const SorvelConfig& base, const std::string& dir,
                const FileOpChain& chain, const ResponseSink& progress, int64_t depth) {
  // A directory is admitted only when DirInScanBase finds a base for it. The lambda holds `base`
  // by reference, which is valid for the duration of this call.
  InScanBase in_base = [&base](const std::string& d) { return DirInScanBase(base, d) != nullptr; };
  return ScanDirectory(h, in_base, dir, chain, progress, depth);
}

}  // namespace sv::scan
