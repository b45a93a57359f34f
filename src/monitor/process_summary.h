// The record the agent keeps for one running process, as the cloud receives it in process
// reports, kill results and inspections, plus the members that never travel (the start ticks,
// the argument list and the work flags). JSON keys and their order are the cloud's.
//
// Thread safety: plain values; the registry copies them out under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace sv::monitor {

// Facts about a content: its size, the first bytes and the extension check, and what is known
// of the executable on disk.
struct FileContext {
  int64_t size = 0;
  std::optional<bool> magic_byte_mismatch;  // the content record's extension check as it is
  std::string leading_bytes;                // raw, written as Base64
  bool executable_missing = false;
  std::optional<bool> executable_stale;
  std::optional<bool> executable_ctime_stale;

  void ToJson(JsonWriter& w) const;
};

// The executable file on disk.
struct ProcessFile {
  uint64_t inode = 0;
  std::string sha256;  // lower-case hex
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  uint32_t uid = 0, gid = 0;
  std::string owner, group;
  int64_t ctime_ms = 0, mtime_ms = 0;
  FileContext context;

  void ToJson(JsonWriter& w) const;
};

struct ProcessSummary {
  int32_t pid = 0;
  int32_t parent_pid = 0;
  uint64_t inode = 0;    // of /proc/<pid>: the identity of this process instance
  int64_t start_ms = 0;  // boot time plus the start ticks
  bool running = false;
  std::string title;
  std::string executable;
  std::string cmdline;
  std::string cwd;
  std::string username, group;
  std::vector<uint32_t> uids, gids;
  uint64_t heap_in_use = 0, stack_in_use = 0;
  uint64_t vsz = 0, rss = 0;
  double cpu_average = 0;
  int64_t terminated_ms = 0;
  std::string sha256;  // the running image's hash, lower-case hex
  FileContext context;
  ProcessFile file;
  std::set<std::string> associated_sha256;
  int64_t last_inspection_ms = 0;

  // Not serialised.
  uint64_t start_ticks = 0;  // field 22 of /proc/<pid>/stat
  std::vector<std::string> args;
  bool hash_resolved = false;
  bool title_resolved = false;
  bool file_examined = false;
  bool tainted = false;

  void ToJson(JsonWriter& w) const;
  std::string ToJsonText() const;

  // Adds `hex` to the associated set when absent and the set holds fewer than `limit`;
  // true when it was added.
  bool Associate(const std::string& hex, size_t limit);
  // Fewer than two uids: false; else true when the real or effective uid is 0 or below
  // `uid_min` (system and service accounts).
  bool IsPrivileged(uint32_t uid_min) const;
};

// The short name: the stat name when it is 1 to 14 characters (15 may be cut by the kernel),
// else the executable's base name, else the first argument's base name, else the first argument.
std::string ProcessTitle(const std::string& stat_name, const std::string& executable,
                         const std::vector<std::string>& args);

}  // namespace sv::monitor
