/*
 * Implements the collator worker and its message format. Run waits on the file-state queue and an
 * interval timer: each item goes through Add, which merges by path using index_ positions into
 * items_, and each tick goes through Flush, which moves the pending items into one batch for the
 * publish pool. When the run ends, Run drains what is still queued and publishes the remainder on
 * its own thread. WriteCollatableItem, CollatableMsgsForCloud::ToJson and SendCollatableItems turn
 * one batch into one published message.
 */
#include "collator/file_state_collator.h"

#include <utility>

#include "base/log.h"
#include "base/timer.h"
#include "base/trace_id.h"
#include "base/wait_set.h"
#include "cloud/envelope.h"
#include "cloud/publisher.h"

namespace sv::collator {

// For example (0, 2) keeps the 120 s interval and sets the limit to 2; negative values also keep
// the defaults.
CollatorLimits CollatorLimitsFrom(int64_t truncate_time_s, int64_t truncate_limit) {
  CollatorLimits l;
  if (truncate_time_s > 0) l.interval = std::chrono::seconds(truncate_time_s);
  if (truncate_limit > 0) l.limit = static_cast<size_t>(truncate_limit);
  return l;
}

// Zero thread or queue counts are raised to 1, so the pool always has one thread and one slot.
FileStateCollator::FileStateCollator(FileStateCollatorDeps deps)
    : d_(std::move(deps)),
      pool_(std::make_unique<Executor>("collator-publish",
                                       d_.publish_threads > 0 ? d_.publish_threads : 1,
                                       d_.publish_queue > 0 ? d_.publish_queue : 1)) {
  // Limits are read here as well, so Add and Flush work before Run starts; tests call them
  // directly.
  if (d_.limits) limits_ = d_.limits();
}

FileStateCollator::~FileStateCollator() { pool_->Shutdown(); }

CollatedBatch FileStateCollator::TakePending() {
  // A moved-from vector is in no guaranteed state, so items_ is reset to empty, and index_ is
  // cleared with it because its positions point into items_.
  CollatedBatch batch = std::move(items_);
  items_ = {};
  index_.clear();
  return batch;
}

void FileStateCollator::Flush(const Context& ctx) {
  if (items_.empty()) return;
  // The batch is held by shared_ptr so that every copy of the task refers to the same batch.
  auto batch = std::make_shared<CollatedBatch>(TakePending());
  const size_t n = batch->size();
  // The pool's task must not depend on the run: a batch taken from the map is published even
  // when the run ends while it waits in the pool.
  const Context publish_ctx = Context::Background(*d_.clock);
  auto task = [this, batch, publish_ctx] { d_.publish(publish_ctx, std::move(*batch)); };
  if (!pool_->Submit(task, ctx)) {
    // The run ended while the pool was full: publish here rather than lose the batch.
    LogDebug("collator pool full at shutdown, publishing on the worker", {{"num_records", n}});
    task();
  }
}

bool FileStateCollator::Add(const Context& ctx, const scan::CollatableFileState& item) {
  const std::string& path = item.current.path;
  if (!path.empty()) {
    // A merge returns false: it never adds an item or triggers a flush.
    if (auto it = index_.find(path); it != index_.end()) {
      scan::CollatableFileState& p = items_[it->second];
      p.current = item.current;
      p.error = item.error;
      if (!p.prior) p.prior = item.prior;
      if (p.deposit.empty()) p.deposit = item.deposit;
      if (item.directive) p.directive = item.directive;
      p.tags.insert(item.tags.begin(), item.tags.end());
      return false;
    }
  }
  bool flushed = false;
  // Checked only for new paths and before the push, so a batch never exceeds the limit; with limit
  // 1000, the 1001st distinct path publishes the first 1000 and becomes the only pending item.
  if (items_.size() >= limits_.limit) {
    Flush(ctx);
    flushed = true;
  }
  // items_.size() before the push is the new item's index.
  if (!path.empty()) index_.emplace(path, items_.size());
  items_.push_back(item);
  return flushed;
}

void FileStateCollator::Run(const Context& ctx, Channel<CollatableItemPtr>& queue) {
  if (d_.limits) limits_ = d_.limits();
  Timer tick(*d_.clock);
  tick.Reset(limits_.interval);
  bool closed = false;
  WaitSet ws(ctx);
  ws.OnReceive<CollatableItemPtr>(queue, [&](std::optional<CollatableItemPtr> item) {
    if (!item) {
      closed = true;
      return;
    }
    // Null pointers are skipped. When the limit caused a flush the timer restarts, so the next
    // tick comes a full interval after it.
    if (*item && Add(ctx, **item)) tick.Reset(limits_.interval);
  });
  ws.OnTimer(tick, [&] {
    Flush(ctx);
    if (d_.limits) limits_ = d_.limits();
    tick.Reset(limits_.interval);
  });
  // Ends when the queue closes or when Wait reports that ctx has ended.
  while (!closed && ws.Wait() != WaitSet::kDone) {
  }

  // What producers handed over before the end is still collated and published.
  for (size_t i = 0, cap = queue.Cap(); i < cap; ++i) {
    std::optional<CollatableItemPtr> item = queue.TryReceive();
    if (!item) break;
    if (*item) (void)Add(Context::Background(*d_.clock), **item);
  }
  if (!items_.empty()) {
    // The final publication runs on this thread, bounded by shutdown_publish_limit rather than by
    // the ended run.
    const Context publish_ctx =
        Context::Background(*d_.clock).WithTimeout(d_.shutdown_publish_limit);
    d_.publish(publish_ctx, TakePending());
  }
  LogTrace("shutdown", {{"worker", "FileStateCollator"}});
  pool_->Shutdown();
}

void WriteCollatableItem(JsonWriter& w, const scan::CollatableFileState& item) {
  w.BeginObject();
  // Items without a current path have no "file" member.
  if (!item.current.path.empty()) w.Member("file", item.current);
  if (item.prior) w.Member("previous", *item.prior);
  // The deposit is JSON text and is written as-is, not as a string.
  if (!item.deposit.empty()) w.RawMember("deposit", item.deposit);
  if (item.directive) w.Member("directive", *item.directive);
  w.Key("context");
  w.BeginObject();
  if (!item.tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const std::string& t : item.tags) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  if (!item.error.empty()) w.Member("error", item.error);
  w.EndObject();
}

void CollatableMsgsForCloud::ToJson(JsonWriter& w) const {
  w.BeginObject();
  WriteTimestampMember(w, 0, clock ? *clock : SystemClock());
  WriteTraceMember(w, raw_trace);
  WriteAgentMember(w);
  w.Member("event", Event{module, ""});
  w.Key("items");
  w.BeginArray();
  if (items) {
    for (const auto& item : *items) WriteCollatableItem(w, item);
  }
  w.EndArray();
  w.EndObject();
}

Status SendCollatableItems(Publisher& publisher, const CollatedBatch& batch, const Context& ctx,
                           const Clock& clock) {
  LogTrace("sending collatable file_state records",
           {{"num_records", static_cast<uint64_t>(batch.size())}});
  const std::string id = GetNewTraceID();
  CollatableMsgsForCloud msg;
  // The trace is raw JSON carrying the new id; the same id goes into the standard key, so message
  // and key match.
  msg.raw_trace = "{ \"id\": \"" + id + "\"}";
  msg.items = &batch;
  msg.clock = &clock;
  Status s =
      publisher.MarshallValidateAndPublish(msg, publisher.StandardKey("file_state", id), ctx);
  if (!s.ok()) {
    PostCounter("collator_publish_failed");
    LogWarning("publishing collatable file_state records failed",
               {{"error", s.error()}, {"num_records", static_cast<uint64_t>(batch.size())}});
  }
  return s;
}

}  // namespace sv::collator
