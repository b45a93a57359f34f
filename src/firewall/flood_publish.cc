/*
 * Splits the records into consecutive slices and hands each one to the sink as its own message
 * under the caller's trace id, stopping at the first failed publish.
 */
#include "firewall/flood_publish.h"

#include <algorithm>

#include "base/log.h"

namespace sv::firewall {

size_t PublishFloodBlocks(const FloodBatchSink& sink, int64_t truncate_limit,
                          const std::vector<MetricsEntry>& entries, const std::string& trace_id) {
  if (entries.empty()) return 0;
  // An unset available function counts as unavailable, so a default-constructed sink publishes
  // nothing.
  if (!sink.available || !sink.available()) {
    LogWarning("flood: data client unavailable, skipping block publish");
    return 0;
  }
  const size_t batch = truncate_limit <= 0 ? 1000 : static_cast<size_t>(truncate_limit);
  size_t published = 0;
  for (size_t begin = 0; begin < entries.size(); begin += batch) {
    FirewallMetricsToCloud message;
    message.trace_id = trace_id;
    // The message points into entries instead of copying them, so entries must outlive each
    // publish call.
    message.items = entries.data() + begin;
    message.count = std::min(batch, entries.size() - begin);
    Status st = sink.publish(message);
    if (!st.ok()) {
      LogWarning("flood: failed to publish block metrics",
                 {{"items_count", static_cast<int64_t>(message.count)},
                  {"error", st.error()},
                  {"details", st.error().details}});
      // The count excludes the failed batch and every later one; e.g. 25 records in batches of 10
      // that fail on the second return 10.
      return published;
    }
    published += message.count;
  }
  LogDebug("flood: block metrics published",
           {{"items_count", static_cast<int64_t>(entries.size())}, {"trace_id", trace_id}});
  return published;
}

}  // namespace sv::firewall
