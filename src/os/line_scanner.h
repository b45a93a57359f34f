// ScanFileLines: reads a file front to back through one fixed buffer and hands each line
// (without its newline) to a callback, so a large kernel table (/proc/net/tcp with a hundred
// thousand sockets) is read without holding it whole or allocating per line.
//
// Blocking: reads the file. Thread safety: safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "os/sys_error.h"

namespace sv {

struct LineScanOptions {
  size_t buffer_size = 64 * 1024;  // holds one line and its newline
  // A line that does not fit the buffer is skipped (and counted) instead of ending the scan.
  bool skip_overlong = false;
  size_t header_lines = 0;  // lines at the start read but not handed over, overlong or not
};

struct LineScanResult {
  size_t lines = 0;      // lines handed to the callback
  size_t skipped = 0;    // overlong lines skipped (with skip_overlong)
  bool stopped = false;  // the callback asked to stop
  bool failed = false;   // a read failed or a line outgrew the buffer: `error` says which
  SysError error;
};

// Opening the file fails with a SysError (op "open"); a later failure ends the scan early and is
// reported in the result, the lines before it having been handed over. A final line without a
// newline is handed over too. `on_line` returns false to stop.
SysResult<LineScanResult> ScanFileLines(const std::string& path, const LineScanOptions& options,
                                        const std::function<bool(std::string_view)>& on_line);

// The same with only a buffer size: an overlong line ends the scan.
SysResult<LineScanResult> ScanFileLines(const std::string& path, size_t buffer_size,
                                        const std::function<bool(std::string_view)>& on_line);

}  // namespace sv
