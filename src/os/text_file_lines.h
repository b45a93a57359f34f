// Bounded reads of text files for the diagnostics report: the last lines of a log file, read
// backwards from its end, and the lines of a small system file (which may be a /proc file whose
// size reads as 0).
//
// A path may name a link (log files are often links), but only a regular file (or, for
// ReadTextLines, a /proc-style file) is read: the file is opened non-blocking, so a FIFO put in
// place of a log cannot hang the caller, and anything but a regular file is refused. Each read is
// capped in bytes, so a huge file or a file without line ends costs at most the cap.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "os/sys_error.h"

namespace sv::os {

struct TextLines {
  std::vector<std::string> lines;
  bool truncated = false;  // the byte cap ended the read before the count or the file did
};

// The last `n` lines of the file at `path`, in file order, read in 512-byte blocks from the
// end; a line that ends the file without a line end counts as a line. At most `max_bytes` are
// read: a line cut by that limit is left out and `truncated` set.
SysResult<TextLines> ReadLastLines(const std::string& path, size_t n, size_t max_bytes);

// The non-empty lines of the file at `path`, from its start, up to `max_bytes` read (a line cut
// by the limit is left out and `truncated` set). Files of the /proc and /sys kinds (regular, size
// 0) are read to their end like any other.
SysResult<TextLines> ReadTextLines(const std::string& path, size_t max_bytes);

}  // namespace sv::os
