/*
 * Turns activation and execution messages into ActivationItems for the collator.
 * ActivationMsgHandler reads each event and counts it, then re-reads settings. It drops executions
 * that are not routed or that match the filter, and it drops malformed JSON. Everything else is
 * submitted to a bounded pool. There ProcessActivationItem looks up the file state, uses
 * FallbackFile when that fails, and sends the item to the collator channel unless the run is
 * closing.
 */
#include "protect/activation_worker.h"

#include "base/base64.h"
#include "base/executor.h"
#include "base/log.h"

namespace sv::protect {

std::pair<file::AgentFile, std::string> FallbackFile(const ProtectActivationMsg& activation,
                                                     const std::string& rasp_owner) {
  file::AgentFile f;
  f.path = activation.path;
  // The signal context is used only when it carries a sha256; otherwise only the path and the
  // owner are filled in.
  if (activation.context && !activation.context->sha256.empty()) {
    const ProtectSignalContext& c = *activation.context;
    f.encoded_path = Base64Encode(activation.path);
    f.hash.sha256 = c.sha256;
    f.size = c.size;
    f.mode = c.mode;
    f.ctime = c.ctime;
    f.mod_date = c.mtime;
    // A missing uid or gid stores id 0, but names the owner or group "unknown".
    f.owner_id = c.uid.value_or(0);
    f.group_id = c.gid.value_or(0);
    f.owner = c.uid ? file::LookupUserName(*c.uid) : "unknown";
    f.group = c.gid ? file::LookupGroupName(*c.gid) : "unknown";
    return {std::move(f), "signal"};
  }
  f.owner = rasp_owner.empty() ? "unknown" : rasp_owner;
  return {std::move(f), ""};
}

void ProcessActivationItem(const Context& ctx, int kind, Channel<ActivationItem>& collator,
                           ProtectActivationMsg activation, const ActivationWorkerDeps& deps,
                           const std::string& rule_id, const std::string& rasp_owner) {
  ActivationItem item;
  item.kind = kind;
  item.rule_id = rule_id;
  item.rasp_owner = rasp_owner;
  std::optional<Result<file::AgentFile>> state;
  // With no file_state hook, state stays empty and the item takes the fallback path.
  if (deps.file_state) state.emplace(deps.file_state(ctx, activation.path));
  // closed is read after the file lookup and checked only before the send, so a closing run still
  // posts the unavailable counter but sends nothing.
  const bool closed = deps.closed && deps.closed();
  if (!state || !state->ok()) {
    // For kind 0 this posts "protect_activation_file_unavailable".
    PostCounter("protect_" + std::string(ActivationKindName(kind)) + "_file_unavailable");
    auto [f, tag] = FallbackFile(activation, rasp_owner);
    item.file = std::move(f);
    if (!tag.empty()) item.tags.insert(tag);
  } else {
    item.file = std::move(*state).value();
  }
  if (closed) return;
  item.activation = std::move(activation);
  collator.Send(std::move(item), ctx);
}

std::string JoinedBacktraceArgs(const nlohmann::json& backtrace) {
  std::string out;
  if (!backtrace.is_array()) return out;
  for (const auto& frame : backtrace) {
    if (!frame.is_object()) continue;
    auto args = frame.find("args");
    if (args == frame.end() || !args->is_array()) continue;
    // Frames with args ["curl","-o"] and [3,"evil.sh"] give "curl -o evil.sh".
    for (const auto& a : *args) {
      if (!a.is_string()) continue;
      if (!out.empty()) out.push_back(' ');
      out += a.get<std::string>();
    }
  }
  return out;
}

void ActivationMsgHandler(const Context& ctx, Channel<ProtectActivationData>& data,
                          Channel<ActivationItem>& collator, const ActivationWorkerDeps& deps) {
  // The thread count and the backlog are each raised to at least 1.
  Executor pool("protect-activation", std::max<size_t>(1, deps.pool_threads),
                std::max<size_t>(1, deps.pool_backlog));
  while (auto in = data.Receive(ctx)) {
    const int kind = static_cast<int>(in->kind);
    // Kinds outside 0..2 are counted and skipped before their names are looked up.
    if (kind < 0 || kind > 2) {
      PostCounter("protect_activation_invalid");
      continue;
    }
    const std::string counter = "protect_" + std::string(ActivationKindName(kind));
    PostCounter(counter);
    // Settings are read per event, so a change to routing or the filter applies from the next
    // message on.
    const ActivationWorkerSettings s = deps.settings();
    if (kind == 1 && !s.route_exec_messages) continue;
    auto msg = DecodeActivation(in->body, counter + "_malformed");
    if (!msg.ok()) {
      PostCounter(counter + "_malformed");
      LogWarning("bad activation json from protect", {{"path", ""}, {"json", in->body}});
      continue;
    }
    // A filter match anywhere in the joined args drops the execution.
    if (kind == 1 && s.exec_filter != nullptr &&
        RE2::PartialMatch(JoinedBacktraceArgs(msg.value().backtrace), *s.exec_filter)) {
      continue;
    }
    // The decoded message is held in a shared_ptr so the submitted lambda stays copyable; the task
    // moves it out once.
    auto shared = std::make_shared<ProtectActivationMsg>(std::move(msg).value());
    const bool queued = pool.TrySubmit([&ctx, kind, &collator, shared, &deps] {
      ProcessActivationItem(ctx, kind, collator, std::move(*shared), deps);
    });
    // When the pool is full, the event is dropped.
    if (!queued) PostCounter("protect_activation_dropped");
  }
  pool.Shutdown();
  LogTrace("shutdown", {{"worker", "ActivationMsgHandler"}});
}

}  // namespace sv::protect
