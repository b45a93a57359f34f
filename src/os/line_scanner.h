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

struct LineScanResult {
  size_t lines = 0;      // lines handed to the callback
  bool stopped = false;  // the callback asked to stop
  bool failed = false;   // a read failed or a line outgrew the buffer: `error` says which
  SysError error;
};

// Opening the file fails with a SysError (op "open"); a later failure ends the scan early and is
// reported in the result, the lines before it having been handed over. A final line without a
// newline is handed over too. `on_line` returns false to stop.
SysResult<LineScanResult> ScanFileLines(const std::string& path, size_t buffer_size,
                                        const std::function<bool(std::string_view)>& on_line);

}  // namespace sv
