/*
 * Implements the log monitor's worker side. Inputs are grouped under a CRC-32 of their message
 * text and bounded by limits read on every input. Entries are expired hourly and handed out as
 * snapshots that may be purged. Post only queues into a non-blocking channel. Run's WaitSet then
 * calls Add, Serve and Expire one at a time on the worker thread, so entries_ is never touched
 * concurrently. Serve copies the store before replying, and Purge erases by id the entries that
 * copy held.
 */
#include "protect/log_monitor.h"

#include <zlib.h>

#include <algorithm>

#include "base/json_writer.h"
#include "base/timer.h"
#include "base/wait_set.h"

namespace sv::protect {
namespace {

// The CRC is seeded with 0 over the message bytes. Two texts with the same checksum share one
// entry, which keeps the first text.
uint32_t MessageId(std::string_view message) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(message.data()),
                                       static_cast<uInt>(message.size())));
}

}  // namespace

void LogMonitorContext::ToJson(JsonWriter& w) const {
  w.BeginObject();
  // The context goes through BytesOmitEmpty, so it is base64 in JSON. Empty members are left out.
  w.BytesOmitEmpty("context", context);
  w.StringOmitEmpty("error", error);
  w.StringOmitEmpty("protect", protect);
  w.StringOmitEmpty("php", php);
  w.StringOmitEmpty("rasp_ruleset_version", rasp_ruleset_version);
  w.EndObject();
}

void LogEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("message", message);
  // recent is always written, as an empty array when it holds nothing. id is not written.
  w.Key("recent");
  w.Array(recent, [](JsonWriter& jw, const LogMonitorContext& c) { c.ToJson(jw); });
  w.Member("count", count);
  w.Member("first_seen", first_seen);
  w.Member("last_seen", last_seen);
  w.EndObject();
}

LogMonitorInput NewLogMonitorInput(std::string_view key, std::string_view context,
                                   const AgentError& error) {
  LogMonitorInput in;
  in.message = std::string(key);
  in.context.context = std::string(context);
  // The code alone when details are empty, otherwise code: details. So code e with details 6 gives
  // e: 6.
  in.context.error = error.details.empty() ? error.code : error.code + ": " + error.details;
  return in;
}

LogMonitor::LogMonitor(const Clock& clock, std::function<LogMonitorLimits()> limits)
    : clock_(clock), limits_(std::move(limits)) {}

bool LogMonitor::Post(LogMonitorInput input) {
  // TrySend never waits; a full queue drops the input.
  if (input_.TrySend(std::move(input))) return true;
  PostCounter("log_monitor_input_dropped");
  return false;
}

void LogMonitor::Add(LogMonitorInput input) {
  // Limits are read per input, so a settings change applies to the next one. Values below 1 fall
  // back: 0 and 0 give 50 entries and 5 contexts.
  const LogMonitorLimits limits = limits_ ? limits_() : LogMonitorLimits{};
  const int64_t max_entries = limits.entries < 1 ? kDefaultEntryLimit : limits.entries;
  const int64_t max_contexts = limits.contexts < 1 ? kDefaultContextLimit : limits.contexts;
  const int64_t now = clock_.WallNowMs();
  const uint32_t id = MessageId(input.message);
  if (auto it = entries_.find(id); it != entries_.end()) {
    LogEntry& e = it->second;
    ++e.count;
    e.last_seen = now;
    // The oldest contexts leave from the front. With a limit of 5, the sixth occurrence drops the
    // first context.
    e.recent.push_back(std::move(input.context));
    while (static_cast<int64_t>(e.recent.size()) > max_contexts) e.recent.pop_front();
    return;
  }
  LogEntry e;
  e.id = id;
  e.message = std::move(input.message);
  e.recent.push_back(std::move(input.context));
  e.count = 1;
  e.first_seen = e.last_seen = now;
  entries_.emplace(id, std::move(e));
  // A loop, so lowering the limit trims several entries at once. Each pass scans linearly, and
  // min_element picks the first minimum in id order on a tie.
  while (static_cast<int64_t>(entries_.size()) > max_entries) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
    entries_.erase(oldest);
  }
}

void LogMonitor::Expire() {
  // The comparison is strict, so an entry seen exactly 24 hours ago stays until the next clean-up.
  const int64_t limit =
      clock_.WallNowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kExpiry).count();
  std::erase_if(entries_, [&](const auto& e) { return e.second.last_seen < limit; });
}

void LogMonitor::Purge(const std::vector<LogEntry>& taken, const LogMonitorRequest& request) {
  // Runs on the worker right after the snapshot, so the entries cannot change in between. Inputs
  // posted meanwhile wait in the queue and are added afterwards.
  for (const LogEntry& e : taken) entries_.erase(e.id);
  PostCounter("log_monitor_purged");
  // Non-blocking: a full result queue loses the outcome.
  if (request.purge_result) (void)request.purge_result->TrySend(true);
}

void LogMonitor::Serve(const Context& ctx, LogMonitorRequest request) {
  std::vector<LogEntry> snapshot;
  // A copy, so the requester never reads entries_ from another thread.
  snapshot.reserve(entries_.size());
  for (const auto& [id, e] : entries_) snapshot.push_back(e);
  // If the requester does not receive within kReplyWait, the snapshot is lost. The purge below
  // still goes ahead regardless of how the send went.
  if (request.response) {
    (void)request.response->Send(snapshot, ctx.WithTimeout(kReplyWait));
  }
  if (!request.purge) return;
  if (!request.ack) {
    Purge(snapshot, request);
    return;
  }
  // The requester acknowledges once it has the snapshot safely; only then do its entries go.
  Context wait = ctx.WithTimeout(kAckWait);
  // The worker blocks here for up to kAckWait, so inputs and the clean-up timer wait too.
  std::optional<bool> ack = request.ack->Receive(wait);
  // An explicit false is treated like a timeout: nothing is purged.
  if (ack.has_value() && *ack) {
    Purge(snapshot, request);
    return;
  }
  // An ended context is not counted as a timeout, but false is still reported.
  if (!ctx.Done()) PostCounter("log_monitor_purge_snapshot_timeout");
  if (request.purge_result) (void)request.purge_result->TrySend(false);
}

void LogMonitor::Run(const Context& ctx) {
  // The timer runs on the injected clock, so a fake clock drives expiry in tests.
  std::unique_ptr<Timer> clean = Timer::Periodic(clock_, kCleanInterval);
  WaitSet ws(ctx);
  ws.OnReceive<LogMonitorInput>(input_, [this](std::optional<LogMonitorInput> in) {
    if (in) Add(std::move(*in));
  });
  ws.OnReceive<LogMonitorRequest>(requests_, [this, &ctx](std::optional<LogMonitorRequest> r) {
    if (r) Serve(ctx, std::move(*r));
  });
  ws.OnTimer(*clean, [this] { Expire(); });
  // Each Wait runs the handler of a ready case. The loop ends when Wait reports kDone.
  while (ws.Wait() != WaitSet::kDone) {
  }
}

}  // namespace sv::protect
