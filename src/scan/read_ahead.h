// ReadAhead: the files a scan must read and hash go to a pool of reader threads shared by the
// scans, while the scan's own task goes on with the next entries. Everything else stays on the
// scan's task: the chain stops before its first step that needs a file's content, and goes on
// from there once the read is back, in the order the files were met. So a scan reports the same
// items, in the same order, with the same statistics, as one that reads every file itself; a
// first scan of small files spends most of its time opening, reading and writing attributes,
// which the readers do side by side.
//
// Reads are handed over in groups of kReadGroup (a reader is woken once per group). At most
// `window` reads are in flight per scan; a scan waits for all of them before it publishes
// progress, when it is cancelled and when it ends (also when it ends with an error: a file read
// ahead is still reported). Destruction waits for any read still running.
//
// Thread safety: one ReadAhead belongs to one scan task; only the reads run elsewhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/wait_group.h"
#include "file/agent_file.h"
#include "os/io_error.h"
#include "scan/scan_item.h"

namespace sv::scan {

// Reader threads for a machine with `cpus` processors: none on one processor (reads stay on the
// scan's task), else one per processor up to four.
size_t ScanReaderThreads(size_t cpus);

inline constexpr size_t kReadGroup = 8;

class ReadAhead {
 public:
  // Continues an item's chain at step `resume_at`, on the scan's task.
  using Resume = std::function<Status(ScanItem& item, size_t resume_at)>;

  // `pool` null: disabled (the caller reads inline). `ctx`: the scan's; a full pool is waited
  // for until it ends.
  ReadAhead(Executor* pool, size_t window, Context ctx);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  bool enabled() const { return pool_ != nullptr; }
  size_t in_flight() const { return reads_.size(); }

  // REQUIRES: the item's PrepareCurrentState answered kNeedsRead. When the pool takes no more
  // work (shut down, or the scan's context ended while it was full) the read is made here.
  void Submit(std::unique_ptr<ScanItem> item, size_t resume_at);
  // Resumes the finished reads at the front, in order. Waits for the front read while the window
  // is full. Without `all`, stops at the first error a resumed chain returns; with `all`, waits
  // for and resumes every read (a file whose read rewrote its attribute is reported even when
  // the scan ends early) and returns the first error.
  Status Complete(bool all, const Resume& resume);

 private:
  struct Read {
    std::unique_ptr<ScanItem> item;
    size_t resume_at = 0;
    std::optional<IOResult<file::AgentFile>> result;  // set under mu_
  };
  void Run(Read& read);
  void RunGroup(const std::vector<std::shared_ptr<Read>>& group);
  // Hands the reads not yet given to the pool over as one task.
  void Flush();

  Executor* pool_;
  size_t window_;
  std::deque<std::shared_ptr<Read>> reads_;
  // Handed over in groups: one wake-up of a reader per group, not per file.
  std::vector<std::shared_ptr<Read>> group_;
  const Context ctx_;
  std::mutex mu_;
  std::condition_variable done_;  // a group finished
  WaitGroup groups_;              // handed over and not finished
};

}  // namespace sv::scan
