// The report's /proc walks, on the agent's time-limited /proc reader (os/proc_reader.h), so a
// process whose memory lock is held cannot stall the report: each read waits at most the reader's
// limit, and the walks stop at a deadline of their own.
//
//   PhpProcesses     every process with a mapped file whose path contains "php": its argument
//                    list, the distinct such files, and the seconds since its /proc directory
//                    changed. At most kMaxPhpProcesses processes.
//   DescriptorReport the agent's own descriptors: their targets (at most kMaxOpenFiles listed)
//                    and counts by kind (sockets, files of the file system, memfds).
//
// The parsers of the file texts are pure functions.
//
// Thread safety: stateless functions; the reader is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "os/proc_reader.h"

namespace sv::diagnostics {

inline constexpr size_t kMapsReadLimit = 307200;
inline constexpr size_t kCmdlineReadLimit = 102400;
inline constexpr size_t kMaxPhpProcesses = 2000;
inline constexpr size_t kMaxOpenFiles = 5000;

// The distinct sixth fields (mapped paths) containing "php", in order of first appearance.
std::vector<std::string> PhpLibrariesFromMaps(std::string_view maps);
// A cmdline file split at zero bytes, trailing zero bytes removed.
std::vector<std::string> SplitCmdline(std::string_view cmdline);

struct PhpProcess {
  std::vector<std::string> cmdline;
  std::vector<std::string> lib;
  int64_t runtime_s = 0;
};

// Processes by pid. `now_unix_s`: the wall clock, for `runtime_s`.
Result<std::map<int, PhpProcess>> PhpProcesses(os::ProcReader& proc, int64_t now_unix_s,
                                               const Context& ctx);

struct DescriptorReport {
  std::vector<std::string> open_files;  // at most kMaxOpenFiles
  int64_t total = 0, sockets = 0, files = 0, memfds = 0;
};
// The descriptors of "self" (or of `pid` when given).
Result<DescriptorReport> Descriptors(os::ProcReader& proc, std::string_view pid = "self");

}  // namespace sv::diagnostics
