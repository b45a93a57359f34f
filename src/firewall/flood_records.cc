/*
 * Writes the flood monitor's records as JSON objects through JsonWriter. Each MetricsEntry becomes
 * one object with its members in a fixed order. FirewallMetricsToCloud wraps a slice of entries
 * with the timestamp, trace and agent members, and FloodReport writes the monitor's counters.
 */
#include "firewall/flood_records.h"

#include "cloud/envelope.h"

namespace sv::firewall {

// The member order here is the order in the output, and the publish test matches it as exact text.
void MetricsEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("start", start);
  w.Member("end", end);
  w.Member("entry", entry);
  w.Member("key", key);
  w.Member("action", action);
  w.Member("family", family);
  w.Member("version", version);
  w.Member("packets", packets);
  w.Member("bytes", bytes);
  w.Member("timeout_sec", timeout_sec);
  w.Member("set", set);
  w.EndObject();
}

void FirewallMetricsToCloud::ToJson(JsonWriter& w) const {
  w.BeginObject();
  WriteStampedTimestampMember(w, timestamp_ms);
  Trace trace;
  trace.id = trace_id;
  w.Key("trace");
  w.Value(trace);
  WriteAgentMember(w);
  w.Key("items");
  w.BeginArray();
  // Reads count entries from items without a bounds check, so the pointer must cover a live range
  // of that length.
  for (size_t i = 0; i < count; ++i) w.Value(items[i]);
  w.EndArray();
  w.EndObject();
}

void FloodReport::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("num_scans", num_scans);
  w.Member("scan_elapsed_time_ms", scan_elapsed_time_ms);
  w.Member("breaches_detected", breaches_detected);
  w.Member("events_published", events_published);
  w.Member("ips_blocked", ips_blocked);
  w.Member("ips_logged", ips_logged);
  w.EndObject();
}

}  // namespace sv::firewall
