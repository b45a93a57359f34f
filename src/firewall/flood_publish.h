// Publishing the flood monitor's records to the "firewall" namespace: one new trace id per call,
// the records cut into batches of `truncate_limit` (0 or below means 1000), one message per
// batch. A failed batch drops the rest (the next offence reports again after its cool-down).
//
// The storage itself is reached through FloodBatchSink, which the agent's wiring binds to the
// publisher. Blocking: as the sink. Thread safety: as the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "firewall/flood_records.h"

namespace sv::firewall {

struct FloodBatchSink {
  // False when the object-storage client is not initialised.
  std::function<bool()> available;
  // Publishes one message under the key built from "firewall" and the trace id.
  std::function<Status(const FirewallMetricsToCloud& message)> publish;
};

// Returns how many records were published.
size_t PublishFloodBlocks(const FloodBatchSink& sink, int64_t truncate_limit,
                          const std::vector<MetricsEntry>& entries, const std::string& trace_id);

}  // namespace sv::firewall
