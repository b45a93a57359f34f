#include "cloud/stats.h"

#include "base/error.h"
#include "base/log.h"
#include "base/wait_set.h"

namespace sv::cloud {

SorvelStats::SorvelStats() = default;

bool SorvelStats::Post(std::string_view name) {
  if (data_.TrySend(std::string(name))) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void SorvelStats::Answer(uint64_t request, const CounterMap& counts) {
  // The worker is the only sender on the response queue: an untaken (late) answer is replaced,
  // never waited on.
  struct Answer a {
    request, counts
  };
  if (response_.TrySend(std::move(a))) return;
  (void)response_.TryReceive();
  (void)response_.TrySend({request, counts});
}

void SorvelStats::Run(const Context& ctx) {
  CounterMap counts;
  WaitSet ws(ctx);
  ws.OnReceive<std::string>(data_, [&](std::optional<std::string> name) {
    if (name) ++counts[*name];
  });
  ws.OnReceive<uint64_t>(request_, [&](std::optional<uint64_t> req) {
    if (req) Answer(*req, counts);
  });
  while (ws.Wait() != WaitSet::kDone) {
  }
  LogInfo("stats worker shutting down on signal");
}

std::optional<CounterMap> SorvelStats::Snapshot(const Context& ctx, Duration wait) {
  MutexLock lock(snapshot_mu_);
  while (response_.TryReceive()) {
  }
  uint64_t id = next_request_.fetch_add(1);
  if (request_.TrySend(id)) {
    last_posted_ = id;
  } else if (last_posted_ != 0) {
    // The queue was full, so the earlier requester's request was still queued: its answer is
    // computed after now and is as fresh as ours would be.
    id = last_posted_;
  } else {
    return std::nullopt;
  }
  Context limited = ctx.WithTimeout(wait);
  for (;;) {
    std::optional<struct Answer> a = response_.Receive(limited);
    if (!a) return std::nullopt;
    if (a->request == id) return std::move(a->counts);
  }
}

std::map<std::string, ChannelStats> SorvelStats::ChannelStatistics() const {
  return {{"data", data_.Stats()}, {"request", request_.Stats()}, {"response", response_.Stats()}};
}

void InstallStatsCounterSink(SorvelStats& stats) {
  InstallCounterSink([&stats](std::string_view name) { stats.Post(name); });
}

void UninstallStatsCounterSink() { InstallCounterSink(nullptr); }

}  // namespace sv::cloud
