// The workers of one run that consume the runtime-protection queues:
//
// - RaspDirectMsgHandler: type-10 bodies queued without the reply flag, processed with the
//   waiting flag clear; their RASP items are batched and published under "rasp_signal". A reply
//   value has nobody to go to and is counted ("protect_rasp_unhandled_async_response").
// - RaspDirectActivationHandler: type-9 bodies and RASP items handed over by other parts,
//   batched and published under "activation" with `end` stamped at the flush.
// - ProtectErrorHandler: the extension's error reports (type 11), counted, sampled to the cloud
//   and fed to the log monitor.
//
// Batches are flushed when they hold more than the truncate limit, on a ticker of
// rasp.truncate_interval_sec seconds and at the end of the run. Flushes during the run publish a
// copy on a one-thread pool with a small backlog (a flush that finds the backlog full is dropped
// and counted, "protect_rasp_publish_dropped"); the last flush runs on the worker itself.
//
// Counter names made from message values are clamped to a known set: an error `type` outside
// PHP's error levels and the small integers 0..16 is counted as "protect_error_type_other".
//
// Thread safety: each worker runs on one thread; the functions in RaspWorkerDeps may be called
// from the worker and its publishing pool at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protect/direct_message.h"
#include "protect/direct_requests.h"
#include "protect/direct_settings.h"

namespace sv::protect {

struct RaspWorkerDeps {
  const Clock* clock = nullptr;                                     // REQUIRES: non-null
  std::function<std::shared_ptr<const DirectSettings>()> settings;  // REQUIRES: set
  // Publishes one encoded message under StandardKey(`ns`, trace id). Empty: nothing is sent.
  std::function<Status(const Context& ctx, std::string_view ns, const std::string& trace_id,
                       const std::string& json)>
      publish;
  std::function<int64_t()> now_ms;  // the cloud-corrected clock; REQUIRES: set
  std::function<Result<file::AgentFile>(const Context& ctx, const std::string& path)>
      file_state;                  // empty: every file is unavailable
  LogMonitorFn log_monitor;        // may be empty
  std::function<float()> uniform;  // a uniform float in [0, 1); empty: a seeded generator
};

// `FlushRaspDirectMsgs` ("rasp_signal") and `FlushRaspItems` ("activation", `end` set to now):
// one message with a new trace id; nothing for an empty batch.
Status FlushRaspDirectMsgs(const RaspWorkerDeps& deps, const Context& ctx,
                           const std::vector<RaspItem>& items);
Status FlushRaspItems(const RaspWorkerDeps& deps, const Context& ctx, std::vector<RaspItem> items);

void RaspDirectMsgHandler(const Context& ctx, Channel<std::string>& queue,
                          DirectRequestService& service, const RaspWorkerDeps& deps);
void RaspDirectActivationHandler(const Context& ctx, Channel<std::string>& data,
                                 Channel<RaspItem>& items, const RaspWorkerDeps& deps);
void ProtectErrorHandler(const Context& ctx, Channel<std::string>& queue,
                         const RaspWorkerDeps& deps);

// The counter of an error type: "protect_error_type_<n>" for a known type, else
// "protect_error_type_other".
std::string ErrorTypeCounter(int64_t type);
// Whether an error message reports that the on-disk loader could not be included.
bool IsLoaderIncludeFailure(std::string_view message, std::string_view loader_filename);

}  // namespace sv::protect
