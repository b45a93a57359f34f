#include "os/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace sv {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// A name no other writer in this or another process picks: ".<name>.tmp.<pid>.<n>". It is hidden
// (leading dot), so readers that skip dot files, such as the command-queue poller, never see a
// half-written file.
std::string TemporaryName(const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  return "." + name + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

SysResult<bool> WriteAll(FileSystem& fs, int fd, std::string_view content,
                         const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    auto n = fs.Write(fd, content.data() + done, content.size() - done);
    if (!n.ok()) {
      SysError e = n.error();
      e.path = path;
      return e;
    }
    if (n.value() == 0) return MakeSysError(EIO, "write", path);
    done += n.value();
  }
  return true;
}

}  // namespace

std::pair<std::string, std::string> SplitDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  return {dir, std::string(path.substr(slash + 1))};
}

SysResult<std::string> ReadWholeFile(FileSystem& fs, const std::string& path, size_t max_bytes) {
  return ReadWholeFileAt(fs, AT_FDCWD, path, max_bytes);
}

SysResult<std::string> ReadWholeFileAt(FileSystem& fs, int dirfd, const std::string& path,
                                       size_t max_bytes) {
  auto fd = fs.OpenAt(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd.ok()) return fd.error();
  auto st = fs.Fstat(fd.value().get());
  if (!st.ok()) return st.error();
  if (!S_ISREG(st.value().st_mode)) {
    SysError e = MakeSysError(EINVAL, "open", path);
    e.text = "not a regular file";
    return e;
  }
  std::string out;
  // /proc and sysfs files report size 0: grow as the reads come back.
  const auto hinted = static_cast<size_t>(st.value().st_size > 0 ? st.value().st_size : 0);
  out.reserve(std::min(hinted, max_bytes) + 1);
  for (;;) {
    // Read one byte past the cap so that a file of exactly `max_bytes` is accepted.
    const size_t room = max_bytes + 1 - out.size();
    const size_t want = std::min(room, kReadChunk);
    const size_t old = out.size();
    out.resize(old + want);
    auto n = fs.Read(fd.value().get(), out.data() + old, want);
    if (!n.ok()) {
      SysError e = n.error();
      e.path = path;
      return e;
    }
    out.resize(old + n.value());
    if (n.value() == 0) break;
    if (out.size() > max_bytes) return MakeSysError(EFBIG, "read", path);
  }
  return out;
}

SysResult<bool> ReplaceFileAtomically(FileSystem& fs, const std::string& path,
                                      std::string_view content, mode_t mode) {
  const auto [dir, name] = SplitDirectory(path);
  auto dfd = fs.OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
  if (!dfd.ok()) return dfd.error();
  const int d = dfd.value().get();
  const std::string tmp = TemporaryName(name);
  auto fd = fs.OpenAt(d, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, mode);
  if (!fd.ok()) return fd.error();

  SysResult<bool> written = fs.Fchmod(fd.value().get(), mode);
  if (written.ok()) written = WriteAll(fs, fd.value().get(), content, path);
  // The data must be on disk before the rename makes it the file: otherwise a power cut can
  // leave a renamed but empty file.
  if (written.ok()) written = fs.Fsync(fd.value().get());
  fd.value().reset();
  if (written.ok()) written = fs.RenameAt(d, tmp, d, name);
  if (!written.ok()) {
    (void)fs.UnlinkAt(d, tmp, 0);
    return written.error();
  }
  // Makes the rename itself durable.
  return fs.Fsync(d);
}

SysResult<bool> MakeDirectoryPath(FileSystem& fs, const std::string& path, mode_t mode) {
  auto st = fs.FstatAt(AT_FDCWD, path, 0);
  if (st.ok()) {
    if (S_ISDIR(st.value().st_mode)) return true;
    return MakeSysError(ENOTDIR, "mkdir", path);
  }
  if (st.error().err != ENOENT) return st.error();
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    auto made = fs.MkdirAt(AT_FDCWD, prefix, mode);
    if (!made.ok() && made.error().err != EEXIST) return made.error();
  }
  auto final_st = fs.FstatAt(AT_FDCWD, path, 0);
  if (!final_st.ok()) return final_st.error();
  if (!S_ISDIR(final_st.value().st_mode)) return MakeSysError(ENOTDIR, "mkdir", path);
  return true;
}

}  // namespace sv
