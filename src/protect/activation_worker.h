// The activation worker: activations (message type 2) and executions (type 7) from the
// activation data queue, resolved to their script's file state and handed to the activation
// collator (activation_collator.h). RASP detections (direct_requests.h) take the same path
// (ProcessActivationItem) as kind 2.
//
// A script whose file state is unavailable is still reported, with a fallback file record: the
// signal context's hash and status when the extension sent one (tag "signal"), else the path
// with the detection's file owner or "unknown". Once the run is shutting down (`closed`) items
// are dropped instead of being queued. Each event is resolved on a bounded pool so the worker
// keeps reading while files are hashed; when the pool is full the event is dropped and counted
// ("protect_activation_dropped").
//
// Thread safety: ProcessActivationItem may run on many threads at once.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "protect/activation_collator.h"
#include "protect/router.h"

namespace sv::protect {

struct ActivationWorkerSettings {
  bool route_exec_messages = false;
  std::shared_ptr<const RE2> exec_filter;  // null: no filter
};

struct ActivationWorkerDeps {
  std::function<ActivationWorkerSettings()> settings;  // REQUIRES: set
  std::function<Result<file::AgentFile>(const Context& ctx, const std::string& path)>
      file_state;                // empty: every file is unavailable
  std::function<bool()> closed;  // the run is shutting down; empty: never
  size_t pool_threads = 2;
  size_t pool_backlog = 64;
};

// `processActivationItem`: the item goes to `collator` (blocking) unless the run is closing.
void ProcessActivationItem(const Context& ctx, int kind, Channel<ActivationItem>& collator,
                           ProtectActivationMsg activation, const ActivationWorkerDeps& deps,
                           const std::string& rule_id = "", const std::string& rasp_owner = "");

// `fallbackFileContext`: the record and its tag ("signal" or empty).
std::pair<file::AgentFile, std::string> FallbackFile(const ProtectActivationMsg& activation,
                                                     const std::string& rasp_owner);

// The string arguments of every backtrace frame, in order, joined with single spaces.
std::string JoinedBacktraceArgs(const nlohmann::json& backtrace);

// `ActivationMsgHandler`.
void ActivationMsgHandler(const Context& ctx, Channel<ProtectActivationData>& data,
                          Channel<ActivationItem>& collator, const ActivationWorkerDeps& deps);

}  // namespace sv::protect
