// Activations and executions rolled up for the cloud. The activation worker (activation_worker.h)
// resolves each event to its script's file state and hands an ActivationItem to the collator;
// the collator folds identical events into one item with a count and publishes the roll-up in
// batches ("activation" messages): when the map holds protect.activation_truncate_limit keys, on
// a ticker of `collator_truncate_time_s` seconds, and when the run ends.
//
// Roll-up keys (`ActivationRollupKey`): "kind:action:path:hash" for activations and executions;
// for RASP detections "kind:action:owner:rule:request_id", or, while the event rate is above
// protect.sample_event_threshold, "kind:action:owner:rule" so a burst folds across requests.
//
// The map has no bound of its own beyond the flush at the truncate limit. Flushes during the run
// publish on a one-thread pool with a small backlog (a flush that finds it full is dropped and
// counted, "protect_activation_publish_dropped"); the last one runs on the worker.
//
// Thread safety: the collator runs on one thread and is the only owner of its map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "file/agent_file.h"
#include "protect/direct_message.h"
#include "scan/sliding_window.h"

namespace sv::protect {

// `ActivationItem`.
struct ActivationItem {
  file::AgentFile file;
  ProtectActivationMsg activation;
  std::set<std::string> tags;
  int kind = 0;            // 0 activation, 1 execution, 2 rasp; not serialised
  std::string rule_id;     // RASP detections: the payload's rule
  std::string rasp_owner;  // RASP detections: the payload's file owner

  void ToJson(JsonWriter& w, int64_t backtrace_size_limit) const;
};

// The collator's settings, read at every tick.
struct CollatorSettings {
  int64_t truncate_time_s = 0;  // 120 when not positive
  int64_t truncate_limit = 0;   // 5000 when not positive
  int64_t sample_event_threshold = 0;
  int64_t sample_window_size_sec = 0;  // 1 when not positive
  int64_t sample_buckets = 0;          // 300 when not positive
  int64_t backtrace_size_limit = 0;

  int64_t TruncateTime() const { return truncate_time_s > 0 ? truncate_time_s : 120; }
  int64_t TruncateLimit() const { return truncate_limit > 0 ? truncate_limit : 5000; }
  int64_t WindowSeconds() const { return sample_window_size_sec > 0 ? sample_window_size_sec : 1; }
  int64_t Buckets() const { return sample_buckets > 0 ? sample_buckets : 300; }
};

std::string ActivationRollupKey(const SlidingWindowCounter& rate, int64_t threshold,
                                const ActivationItem& item);

// `ActivationMsgForCloud`: @timestamp, trace, agent, event {"protect"}, items.
std::string EncodeActivationMessage(const std::vector<ActivationItem>& items,
                                    const std::string& trace_id, int64_t now_ms,
                                    int64_t backtrace_size_limit);

struct CollatorDeps {
  const Clock* clock = nullptr;                // REQUIRES: non-null
  std::function<CollatorSettings()> settings;  // REQUIRES: set
  std::function<int64_t()> now_ms;             // the cloud-corrected clock; REQUIRES: set
  // Publishes one encoded message under StandardKey("activation", trace id); empty: none.
  std::function<Status(const Context& ctx, const std::string& trace_id, const std::string& json)>
      publish;
};

// `FlushActivation`: stamps every item's `end` and publishes one batch; nothing when empty.
Status FlushActivation(const CollatorDeps& deps, const Context& ctx,
                       std::vector<ActivationItem> items);

// `ProtectActivationCollator`: runs until `ctx` ends, then publishes what it holds.
void ProtectActivationCollator(const Context& ctx, Channel<ActivationItem>& queue,
                               const CollatorDeps& deps);

}  // namespace sv::protect
