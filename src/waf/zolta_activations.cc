/*
 * Serialises activation batches for the cloud, rolls activations up per key, and flushes the
 * roll-up in size-limited batches. Add merges repeats into the first message seen for a key. Take
 * hands the whole map over and leaves the roll-up empty. ZoltaFlushAMC then attaches each path's
 * file state, stamps end, and publishes the batches, trying every batch and keeping the last
 * failure.
 */
#include "waf/zolta_activations.h"

#include "base/log.h"

namespace sv::waf {

// Members go out in a fixed order: timestamp, trace, the agent member, a fixed zolta event, then
// the items in vector order.
void ZoltaActivationMsgForCloud::ToJson(JsonWriter& w) const {
  w.BeginObject();
  WriteStampedTimestampMember(w, timestamp);
  w.Key("trace");
  trace.ToJson(w);
  WriteAgentMember(w);
  w.Key("event");
  Event{"zolta", ""}.ToJson(w);
  w.Key("items");
  w.BeginArray();
  for (const ZoltaActivationItem& item : items) item.ToJson(w);
  w.EndArray();
  w.EndObject();
}

// A repeated key only bumps the stored count, and the later message is dropped: three hits of
// r7:args:x give one entry with count 3 and the first call's start.
size_t ZoltaActivationRollup::Add(ZoltaActivationMsg msg, int64_t now_ms) {
  std::string key = GetZoltaActivationKey(msg);
  auto it = stored_.find(key);
  if (it != stored_.end()) {
    ++it->second.count;
    return stored_.size();
  }
  // For a new key the incoming start, count and sample_key are overwritten, whatever the message
  // carried.
  msg.start = now_ms;
  msg.count = 1;
  msg.sample_key = key;
  stored_.emplace(std::move(key), std::move(msg));
  return stored_.size();
}

ZoltaActivationMap ZoltaActivationRollup::Take() {
  ZoltaActivationMap out;
  // The swap hands over the map without copying and leaves stored_ empty for the next round.
  out.swap(stored_);
  return out;
}

Status ZoltaFlushAMC(const Context& ctx, const ZoltaFlushDeps& deps,
                     ZoltaActivationMap activations) {
  // With truncate_limit 2 and five activations this yields batches of 2, 2 and 1; zero or negative
  // limits fall back to 1000.
  const size_t limit = static_cast<size_t>(deps.truncate_limit < 1 ? 1000 : deps.truncate_limit);
  Status result = Status::Ok();
  ZoltaActivationMsgForCloud batch;
  // Each batch gets its own timestamp and trace. A failed publish is remembered, but its items are
  // cleared anyway and never resent.
  auto publish = [&] {
    batch.timestamp = deps.now_ms();
    batch.trace = Trace::New();
    if (Status st = deps.publish(batch, ctx); !st.ok()) {
      LogWarning("zolta activation publish failed", {{"error", st.error().code}});
      result = st;
    }
    batch.items.clear();
  };
  for (auto& [key, activation] : activations) {
    ZoltaActivationItem item;
    if (!activation.path.empty() && deps.file_state) {
      Result<ZoltaFileState> state = deps.file_state(ctx, activation.path);
      if (state.ok()) {
        item.file_json = std::move(state.value().file_json);
        item.previous_json = std::move(state.value().previous_json);
      } else {
        LogWarning("zolta activation rollup problem", {{"path", activation.path},
                                                       {"error", state.error().code},
                                                       {"details", state.error().details}});
      }
    }
    // end is the flush time for every item, not the time of the key's last activation.
    activation.end = deps.now_ms();
    item.activation = std::move(activation);
    batch.items.push_back(std::move(item));
    if (batch.items.size() >= limit) publish();
  }
  // An empty map publishes nothing and returns Ok.
  if (!batch.items.empty()) publish();
  return result;
}

}  // namespace sv::waf
