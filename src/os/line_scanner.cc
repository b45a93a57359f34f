#include "os/line_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "os/unique_fd.h"

namespace sv {

SysResult<LineScanResult> ScanFileLines(const std::string& path, size_t buffer_size,
                                        const std::function<bool(std::string_view)>& on_line) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return LastSysError("open", path);
  if (buffer_size == 0) buffer_size = 1;
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  LineScanResult result;
  size_t filled = 0;  // bytes in buf[0, filled) not yet handed over
  for (;;) {
    if (filled == buffer_size) {
      result.failed = true;
      result.error = MakeSysError(0, "read", path);
      result.error.text = "line longer than " + std::to_string(buffer_size) + " bytes";
      return result;
    }
    ssize_t n = read(fd.get(), buf.get() + filled, buffer_size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.failed = true;
      result.error = LastSysError("read", path);
      return result;
    }
    if (n == 0) break;
    size_t end = filled + static_cast<size_t>(n);
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.get() + start, '\n', end - start);
      if (nl == nullptr) break;
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
      ++result.lines;
      if (!on_line(std::string_view(buf.get() + start, pos - start))) {
        result.stopped = true;
        return result;
      }
      start = pos + 1;
    }
    filled = end - start;
    if (start > 0 && filled > 0) std::memmove(buf.get(), buf.get() + start, filled);
  }
  if (filled > 0) {
    ++result.lines;
    if (!on_line(std::string_view(buf.get(), filled))) result.stopped = true;
  }
  return result;
}

}  // namespace sv
