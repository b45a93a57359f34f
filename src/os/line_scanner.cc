/*
 * Reads a file through one fixed buffer and finds newlines in place, passing each line as a view
 * into that buffer, so a view holds only during its callback. The unfinished tail is moved to the
 * front before the next read. A line that fills the whole buffer without a newline either ends the
 * scan or is discarded up to its newline.
 */
#include "os/line_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "os/unique_fd.h"

namespace sv {

SysResult<LineScanResult> ScanFileLines(const std::string& path, const LineScanOptions& options,
                                        const std::function<bool(std::string_view)>& on_line) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return LastSysError("open", path);
  // A zero size becomes one byte, so each read asks for at least one byte and a zero read means
  // end of file.
  const size_t buffer_size = options.buffer_size == 0 ? 1 : options.buffer_size;
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  LineScanResult result;
  size_t filled = 0;        // bytes in buf[0, filled) not yet handed over
  bool discarding = false;  // inside an overlong line being skipped
  size_t headers_left = options.header_lines;
  // Ends one line: the header or an overlong line is only counted. False to stop.
  auto finish = [&](std::string_view line, bool overlong) {
    // Header lines are counted first, so an overlong header uses up a header slot and is not
    // counted as skipped.
    if (headers_left > 0) {
      --headers_left;
      return true;
    }
    if (overlong) {
      ++result.skipped;
      return true;
    }
    ++result.lines;
    return on_line(line);
  };
  for (;;) {
    // The buffer is full with no newline: with a buffer of 8, "12345678" gets here but "1234567\n"
    // does not.
    if (filled == buffer_size) {
      if (!options.skip_overlong) {
        result.failed = true;
        result.error = MakeSysError(0, "read", path);
        result.error.text = "line longer than " + std::to_string(buffer_size) + " bytes";
        return result;
      }
      // The kept bytes are dropped, and the next newline found ends the overlong line.
      discarding = true;
      filled = 0;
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
      const bool overlong = discarding;
      discarding = false;
      if (!finish(std::string_view(buf.get() + start, pos - start), overlong)) {
        result.stopped = true;
        return result;
      }
      start = pos + 1;
    }
    filled = end - start;
    if (start > 0 && filled > 0) std::memmove(buf.get(), buf.get() + start, filled);
  }
  // A last line without a newline, or an overlong line still being discarded at end of file, is
  // finished here.
  if (filled > 0 || discarding) {
    if (!finish(std::string_view(buf.get(), filled), discarding)) result.stopped = true;
  }
  return result;
}

SysResult<LineScanResult> ScanFileLines(const std::string& path, size_t buffer_size,
                                        const std::function<bool(std::string_view)>& on_line) {
  LineScanOptions options;
  options.buffer_size = buffer_size;
  return ScanFileLines(path, options, on_line);
}

}  // namespace sv
