#include "os/text_file_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/unique_fd.h"

namespace sv::os {
namespace {

constexpr size_t kBlock = 512;

SysResult<UniqueFd> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LastSysError("open", path);
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return LastSysError("fstat", path);
  if (!S_ISREG(st.st_mode)) {
    SysError e = MakeSysError(EINVAL, "open", path);
    e.text = "not a regular file";
    return e;
  }
  return owned;
}

ssize_t PreadFull(int fd, char* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

SysResult<TextLines> ReadLastLines(const std::string& path, size_t n, size_t max_bytes) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd.value().get(), &st) != 0) return LastSysError("fstat", path);
  TextLines out;
  if (n == 0) return out;
  off_t pos = st.st_size;
  size_t read_total = 0;
  // `carry` holds the bytes before the earliest line end seen so far: the end of a line whose
  // start lies in an earlier block (or, at the end of the file, a last line without a line end).
  std::string carry;
  std::vector<std::string> reversed;
  bool first = true;  // no line end seen yet: an empty segment there is a trailing line end
  char buf[kBlock];
  while (pos > 0 && reversed.size() < n) {
    if (read_total >= max_bytes) {
      out.truncated = true;
      break;
    }
    size_t len = std::min<size_t>({kBlock, static_cast<size_t>(pos), max_bytes - read_total});
    pos -= static_cast<off_t>(len);
    ssize_t got = PreadFull(fd.value().get(), buf, len, pos);
    if (got < 0) return LastSysError("read", path);
    if (static_cast<size_t>(got) != len) {
      // The file shrank while being read (rotated or rewritten): what was collected stands.
      out.truncated = true;
      break;
    }
    read_total += len;
    std::string block(buf, len);
    block += carry;
    size_t end = block.size();
    while (end > 0 && reversed.size() < n) {
      size_t nl = block.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      std::string segment = block.substr(nl + 1, end - nl - 1);
      if (!(first && segment.empty())) reversed.push_back(std::move(segment));
      first = false;
      end = nl;
    }
    carry = block.substr(0, end);
  }
  if (reversed.size() < n && pos == 0 && !out.truncated && !carry.empty()) {
    reversed.push_back(std::move(carry));
  }
  out.lines.assign(reversed.rbegin(), reversed.rend());
  return out;
}

SysResult<TextLines> ReadTextLines(const std::string& path, size_t max_bytes) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  TextLines out;
  std::string data;
  char buf[16384];
  for (;;) {
    if (data.size() >= max_bytes) {
      // One byte more tells a file of exactly the cap from a longer one.
      char probe;
      ssize_t r = ::read(fd.value().get(), &probe, 1);
      if (r > 0) out.truncated = true;
      break;
    }
    size_t want = std::min(sizeof(buf), max_bytes - data.size());
    ssize_t r = ::read(fd.value().get(), buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return LastSysError("read", path);
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) {
      if (!out.truncated) out.lines.push_back(data.substr(start));
      break;
    }
    if (nl > start) out.lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace sv::os
