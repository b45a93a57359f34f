// ProcReader: reads of /proc files, links and directory entries with a time limit. A read of
// /proc/<pid>/cmdline (or environ, maps...) takes the target's memory lock and can block for as
// long as another task holds it; a caller of ProcReader waits at most the limit (5 s by default)
// and then gets "proc_read_timeout", while the read itself carries on in one of a few helper
// threads and its late answer is dropped.
//
// Paths are relative to "<root>/proc/" (root "" is the live system), so tests can hand in a
// fixture tree. Waits go through the injected Clock.
//
// Blocking: every call blocks up to the limit; when all helpers are stuck, new calls queue
// behind them (the queue is bounded: beyond it a call fails at once with "proc_read_busy").
// Thread safety: every method is safe from any thread. The destructor joins the helpers, so it
// waits for a read that is still inside the kernel.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace sv::os {

class ProcReader {
 public:
  static constexpr Duration kDefaultLimit = std::chrono::seconds(5);
  static constexpr size_t kMaxPending = 64;

  ProcReader(const Clock& clock, std::string root, Duration limit = kDefaultLimit,
             size_t helpers = 2);
  ~ProcReader();
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  // "<root>/proc/<rel>" as an absolute path.
  std::string Path(std::string_view rel) const;
  // One read(2) of at most `max_bytes`.
  Result<std::string> ReadFile(std::string_view rel, size_t max_bytes);
  // The target of a link (/proc/<pid>/exe, cwd).
  Result<std::string> ReadLink(std::string_view rel);
  // stat(2) (follows a final link) or lstat(2) when `follow` is false.
  Result<struct stat> Stat(std::string_view rel, bool follow);
  // The numeric names in "<root>/proc", ascending.
  Result<std::vector<int>> ListPids();
  // What a process record is made from, read in one limited call through one descriptor of
  // "/proc/<pid>": every file comes from the same process instance (reads through the
  // descriptor of an ended process fail rather than reach a process that reused the pid).
  // Files that cannot be read are absent; the call fails only when the directory cannot be
  // opened. Each file is one read of at most its size.
  struct ProcessFiles {
    struct stat dir {};
    std::optional<std::string> stat, status, cmdline, exe, cwd;
  };
  struct ProcessFileSizes {
    size_t stat = 2048, status = 32768, cmdline = 102400;
  };
  Result<ProcessFiles> ReadProcessFiles(int pid, const ProcessFileSizes& sizes);

  // The entries of a directory of links (/proc/<pid>/fd) with their targets, in one limited
  // call; entries that vanish meanwhile are left out.
  struct Link {
    std::string name, target;
  };
  Result<std::vector<Link>> ListLinks(std::string_view rel);

 private:
  struct Job;
  Status RunLimited(std::string_view what, std::function<void()> work);
  void HelperLoop(std::stop_token stop);

  const Clock& clock_;
  const std::string root_;
  const Duration limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  std::vector<std::jthread> helpers_;
};

}  // namespace sv::os
