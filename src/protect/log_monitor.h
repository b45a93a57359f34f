// The log monitor: recent problems (log-monitor entries posted by every part, and warnings from
// the logger's hook) grouped by message text, with a count, the first and last time seen and a
// few recent contexts per message. The debug report takes snapshots (and may purge what it took).
//
// Posting never blocks: the input queue holds kInputCapacity items and a post to a full queue is
// dropped and counted ("log_monitor_input_dropped"), so a flood of failures costs the poster one
// lock and nothing else. The store is owned by the worker (Run) and bounded by the limits it
// reads at every input (`log_monitor_limit` entries, 50 when below 1, the least recently seen one
// giving way; `log_monitor_context_limit` contexts per entry, 5 when below 1, the oldest giving
// way). Entries not seen for 24 hours leave at the hourly clean-up.
//
// Snapshot requests come through a queue of one: the snapshot is sent on the request's response
// queue (waiting at most kReplyWait). With purge and an acknowledgement queue, the entries of the
// snapshot are removed only once the requester acknowledges within kAckWait
// ("log_monitor_purge_snapshot_timeout" otherwise); without one they are removed at once.
// Entries that arrive in between stay. "log_monitor_purged" counts each purge, and the result is
// sent on the optional purge-result queue without blocking.
//
// Thread safety: Post and Request from any thread; Run on one worker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace sv {
class JsonWriter;
}

namespace sv::protect {

struct LogMonitorContext {
  std::string context;  // bytes; base64 in JSON
  std::string error;
  std::string protect;
  std::string php;
  std::string rasp_ruleset_version;
  void ToJson(JsonWriter& w) const;
};

struct LogMonitorInput {
  std::string message;
  LogMonitorContext context;
};

// An input with the error's text (code and details) as its `error`.
LogMonitorInput NewLogMonitorInput(std::string_view key, std::string_view context,
                                   const AgentError& error);

struct LogEntry {
  uint32_t id = 0;  // CRC-32 (IEEE) of the message; not serialised
  std::string message;
  std::deque<LogMonitorContext> recent;
  int64_t count = 0;
  int64_t first_seen = 0;  // milliseconds
  int64_t last_seen = 0;
  void ToJson(JsonWriter& w) const;
};

struct LogMonitorRequest {
  bool purge = false;
  std::shared_ptr<Channel<std::vector<LogEntry>>> response;  // may be null
  std::shared_ptr<Channel<bool>> ack;                        // may be null
  std::shared_ptr<Channel<bool>> purge_result;               // may be null
};

struct LogMonitorLimits {
  int64_t entries = 0;   // `log_monitor_limit`
  int64_t contexts = 0;  // `log_monitor_context_limit`
};

class LogMonitor {
 public:
  static constexpr size_t kInputCapacity = 1000;
  static constexpr size_t kRequestCapacity = 1;
  static constexpr int64_t kDefaultEntryLimit = 50;
  static constexpr int64_t kDefaultContextLimit = 5;
  static constexpr Duration kExpiry = std::chrono::hours(24);
  static constexpr Duration kCleanInterval = std::chrono::hours(1);
  static constexpr Duration kAckWait = std::chrono::milliseconds(250);
  static constexpr Duration kReplyWait = std::chrono::milliseconds(250);

  // `limits` is read at every input; empty means the defaults.
  LogMonitor(const Clock& clock, std::function<LogMonitorLimits()> limits);

  // Queues an input without blocking; false (and counted) when the queue is full.
  bool Post(LogMonitorInput input);
  bool Post(std::string_view key, const AgentError& error) {
    return Post(NewLogMonitorInput(key, {}, error));
  }
  // Queues a snapshot request without blocking; false when one is already waiting.
  bool Request(LogMonitorRequest request) { return requests_.TrySend(std::move(request)); }

  // The worker ("LogMonitor"): serves the queues until `ctx` ends.
  void Run(const Context& ctx);

  ChannelStats InputStats() const { return input_.Stats(); }
  ChannelStats RequestStats() const { return requests_.Stats(); }

 private:
  void Add(LogMonitorInput input);
  void Expire();
  void Serve(const Context& ctx, LogMonitorRequest request);
  void Purge(const std::vector<LogEntry>& taken, const LogMonitorRequest& request);

  const Clock& clock_;
  std::function<LogMonitorLimits()> limits_;
  Channel<LogMonitorInput> input_{kInputCapacity};
  Channel<LogMonitorRequest> requests_{kRequestCapacity};
  std::map<uint32_t, LogEntry> entries_;  // owned by Run's thread
};

}  // namespace sv::protect
