#include "file/file_content.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/hex.h"
#include "file/magic_types.h"
#include "file/upload_check.h"

namespace sv {
namespace {

constexpr size_t kAlign = 4096;
// Larger than a page: at 4 KiB per read the system calls cost more than the hashing.
constexpr int kDefaultBuffer = 65536;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The digest and the read buffer are set up once per thread, not once per file: a hosting tree
// is mostly files of a few KiB, where the set-up would cost as much as the hashing.
struct ThreadReader {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::unique_ptr<char, FreeDeleter> buf;
  size_t buf_size = 0;
  ~ThreadReader() { EVP_MD_CTX_free(ctx); }

  char* Buffer(size_t size) {
    if (size != buf_size) {
      buf.reset(static_cast<char*>(std::aligned_alloc(kAlign, size)));
      buf_size = buf ? size : 0;
    }
    return buf.get();
  }
};

ThreadReader& Reader() {
  static thread_local ThreadReader reader;
  return reader;
}

// Fetched once: the implicit fetch behind EVP_sha256() searches the providers on every init.
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Opens with the flags the file system accepts; `flags` ends as the flags of the open that
// succeeded.
SysResult<UniqueFd> OpenWithFallbacks(int dir_fd, const char* path, int& flags) {
  for (;;) {
    auto r = OpenAt(dir_fd, path, flags);
    if (r.ok()) return r;
    const int err = r.error().err;
    if (err == EINVAL && (flags & O_DIRECT)) {
      flags &= ~O_DIRECT;  // the file system does not support direct IO
      continue;
    }
    if (err == EPERM && (flags & O_NOATIME)) {
      flags &= ~O_NOATIME;  // not the owner and no CAP_FOWNER
      continue;
    }
    return r;
  }
}

}  // namespace

std::string FileHash::Sha256Hex() const { return HexLower(sha256); }

IOResult<OpenedFile> OpenFile(std::string_view path, const FileOptions& opts,
                              std::optional<FileIdentity> admitted, const FileAt* at) {
  int flags = O_RDONLY | O_NONBLOCK;
  if (!opts.follow_symlinks) flags |= O_NOFOLLOW;
  if (opts.no_ctty_enabled) flags |= O_NOCTTY;
  if (opts.no_atime_enabled) flags |= O_NOATIME;
  if (opts.direct_io_enabled) flags |= O_DIRECT;
  OpenedFile f;
  const std::string p = at != nullptr ? std::string() : std::string(path);
  auto r = at != nullptr ? OpenWithFallbacks(at->dir_fd, at->name, flags)
                         : OpenWithFallbacks(AT_FDCWD, p.c_str(), flags);
  f.direct = (flags & O_DIRECT) != 0;
  if (!r.ok()) {
    if (r.error().err == ENXIO)
      return MakeIOError(kFileNotRegular, "refusing to operate on a non-regular file");
    return NewIOErrorWithFallback(r.error(), kFileReadError);
  }
  f.fd = std::move(r).value();
  auto st = Fstat(f.fd.get());
  if (!st.ok()) return NewIOErrorWithFallback(st.error(), kFileReadError);
  f.st = st.value();
  if (!S_ISREG(f.st.st_mode)) {
    return MakeIOError(kFileNotRegular, "refusing to operate on a non-regular file");
  }
  if (admitted.has_value() && admitted->ino != 0 && IdentityOf(f.st) != *admitted) {
    return MakeIOError(kFileRaceDetected,
                       "path no longer refers to the inode verified at task start");
  }
  // Blocking reads again, in one call: the status flags are known from the open.
  if (!opts.non_block_enabled && ::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return NewIOErrorWithFallback(LastSysError("fcntl", path), kFileReadError);
  }
  return f;
}

IOResult<UniqueFd> OpenDirectory(std::string_view path, const FileOptions& opts) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  if (opts.no_ctty_enabled) flags |= O_NOCTTY;
  if (opts.no_atime_enabled) flags |= O_NOATIME;
  if (opts.non_block_enabled) flags |= O_NONBLOCK;
  const std::string p(path);
  auto r = OpenWithFallbacks(AT_FDCWD, p.c_str(), flags);
  if (!r.ok()) {
    SysError e = r.error();
    // Linux answers ENOTDIR, not ELOOP, for a link opened with O_DIRECTORY | O_NOFOLLOW.
    if (e.err == ENOTDIR) {
      auto st = FstatAt(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW);
      if (st.ok() && S_ISLNK(st.value().st_mode)) e.err = ELOOP;
    }
    return NewIOErrorWithFallback(e, kFileReadError);
  }
  return std::move(r).value();
}

IOResult<FileContent> GetFileContent(std::string_view path, const FileOptions& opts,
                                     std::optional<FileIdentity> admitted, const FileAt* at) {
  auto opened = OpenFile(path, opts, admitted, at);
  if (!opened.ok()) return opened.error();
  OpenedFile& f = opened.value();
  const int fd = f.fd.get();
  const int64_t limit = opts.max_size_bytes;
  // Refused before a byte is read: an oversized file costs nothing.
  if (static_cast<int64_t>(f.st.st_size) > limit) {
    if (auto bad = isValidUpload(path, &f.st, limit)) return *bad;
  }
  bool direct = f.direct;
  bool dont_need = false;
  if (!direct) {
    if (opts.fadv_sequential_enabled) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    dont_need = opts.fadv_dont_need_enabled;
  }
  auto advise = [&] {
    if (dont_need) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  };

  size_t buf_size = opts.buffer_size_bytes > 0 ? static_cast<size_t>(opts.buffer_size_bytes)
                                               : static_cast<size_t>(kDefaultBuffer);
  buf_size = (buf_size + kAlign - 1) / kAlign * kAlign;  // direct IO wants whole blocks
  ThreadReader& reader = Reader();
  char* const buf = reader.Buffer(buf_size);
  if (buf == nullptr) return MakeIOError(kFileReadError, "cannot allocate read buffer");
  EVP_MD_CTX* const digest = reader.ctx;
  if (digest == nullptr || Sha256() == nullptr ||
      EVP_DigestInit_ex2(digest, Sha256(), nullptr) != 1) {
    return MakeIOError(kFileReadError, "sha256 unavailable");
  }
  const int64_t opened_size = f.st.st_size;
  LimitedWriter leading(kLeadingBytes);
  LimitedWriter header(kMagicHeaderBytes);
  // limit + 1 so that a file that grew past the limit shows it in its size.
  uint64_t remaining = limit < 0 ? 1 : static_cast<uint64_t>(limit) + 1;
  while (remaining > 0) {
    // Direct reads must be whole aligned blocks; the surplus is cut off below.
    size_t want = buf_size;
    if (!direct && remaining < want) want = static_cast<size_t>(remaining);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && direct) {
        // Some file systems accept the O_DIRECT open but refuse the read.
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0) {
          direct = false;
          continue;
        }
      }
      SysError e = LastSysError("read", path);
      advise();
      return NewIOErrorWithFallback(e, kFileReadError);
    }
    if (n == 0) break;
    size_t take = static_cast<size_t>(n);
    if (take > remaining) take = static_cast<size_t>(remaining);
    std::string_view chunk(buf, take);
    EVP_DigestUpdate(digest, chunk.data(), chunk.size());
    leading.Write(chunk);
    if (header.TotalSize() < static_cast<int64_t>(kMagicHeaderBytes)) header.Write(chunk);
    remaining -= take;
    // A short read that reaches the size seen at open is the end of the file: the read that
    // would answer 0 is saved (most hosted files fit one buffer).
    if (static_cast<size_t>(n) < want && leading.TotalSize() == opened_size) break;
  }
  FileContent out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest, out.hash.sha256.data(), &len);
  out.leading_bytes = leading.LeadingBytes();
  out.is_appropriate_file_ext = IsAppropriateFileExt(path, header.LeadingBytes());
  out.size = leading.TotalSize();
  advise();
  if (admitted.has_value() && admitted->ino != 0) {
    out.fd = std::make_shared<const UniqueFd>(std::move(f.fd));
  }
  return out;
}

IOResult<FileContent> VisitFileContent(std::string_view path, const struct stat* st,
                                       const FileOptions& opts) {
  struct stat seen {};
  if (st == nullptr) {
    const std::string p(path);
    auto r = FstatAt(AT_FDCWD, p.c_str(), 0);
    if (!r.ok()) return NewIOErrorWithFallback(r.error(), kFileReadError);
    seen = r.value();
    st = &seen;
  }
  if (auto bad = isValidUpload(path, st, opts.max_size_bytes)) return *bad;
  return GetFileContent(path, opts, IdentityOf(*st));
}

}  // namespace sv
