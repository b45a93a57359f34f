/*
 * Folds incoming ActivationItems into a map keyed by ActivationRollupKey and counts the repeats.
 * The map's contents are published as one JSON batch when the map reaches the truncate limit, when
 * the ticker fires, and once more after the run ends. The worker loop alone owns the map, the
 * sliding-window rate counter and the ticker. Flushes during the run move the items into a shared
 * vector and hand it to a one-thread executor; the last flush runs inline. FlushActivation stamps
 * each item's end time, then passes the encoded body and a fresh trace id to the publish hook.
 */
#include "protect/activation_collator.h"

#include <map>

#include "base/executor.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/trace_id.h"
#include "base/wait_set.h"
#include "cloud/envelope.h"

namespace sv::protect {
namespace {

// The deadline given to every publish context, both during the run and for the final flush.
constexpr Duration kPublishLimit = std::chrono::seconds(180);
constexpr size_t kPublishBacklog = 4;

}  // namespace

void ActivationItem::ToJson(JsonWriter& w, int64_t backtrace_size_limit) const {
  w.BeginObject();
  // An empty file record is left out of the item's object altogether; tags, when present, are
  // nested as context.tags.
  if (!file.IsEmpty()) w.Member("file", file);
  w.Key("activation");
  activation.ToJson(w, backtrace_size_limit);
  if (!tags.empty()) {
    w.Key("context");
    w.BeginObject();
    w.Key("tags");
    w.StringArray(tags);
    w.EndObject();
  }
  w.EndObject();
}

std::string ActivationRollupKey(const SlidingWindowCounter& rate, int64_t threshold,
                                const ActivationItem& item) {
  const std::string head =
      std::to_string(item.kind) + ":" + std::to_string(item.activation.action) + ":";
  // RASP items (kind 2) key on owner and rule. While the rate counter is above a positive
  // threshold, the request id is dropped: with threshold 2 and 3 events, the key is
  // "2:2:alice:rule-1" instead of "2:2:alice:rule-1:req-9". Other kinds key on path and hash.
  if (item.kind == 2) {
    const std::string base = head + item.file.owner + ":" + item.rule_id;
    if (threshold > 0 && rate.Count() > threshold) return base;
    return base + ":" + item.activation.request_id;
  }
  return head + item.file.path + ":" + item.file.hash.sha256;
}

std::string EncodeActivationMessage(const std::vector<ActivationItem>& items,
                                    const std::string& trace_id, int64_t now_ms,
                                    int64_t backtrace_size_limit) {
  JsonWriter w;
  BeginProtectBatch(w, trace_id, now_ms, "");
  for (const ActivationItem& item : items) item.ToJson(w, backtrace_size_limit);
  // After one object per item, this closes the items array and the enclosing object that the batch
  // header left open.
  w.EndArray();
  w.EndObject();
  return w.str();
}

Status FlushActivation(const CollatorDeps& deps, const Context& ctx,
                       std::vector<ActivationItem> items) {
  if (items.empty() || !deps.publish) return Status::Ok();
  const int64_t now = deps.now_ms();
  // Every item in a batch gets the same end time, the moment of the flush.
  for (ActivationItem& item : items) item.activation.end = now;
  // The same trace id goes both into the publish call and into the message body.
  const std::string trace_id = GetNewTraceID();
  Status s = deps.publish(
      ctx, trace_id,
      EncodeActivationMessage(items, trace_id, now, deps.settings().backtrace_size_limit));
  if (!s.ok()) PostCounter("protect_activation_publish_failed");
  return s;
}

void ProtectActivationCollator(const Context& ctx, Channel<ActivationItem>& queue,
                               const CollatorDeps& deps) {
  const Clock& clock = *deps.clock;
  CollatorSettings s = deps.settings();
  // The window is WindowSeconds, and the counter spans the window times Buckets; the defaults give
  // 1 s buckets over 300 s.
  auto make_rate = [&](const CollatorSettings& c) {
    const Duration window = std::chrono::seconds(c.WindowSeconds());
    return std::make_unique<SlidingWindowCounter>(window, window * c.Buckets(), clock);
  };
  std::unique_ptr<SlidingWindowCounter> rate = make_rate(s);
  std::map<std::string, ActivationItem> rollup;
  // One thread, and a backlog of four pending flushes.
  Executor pool("protect-activation-publish", 1, kPublishBacklog);
  Timer ticker(clock);

  auto publish_async = [&] {
    if (rollup.empty()) return;
    auto items = std::make_shared<std::vector<ActivationItem>>();
    items->reserve(rollup.size());
    // The items are moved out and the map is emptied, so later events start new keys with count 1.
    // The shared_ptr keeps the submitted lambda cheap to copy.
    for (auto& [key, item] : rollup) items->push_back(std::move(item));
    rollup.clear();
    const bool queued = pool.TrySubmit([&deps, &clock, items] {
      const Context pctx = Context::Background(clock).WithTimeout(kPublishLimit);
      FlushActivation(deps, pctx, std::move(*items)).IgnoreError();
    });
    // When the submit is refused, this batch is discarded.
    if (!queued) PostCounter("protect_activation_publish_dropped");
  };

  ticker.Reset(std::chrono::seconds(s.TruncateTime()));
  {
    WaitSet ws(ctx);
    ws.OnReceive<ActivationItem>(queue, [&](std::optional<ActivationItem> item) {
      if (!item) return;
      // Each received item is counted in the rate before its key is built, so a burst switches
      // RASP keys to the request-less form from the event that crosses the threshold.
      rate->AddEvent(clock.WallNow());
      const std::string key = ActivationRollupKey(*rate, s.sample_event_threshold, *item);
      if (auto it = rollup.find(key); it != rollup.end()) {
        it->second.activation.count += 1;
      } else {
        // start is set only when a key first appears; repeats only bump count.
        item->activation.start = deps.now_ms();
        item->activation.count = 1;
        rollup.emplace(key, std::move(*item));
      }
      if (static_cast<int64_t>(rollup.size()) >= s.TruncateLimit()) {
        publish_async();
        // The ticker restarts after a size flush, so the next timed flush comes a full interval
        // later.
        ticker.Reset(std::chrono::seconds(s.TruncateTime()));
      }
    });
    ws.OnTimer(ticker, [&] {
      publish_async();
      // Settings are re-read on every tick. The rate counter is rebuilt, losing its history, only
      // when its window or bucket count changes.
      const CollatorSettings next = deps.settings();
      if (next.WindowSeconds() != s.WindowSeconds() || next.Buckets() != s.Buckets()) {
        rate = make_rate(next);
      }
      s = next;
      ticker.Reset(std::chrono::seconds(s.TruncateTime()));
    });
    while (ws.Wait() != WaitSet::kDone) {
    }
  }
  ticker.Stop();
  pool.Shutdown();
  // Items already queued when the run ended still travel with the last batch.
  while (auto item = queue.TryReceive()) {
    // Drained items add no rate events, so their keys use the counter as it last stood.
    const std::string key = ActivationRollupKey(*rate, s.sample_event_threshold, *item);
    if (auto it = rollup.find(key); it != rollup.end()) {
      it->second.activation.count += 1;
    } else {
      item->activation.start = deps.now_ms();
      item->activation.count = 1;
      rollup.emplace(key, std::move(*item));
    }
  }
  std::vector<ActivationItem> rest;
  for (auto& [key, item] : rollup) rest.push_back(std::move(item));
  // The final flush runs on this thread under a fresh background context with the publish limit,
  // not under ctx.
  const Context pctx = Context::Background(clock).WithTimeout(kPublishLimit);
  FlushActivation(deps, pctx, std::move(rest)).IgnoreError();
  LogTrace("shutdown", {{"worker", "ProtectActivationCollator"}});
}

}  // namespace sv::protect
