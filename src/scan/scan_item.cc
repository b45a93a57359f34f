#include "scan/scan_item.h"

#include <fcntl.h>
#include <murmurhash.h>

#include "file/delta_stat.h"
#include "scan/scanner.h"

namespace sv::scan {

ScanItem::ScanItem(FileOpHandle& handle, int parent_fd, std::string name, std::string path,
                   unsigned char dtype)
    : handle_(handle),
      parent_fd_(parent_fd),
      name_(std::move(name)),
      path_(std::move(path)),
      dtype_(dtype) {
  // A named target (AT_FDCWD with its full path) is read by path.
  if (parent_fd_ != AT_FDCWD) at_ = FileAt{parent_fd_, name_.c_str()};
}

ScanItem::ScanItem(FileOpHandle& handle, std::shared_ptr<const UniqueFd> dir, std::string name,
                   std::string path, unsigned char dtype)
    : ScanItem(handle, dir->get(), std::move(name), std::move(path), dtype) {
  dir_ = std::move(dir);
}

void ScanItem::RecordUid(uint32_t uid) {
  if (handle_.settings.count_users) handle_.stats.RecordUid(uid);
}

std::optional<IOError> ScanItem::FetchStat() {
  ScanStatistics& s = handle_.stats;
  auto r = handle_.deps.files->BlockingStatAt(handle_.ctx, parent_fd_, name_.c_str(), path_,
                                              handle_.StatBudget());
  s.stat_calls += r.retries + 1;
  s.stat_call_retries += r.retries;
  if (!r.value.ok()) return r.value.error();
  stat_ = r.value.value();
  RecordUid(stat_->st_uid);
  return std::nullopt;
}

IOResult<struct stat> ScanItem::Stat() {
  if (stat_) return *stat_;
  if (auto e = FetchStat()) {
    ++handle_.stats.file_read_errors;
    return *e;
  }
  return *stat_;
}

IOResult<ScanItem::Delta> ScanItem::DeltaStat() {
  if (delta_) return *delta_;
  if (stat_) {
    delta_ = Delta{file::TimespecMs(stat_->st_ctim), stat_->st_uid};
    return *delta_;
  }
  if (!handle_.agent().use_statx) {
    // The directory-anchored lstat answers as cheaply and never follows a link.
    auto st = Stat();
    if (!st.ok()) return st.error();
    delta_ = Delta{file::TimespecMs(st.value().st_ctim), st.value().st_uid};
    return *delta_;
  }
  auto r = sv::DeltaStat(*handle_.deps.fs, path_, /*use_statx=*/true, /*want_uid=*/true);
  if (!r.ok()) {
    ++handle_.stats.file_read_errors;
    return NewIOErrorWithFallback(r.error(), kFileReadError);
  }
  const DeltaStatResult& d = r.value();
  if (d.full_stat) {
    ++handle_.stats.stat_calls;
    const auto& fs = *d.full_stat;
    // A size that is a whole number of pages may still be growing; keep only other sizes.
    if (fs.st_size > 0 && fs.st_size % 4096 != 0 && !S_ISLNK(fs.st_mode)) stat_ = fs;
  } else {
    ++handle_.stats.statx_calls;
  }
  delta_ = Delta{d.ctime_ms, static_cast<uint32_t>(d.uid)};
  RecordUid(delta_->uid);
  return *delta_;
}

std::shared_ptr<file::PriorAgentFileState> ScanItem::PriorState() {
  if (handle_.agent().xattr_disabled) return nullptr;
  if (prior_fetched_) return prior_;
  prior_fetched_ = true;
  ++handle_.stats.state_fetched;
  // The record's check needs the file's change time: the stat is taken now (directory-anchored,
  // and kept for the later steps) rather than by path inside the attribute read. A failure is
  // counted by the step that needs the stat itself.
  if (!stat_) (void)FetchStat();
  auto prior = std::make_shared<file::PriorAgentFileState>();
  prior->path = path_;
  handle_.deps.files->GetMetaData(*prior, stat_ ? &*stat_ : nullptr, At()).IgnoreError();
  prior->status = "none";
  prior_ = std::move(prior);
  return prior_;
}

void ScanItem::SetCurrentStateFromPrior() {
  ++handle_.stats.state_cache_hits;
  // Only the hash for now: most such files are dropped as unchanged on it, and the rest of the
  // record is built when a step asks for the record itself.
  current_.hash = prior_->hash;
  record_from_prior_ = true;
}

void ScanItem::CompleteRecordFromPrior() {
  if (!record_from_prior_) return;
  record_from_prior_ = false;
  const file::PriorAgentFileState& prior = *prior_;
  current_ = file::NewAgentFileFromStat(path_, *stat_);
  current_.xattr_supported =
      std::make_shared<bool>(prior.xattr_supported && *prior.xattr_supported);
  current_.status = prior.status;
  current_.hash = prior.hash;
  current_.magic_byte_mismatch = prior.magic_byte_mismatch;
  current_.context.leading_bytes = prior.leading_bytes;
  current_.context.from_cache = true;
}

IOResult<const file::AgentFile*> ScanItem::CurrentState() {
  if (PrepareCurrentState() == Content::kNeedsRead) FinishCurrentState(ReadContent());
  if (current_error_) return *current_error_;
  CompleteRecordFromPrior();
  return &current_;
}

IOResult<std::string_view> ScanItem::CurrentHash() {
  if (PrepareCurrentState() == Content::kNeedsRead) FinishCurrentState(ReadContent());
  if (current_error_) return *current_error_;
  return std::string_view(current_.hash.sha256);
}

ScanItem::Content ScanItem::PrepareCurrentState() {
  if (current_error_ || current_fetched_) return Content::kReady;
  auto st = Stat();
  if (!st.ok()) {
    current_error_ = st.error();
    return Content::kReady;
  }
  auto prior = PriorState();
  const file::FileContentOptions& opts = handle_.content_options;
  if (!handle_.force_disk_reporting && !opts.force_disk_reporting && prior &&
      handle_.deps.files->PassesIntegrityCheck(prior.get(), st.value(), opts.use_delta_cache)) {
    SetCurrentStateFromPrior();
    current_fetched_ = true;
    return Content::kReady;
  }
  return Content::kNeedsRead;
}

IOResult<file::AgentFile> ScanItem::ReadContent() const {
  // Only what PrepareCurrentState left for it: the stat, the prior record, the options.
  return handle_.deps.files->ReadCurrentState(handle_.ctx, path_, *stat_, prior_,
                                              handle_.content_options, At());
}

void ScanItem::FinishCurrentState(IOResult<file::AgentFile> read) {
  if (!read.ok()) {
    current_error_ = read.error();
    return;
  }
  current_ = std::move(read).value();
  if (current_.context.updated_cache) ++handle_.stats.state_cache_writes;
  current_fetched_ = true;
}

void ScanItem::SetFileFlags(std::map<std::string, bool> flags) {
  if (!current_fetched_) return;
  CompleteRecordFromPrior();
  current_.context.file_flags = std::move(flags);
}

const file::LocationHashValue& ScanItem::XattrLocationHash() {
  if (!location_) {
    location_.emplace(
        file::LocationHashValue::ForPath(path_, handle_.deps.files->VolatileComponents()));
  }
  return *location_;
}

uint32_t ScanItem::CachedLocationHash() {
  if (!cached_location_hash_) {
    uint32_t h = 0;
    lmmh_x86_32(path_.data(), static_cast<unsigned>(path_.size()), 0, &h);
    cached_location_hash_ = h;
  }
  return *cached_location_hash_;
}

}  // namespace sv::scan
