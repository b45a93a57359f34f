/*
 * Builds a file's current state from its stat and from a signed metadata record kept in an
 * extended attribute, and refreshes that record when needed. CurrentFileState stats the file,
 * either plainly or with retries. CurrentFileStateFromStat then reads the record into a prior
 * state, and CurrentFileStateFromStatAndPrior decides between two paths. If PassesIntegrityCheck
 * trusts the prior state, its hash and leading bytes are reused. Otherwise the content is read and
 * hashed, and SetMetaData writes a new record when IsMetadataNewOrStale or a location mismatch
 * asks for one. Each call loads one settings snapshot and keeps using it, so a concurrent
 * SetSettings does not affect a call already running.
 */
#include "file/file_state.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "file/safe_file.h"
#include "os/fs.h"
#include "os/xattr.h"

namespace sv::file {
namespace {

constexpr int64_t kDefaultRetryDelayMs = 10;
constexpr int64_t kDefaultRetryBudgetMs = 7'200'000;
constexpr int64_t kDefaultCtimeBufferMs = 50;

// The sleep between attempts, and how many failed attempts may be retried before giving up.
struct RetryPlan {
  int64_t delay_ms;
  int64_t max_retries;
};

// Example: with max_duration zero and both settings unset, the budget is 7,200,000 ms; divided by
// a 10 ms delay, that gives 720,000 error retries. A one-second max_duration with the same delay
// gives 100. The delay is always positive, so the division is defined.
RetryPlan PlanRetries(const FileStateSettings& s, Duration max_duration) {
  RetryPlan p;
  p.delay_ms =
      s.blocking_io_retry_delay_ms > 0 ? s.blocking_io_retry_delay_ms : kDefaultRetryDelayMs;
  // duration_cast truncates, so a sub-millisecond or negative max_duration falls back to the
  // settings budget below.
  int64_t budget = std::chrono::duration_cast<std::chrono::milliseconds>(max_duration).count();
  if (budget <= 0)
    budget = s.blocking_io_max_retry_ms > 0 ? s.blocking_io_max_retry_ms : kDefaultRetryBudgetMs;
  p.max_retries = budget / p.delay_ms;
  return p;
}

// The page size is queried once per process. A size of zero is never aligned. With 4096-byte
// pages, 8192 counts as aligned and 8193 does not.
bool PageAligned(int64_t n) {
  static const long page = sysconf(_SC_PAGESIZE);
  return n > 0 && page > 0 && n % page == 0;
}

// Accepts both letter cases and answers -1 for any other character, which the caller treats as a
// decode failure.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void FileContentOptions::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("block_io", block_io);
  // The duration is written as a raw count in its own tick unit, not converted to milliseconds.
  w.Member("block_io_max_duration", static_cast<int64_t>(block_io_max_duration.count()));
  w.Member("force_disk_reporting", force_disk_reporting);
  w.Member("use_delta_cache", use_delta_cache);
  w.Member("file_options", file_options);
  w.EndObject();
}

// A null settings pointer is replaced by a default snapshot, so Settings() has values from the
// start.
FileStateBuilder::FileStateBuilder(const Clock& clock, const XattrMacKeyRegistry& keys,
                                   std::shared_ptr<const FileStateSettings> settings)
    : clock_(clock),
      keys_(keys),
      settings_(settings ? std::move(settings) : std::make_shared<const FileStateSettings>()) {}

std::span<const VolatilePathComponent> FileStateBuilder::Components(
    const FileStateSettings& s) const {
  if (s.volatile_path_components) return *s.volatile_path_components;
  return DefaultVolatilePathComponents();
}

Status FileStateBuilder::GetMetaData(PriorAgentFileState& prior, const struct stat* st,
                                     const FileAt* at) const {
  *prior.xattr_supported = true;
  // One byte beyond the largest record tells an oversized value from a fitting one.
  uint8_t buf[kMaxXattrMetadataLen + 1];
  ssize_t n;
  // The directory-relative read sets errno from its error, so both branches share the error
  // handling below.
  if (at != nullptr) {
    auto r = LGetXattrAt(at->dir_fd, at->name, prior.path.c_str(), kXattrMetadata,
                         std::span<char>(reinterpret_cast<char*>(buf), sizeof(buf)));
    n = r.ok() ? static_cast<ssize_t>(r.value()) : -1;
    if (!r.ok()) errno = r.error().err;
  } else {
    n = ::getxattr(prior.path.c_str(), kXattrMetadata, buf, sizeof(buf));
  }
  // A missing attribute or a missing file means there is no record: prior stays empty but is still
  // marked supported. ERANGE means the value did not fit the buffer. Any other error marks the
  // file system as not supporting attributes.
  if (n < 0) {
    const int err = errno;
    if (err == ENODATA || err == ENOENT) return Status::Ok();
    if (err == ERANGE) return MakeAgentError("invalid_binary_length", "invalid binary length");
    *prior.xattr_supported = false;
    return MakeAgentError("file_attr_get_error",
                          MakeSysError(err, "xattr.Get", prior.path).Message());
  }
  // An empty attribute is treated like a missing one.
  if (n == 0) return Status::Ok();
  // The ctime comes from the caller's stat when one is given, otherwise from lstat. If lstat
  // fails, the decoder gets no ctime.
  std::optional<int64_t> file_ctime;
  if (st != nullptr) {
    file_ctime = TimespecMs(st->st_ctim);
  } else if (struct stat own; ::lstat(prior.path.c_str(), &own) == 0) {
    file_ctime = TimespecMs(own.st_ctim);
  }
  // The record is checked against the registry's keys. A decode failure returns before prior is
  // filled, leaving it as an empty record.
  auto m =
      DecodeXattrMetadata(std::span<const uint8_t>(buf, static_cast<size_t>(n)), keys_, file_ctime);
  if (!m.ok()) return m.error();
  prior.FillFrom(m.value());
  return Status::Ok();
}

Status FileStateBuilder::WriteAttribute(const std::string& path, const struct stat& st,
                                        std::span<const uint8_t> value, int read_fd) const {
  // Through a descriptor of the very inode that was stated: a path swapped for a link or
  // another file since then gets no record. The descriptor the content was read through is
  // one (opened no-follow and checked against `st`); otherwise the file is opened again.
  UniqueFd opened;
  // The descriptor opened here is owned by `opened`, so it is closed on every return.
  if (read_fd < 0) {
    auto fd = openRegularFileNoFollow(path, IdentityOf(st));
    if (!fd.ok()) return fd.error();
    opened = std::move(fd).value();
    read_fd = opened.get();
  }
  auto r = FSetXattr(read_fd, kXattrMetadata,
                     std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  if (!r.ok()) return MakeAgentError("file_attr_set_error", r.error().Message());
  return Status::Ok();
}

Status FileStateBuilder::SetMetaData(const std::string& path, const LocationHashValue& loc,
                                     const struct stat& st, const FileContent& content) const {
  // The record encodes the current wall time as its processing time. It also holds the location
  // hashes, digest, ctime, size, inode, mismatch flag and leading bytes.
  uint8_t buf[kMaxXattrMetadataLen];
  ASSIGN_OR_RETURN(
      size_t n,
      EncodeXattrMetadataForNow(
          buf, keys_, clock_.WallNowMs(), loc.Hash32(), loc.Hash64(), content.hash.sha256,
          TimespecMs(st.st_ctim), st.st_size, st.st_ino, !content.is_appropriate_file_ext,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.leading_bytes.data()),
                                   content.leading_bytes.size())));
  // The content's own descriptor is reused when the read kept one, which avoids a second open.
  return WriteAttribute(path, st, std::span<const uint8_t>(buf, n),
                        content.fd != nullptr ? content.fd->get() : -1);
}

Status FileStateBuilder::SetMetaDataFromRecord(const AgentFile& f, const struct stat& st) const {
  auto settings = Settings();
  LocationHashValue loc = LocationHashValue::ForPath(f.path, Components(*settings));
  std::array<uint8_t, 32> digest{};
  const std::string& hex = f.hash.sha256;
  // A SHA-256 digest is 32 bytes, written as 64 hex characters.
  if (hex.size() != 64) {
    return MakeAgentError("invalid_sha256_hash_length", "invalid SHA256Hash length");
  }
  // Each pair of characters makes one byte. For example, "a3" gives 10 << 4 | 3 = 163.
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return MakeAgentError("hex_decode_error", "invalid hex in hash");
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  uint8_t buf[kMaxXattrMetadataLen];
  ASSIGN_OR_RETURN(
      size_t n,
      EncodeXattrMetadataForNow(
          buf, keys_, clock_.WallNowMs(), loc.Hash32(), loc.Hash64(), digest, f.ctime, st.st_size,
          st.st_ino, f.magic_byte_mismatch,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.context.leading_bytes.data()),
                                   f.context.leading_bytes.size())));
  // No read descriptor is passed, so WriteAttribute reopens the path and checks it against `st`.
  return WriteAttribute(f.path, st, std::span<const uint8_t>(buf, n));
}

bool FileStateBuilder::PassesIntegrityCheck(const PriorAgentFileState* prior, const struct stat& st,
                                            bool use_delta_cache) const {
  // Records that lack an inode or a processing time are never trusted.
  if (prior == nullptr || prior->inode == 0 || prior->processing_time == 0) return false;
  // Records of version 2 or older also need a ctime to be trusted.
  if (prior->version <= 2 && prior->ctime == 0) return false;
  if (st.st_size != prior->size) return false;
  // A changed inode is tolerated only for paths marked volatile.
  if (st.st_ino != prior->inode && !prior->IsVolatileXattrPath()) return false;
  auto s = Settings();
  const int64_t now = clock_.WallNowMs();
  // With the delta cache on, a record is trusted outright for a while after it was written. For
  // example, with a 60-second setting and a processing time of 1,000,000 ms, it is trusted until a
  // wall time of 1,060,000 ms.
  if (use_delta_cache && s->enhanced_xattr_delta_cache_sec > 0 &&
      now <= prior->processing_time + s->enhanced_xattr_delta_cache_sec * 1000) {
    return true;
  }
  // Writing the attribute updates the file's ctime. A ctime close to the processing time therefore
  // means the last change was that write. With a 50 ms buffer and a processing time of 1,000,000,
  // the ctime must lie strictly between 999,900 and 1,000,100.
  const int64_t buffer = s->enhanced_xattr_ctime_buffer_ms > 0 ? s->enhanced_xattr_ctime_buffer_ms
                                                               : kDefaultCtimeBufferMs;
  const int64_t ctime = TimespecMs(st.st_ctim);
  return ctime > prior->processing_time - 2 * buffer && ctime < prior->processing_time + 2 * buffer;
}

// A record is stale when it is older than the maximum refresh age, or when it was written before
// the latest scan started.
bool FileStateBuilder::IsProcessingTimeStale(const PriorAgentFileState& prior) const {
  if (prior.processing_time == 0) return true;
  auto s = Settings();
  if (s->enhanced_xattr_max_refresh_sec > 0 &&
      clock_.WallNowMs() > prior.processing_time + s->enhanced_xattr_max_refresh_sec * 1000) {
    return true;
  }
  return s->last_scan_start_ms > prior.processing_time;
}

bool FileStateBuilder::IsMetadataNewOrStale(const PriorAgentFileState* prior,
                                            const std::string& new_hash,
                                            bool integrity_passed) const {
  // Without a prior record, or without attribute support, nothing is ever written.
  if (prior == nullptr || !*prior->xattr_supported) return false;
  // A missing or changed hash always needs a new record.
  if (prior->hash.sha256.empty() || prior->hash.sha256 != new_hash) return true;
  if (prior->processing_time != 0 && (integrity_passed || !IsProcessingTimeStale(*prior))) {
    return false;
  }
  return true;
}

// Retries for page-aligned sizes use a separate allowance and do not draw on the error budget.
// `retries` counts both kinds.
Retried<IOResult<struct stat>> FileStateBuilder::BlockingFileStatBySupplier(
    const Context& ctx, const StatSupplier& supply, Duration max_duration) const {
  auto s = Settings();
  const RetryPlan plan = PlanRetries(*s, max_duration);
  int aligned_left = s->blocksized_aligned_io_retries;
  int retries = 0;
  int64_t error_retries = 0;
  for (;;) {
    SysResult<struct stat> r = supply();
    if (r.ok()) {
      // A size that is an exact multiple of the page size may be a file still being written, so
      // the stat is taken again.
      if (aligned_left > 0 && PageAligned(r.value().st_size) && !ctx.Done()) {
        --aligned_left;
        PostCounter("file_stat_io_retries");
        PostCounter("file_stat_io_retries_blocksize");
        ++retries;
        // The sleep uses the context's stop token, so cancelling the context cuts the wait short.
        clock_.SleepFor(std::chrono::milliseconds(plan.delay_ms), ctx.StopToken());
        continue;
      }
      return {r.value(), retries};
    }
    IOError e = NewIOErrorWithFallback(r.error(), kFileReadError);
    if (!e.IsTransient() || ctx.Done()) return {e, retries};
    // With max_retries of 100, the 101st failed attempt returns an error marked as exhausted.
    if (error_retries >= plan.max_retries) {
      PostCounter("io_exhausted");
      e.SetIsExhausted(true);
      return {e, retries};
    }
    ++error_retries;
    ++retries;
    PostCounter("file_stat_io_retries");
    PostCounter("io_retry_" + e.ErrorCode());
    clock_.SleepFor(std::chrono::milliseconds(plan.delay_ms), ctx.StopToken());
  }
}

IOResult<Retried<struct stat>> FileStateBuilder::BlockingFileStat(const Context& ctx,
                                                                  const std::string& path,
                                                                  Duration max_duration) const {
  // The flags are zero, so the stat follows symbolic links.
  Retried<IOResult<struct stat>> r = BlockingFileStatBySupplier(
      ctx, [&path]() -> SysResult<struct stat> { return FstatAt(AT_FDCWD, path.c_str(), 0); },
      max_duration);
  // When the stat fails, the retry count is dropped and only the error is returned.
  if (!r.value.ok()) return r.value.error();
  return Retried<struct stat>{r.value.value(), r.retries};
}

IOResult<Retried<FileContent>> FileStateBuilder::BlockingFileContent(
    const Context& ctx, const std::string& path, const struct stat& st, Duration max_duration,
    const FileOptions& opts, const FileAt* at) const {
  auto s = Settings();
  const RetryPlan plan = PlanRetries(*s, max_duration);
  int aligned_left = s->blocksized_aligned_io_retries;
  int retries = 0;
  int64_t error_retries = 0;
  for (;;) {
    // The file is opened against the stated identity, so a file swapped in since the stat fails to
    // open.
    auto r = GetFileContent(path, opts, IdentityOf(st), at);
    if (r.ok()) {
      const int64_t got = r.value().size;
      // A read is retried only when its size is page-aligned and also differs from the stated
      // size. For example, with an st_size of 10000, a read of 8192 is retried, while a read of
      // exactly 10000 is accepted.
      if (aligned_left > 0 && got != st.st_size && PageAligned(got) && !ctx.Done()) {
        --aligned_left;
        PostCounter("file_content_io_retries");
        PostCounter("file_content_io_retries_blocksize");
        ++retries;
        clock_.SleepFor(std::chrono::milliseconds(plan.delay_ms), ctx.StopToken());
        continue;
      }
      return Retried<FileContent>{std::move(r).value(), retries};
    }
    IOError e = r.error();
    // On failure the retry count is not reported; only the error is returned.
    if (!e.IsTransient() || ctx.Done()) return e;
    if (error_retries >= plan.max_retries) {
      PostCounter("io_exhausted");
      e.SetIsExhausted(true);
      return e;
    }
    ++error_retries;
    ++retries;
    PostCounter("file_content_io_retries");
    PostCounter("io_retry_" + e.ErrorCode());
    clock_.SleepFor(std::chrono::milliseconds(plan.delay_ms), ctx.StopToken());
  }
}

IOResult<CurrentState> FileStateBuilder::CurrentFileState(const Context& ctx,
                                                          const std::string& path,
                                                          const FileContentOptions& opts) const {
  struct stat st;
  // The blocking path retries transient stat errors. The plain path makes one attempt, and both
  // follow links.
  if (opts.block_io) {
    auto r = BlockingFileStat(ctx, path, opts.block_io_max_duration);
    if (!r.ok()) return r.error();
    st = r.value().value;
  } else if (::stat(path.c_str(), &st) != 0) {
    return NewIOErrorWithFallback(LastSysError("stat", path), kFileReadError);
  }
  return CurrentFileStateFromStat(ctx, path, st, opts);
}

IOResult<CurrentState> FileStateBuilder::CurrentFileStateFromStat(
    const Context& ctx, const std::string& path, const struct stat& st,
    const FileContentOptions& opts) const {
  std::shared_ptr<PriorAgentFileState> prior;
  // With attributes disabled, no prior state exists, and every file is read and hashed.
  if (!Settings()->xattr_disabled) {
    prior = std::make_shared<PriorAgentFileState>();
    prior->path = path;
    // A record that cannot be read or trusted is no record: the file is hashed again.
    GetMetaData(*prior, &st).IgnoreError();
    // The status is reset to "none" whatever the read found.
    prior->status = "none";
  }
  auto cur = CurrentFileStateFromStatAndPrior(ctx, path, st, prior, opts);
  if (!cur.ok()) return cur.error();
  return CurrentState{std::move(cur).value(), std::move(prior)};
}

IOResult<AgentFile> FileStateBuilder::CurrentFileStateFromStatAndPrior(
    const Context& ctx, const std::string& path, const struct stat& st,
    std::shared_ptr<PriorAgentFileState> prior, const FileContentOptions& opts,
    const FileAt* at) const {
  auto s = Settings();
  AgentFile f;
  f.path = path;
  f.encoded_path = Base64Encode(path);
  // The attribute-support flag is shared with the prior state rather than copied.
  if (prior) {
    f.xattr_supported = prior->xattr_supported;
    f.status = prior->status;
  }
  EnrichFromStat(f, st);
  // Anything other than a regular file returns with its stat fields only and is never read.
  if (f.type != "file") return f;

  LocationHashValue loc = LocationHashValue::ForPath(path, Components(*s));
  const bool integrity = prior && PassesIntegrityCheck(prior.get(), st, opts.use_delta_cache);
  // A file with several hard links shares one record across all its paths. A location mismatch on
  // such a file is only noted, never rewritten.
  const bool single_link = st.st_nlink == 1;

  // The content is read when reporting is forced or when the record is not trusted.
  if (opts.force_disk_reporting || !integrity) {
    FileContent content;
    if (opts.block_io) {
      auto r =
          BlockingFileContent(ctx, path, st, opts.block_io_max_duration, opts.file_options, at);
      if (!r.ok()) return r.error();
      content = std::move(r.value().value);
    } else {
      auto r = GetFileContent(path, opts.file_options, IdentityOf(st), at);
      if (!r.ok()) return r.error();
      content = std::move(r).value();
    }
    f.size = content.size;
    f.hash.sha256 = content.hash.Sha256Hex();
    f.magic_byte_mismatch = !content.is_appropriate_file_ext;
    f.context.leading_bytes = content.leading_bytes;
    // Records are written only when attributes are enabled and supported and the path is not
    // volatile.
    if (!s->xattr_disabled && prior && *prior->xattr_supported && !prior->IsVolatileXattrPath()) {
      if (!prior->hash.sha256.empty() && prior->hash.sha256 != f.hash.sha256) f.status = "none";
      bool write = IsMetadataNewOrStale(prior.get(), f.hash.sha256, integrity);
      // A record that would otherwise be kept is rewritten when its location hash no longer
      // matches, but only for a file with a single link.
      if (!write && !s->reported_location_cache_enabled && prior->LocationHashMismatch(loc)) {
        f.context.location_hash_mismatch = true;
        if (!single_link) {
          f.context.location_hash_mismatch_noop = true;
        } else {
          write = true;
        }
      }
      if (write) {
        // A failed write is counted but does not fail the call, because the hash just computed is
        // still reported.
        if (SetMetaData(path, loc, st, content).ok()) {
          f.context.updated_cache = true;
        } else {
          PostCounter("write_attr_failed");
        }
      }
    }
    return f;
  }

  // Trusted: the recorded hash still describes the file.
  f.hash.sha256 = prior->hash.sha256;
  f.magic_byte_mismatch = prior->magic_byte_mismatch;
  f.context.leading_bytes = prior->leading_bytes;
  f.context.from_cache = true;
  // On the trusted path, the only possible write is a location refresh, built from the recorded
  // values without reading the content.
  if (!s->reported_location_cache_enabled && prior->LocationHashMismatch(loc)) {
    f.context.location_hash_mismatch = true;
    if (prior->IsVolatileXattrPath() || !single_link) {
      f.context.location_hash_mismatch_noop = true;
    } else if (SetMetaDataFromRecord(f, st).ok()) {
      f.context.updated_cache = true;
    } else {
      PostCounter("write_attr_failed");
    }
  }
  return f;
}

}  // namespace sv::file
