// FileStateCollator: merges the file states that scans with `collate_for_enrichment`,
// runtime-protection deposits and other producers hand to the run's file-state queue, so that a
// file touched many times in a short period is reported once, and publishes them in batches.
//
// Pending items are kept per path (the current record's path), at most one per path, in the
// order their paths first arrived. An item for a pending path is merged into it: the current
// record and error are the new item's; the prior record and deposit are the pending item's when
// it has them, else the new item's; the directive is the new item's when it has one; the tags
// are the union. An item without a current record has no path to merge on and is kept as it
// came. The pending items are published:
//   - when an item with a new path arrives and `limit` items are pending (the interval restarts);
//   - on every tick of the interval (the interval is read again from the settings each tick);
//   - when the run ends, on the worker itself, together with whatever is still queued.
//
// Publishing runs on a small pool of the collator's own threads with a bounded queue, so a slow
// store never blocks the worker while the pool has room; when it has none, the worker waits and
// producers wait on the full file-state queue (back-pressure, never an unbounded pile of
// batches). At most (threads + queue + 1) batches exist at once, whatever the input.
//
// Thread safety: Run on one worker thread; Add/Flush are that thread's (tests call them
// directly). The publish callback is called from the pool threads, one batch per call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/json_writer.h"
#include "scan/scanner.h"

namespace sv {
class Publisher;
}

namespace sv::collator {

using CollatableItemPtr = std::shared_ptr<const scan::CollatableFileState>;
using CollatedBatch = std::vector<scan::CollatableFileState>;

struct CollatorLimits {
  Duration interval = std::chrono::seconds(120);  // `collator_truncate_time_s`
  size_t limit = 1000;                            // `collator_truncate_limit`
};
// The limits from the two settings; values that are not positive give the defaults.
CollatorLimits CollatorLimitsFrom(int64_t truncate_time_s, int64_t truncate_limit);

struct FileStateCollatorDeps {
  const Clock* clock = nullptr;
  std::function<CollatorLimits()> limits;  // read at start and on every tick
  // Publishes one batch (SendCollatableItems in production). Failures are the callee's to log.
  std::function<void(const Context& ctx, CollatedBatch batch)> publish;
  size_t publish_threads = 2;
  size_t publish_queue = 2;
  // The deadline of the publication made on the worker when the run ends.
  Duration shutdown_publish_limit = std::chrono::seconds(10);
};

class FileStateCollator {
 public:
  explicit FileStateCollator(FileStateCollatorDeps deps);
  ~FileStateCollator();
  FileStateCollator(const FileStateCollator&) = delete;
  FileStateCollator& operator=(const FileStateCollator&) = delete;

  // The worker body: until `ctx` ends or `queue` closes. Then takes what is still queued (at
  // most the queue's capacity), publishes the pending items on the calling thread, logs
  // "shutdown" and waits for the batches in flight.
  void Run(const Context& ctx, Channel<CollatableItemPtr>& queue);

  // Merges one item. True when the batch limit made it hand the pending items to the pool first
  // (the caller restarts the interval). `ctx` bounds the wait for room in the pool.
  bool Add(const Context& ctx, const scan::CollatableFileState& item);
  // Hands the pending items (if any) to the pool.
  void Flush(const Context& ctx);
  size_t Pending() const { return items_.size(); }

 private:
  CollatedBatch TakePending();

  FileStateCollatorDeps d_;
  CollatorLimits limits_;
  CollatedBatch items_;
  std::unordered_map<std::string, size_t> index_;  // path -> position in items_
  std::unique_ptr<Executor> pool_;
};

// One published batch (CollatableMsgsForCloud): "@timestamp", "trace", "agent", "event", "items".
struct CollatableMsgsForCloud {
  std::string raw_trace;
  std::string module = "collator";
  const CollatedBatch* items = nullptr;  // REQUIRES: non-null when written
  const Clock* clock = nullptr;          // for "@timestamp" (null: the system clock)

  void ToJson(JsonWriter& w) const;
};

// Writes one FileStateCollatableItem: "file", "previous", "deposit", "directive", "context"
// ({"tags": [...]}), "error", each omitted when absent or empty ("context" always written).
void WriteCollatableItem(JsonWriter& w, const scan::CollatableFileState& item);

// Publishes one batch under a new "file_state" standard key (SendCollatableItems). Logs and
// counts a failure ("collator_publish_failed") and returns it.
Status SendCollatableItems(Publisher& publisher, const CollatedBatch& batch, const Context& ctx,
                           const Clock& clock);

}  // namespace sv::collator
