// What the flood monitor reports: one firewall metrics record per new offence (the record the
// firewall metrics also use), the batch message that carries them to the "firewall" namespace,
// and the monitor's cumulative report for the diagnostics report.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace sv::firewall {

struct MetricsEntry {
  int64_t start = 0;  // Unix milliseconds
  int64_t end = 0;
  std::string entry;  // address or network
  std::string key;
  std::string action;  // "block" or "ignore"
  std::string family;  // "ipv4" or "ipv6"
  std::string version;
  int64_t packets = 0;
  int64_t bytes = 0;
  int64_t timeout_sec = 0;
  std::string set;
  bool operator==(const MetricsEntry&) const = default;
  void ToJson(JsonWriter& w) const;
};

// The published message: `@timestamp`, `trace`, `agent`, `items`.
struct FirewallMetricsToCloud {
  int64_t timestamp_ms = 0;  // stamped by the publisher
  std::string trace_id;
  const MetricsEntry* items = nullptr;  // a batch of a larger list
  size_t count = 0;
  void ToJson(JsonWriter& w) const;
};

struct FloodReport {
  int64_t num_scans = 0;
  int64_t scan_elapsed_time_ms = 0;
  int64_t breaches_detected = 0;
  int64_t events_published = 0;
  int64_t ips_blocked = 0;
  int64_t ips_logged = 0;
  bool operator==(const FloodReport&) const = default;
  void ToJson(JsonWriter& w) const;
};

}  // namespace sv::firewall
