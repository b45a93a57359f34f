/*
 * Handles the inspect_process command. It decodes the settings, then for each directive either
 * inspects one pid or scans the registry's known processes with the kill command's regex
 * compilation and filter. It adds one response item per directive, whose process_debug holds the
 * inspection JSON. The known-process snapshot is taken once, before the loop, and only when some
 * directive lacks a pid, so every criteria directive sees the same list. Cancellation through ctx
 * is checked between directives and between matched processes.
 */
#include "monitor/task_inspect_process.h"

#include <cstdint>

#include "base/log.h"
#include "monitor/task_kill_process.h"

namespace sv::monitor {

InspectProcessSettings DecodeInspectProcessSettings(const commands::TaskObj& command) {
  InspectProcessSettings s;
  // Absent or non-object settings give all defaults, and members of the wrong type are ignored one
  // by one.
  if (!command.settings.has_value() || !command.settings->is_object()) return s;
  const nlohmann::json& j = *command.settings;
  if (auto it = j.find("discard_missing"); it != j.end() && it->is_boolean()) {
    s.discard_missing = it->get<bool>();
  }
  auto int32 = [&](const char* key, int32_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return;
    const int64_t v = it->get<int64_t>();
    // Values outside int32 leave the default: 3000000000 keeps cpu_sample_duration_ms at 0, which
    // later becomes 250 ms.
    if (v >= INT32_MIN && v <= INT32_MAX) out = static_cast<int32_t>(v);
  };
  int32("cpu_sample_duration_ms", s.cpu_sample_duration_ms);
  int32("child_depth", s.child_depth);
  return s;
}

namespace {

void AddInspectionItem(commands::TaskResponse& response, bool success,
                       const commands::Directive* directive, const ProcessInspection* inspection,
                       std::string_view error, const Clock& clock) {
  commands::AddTaskResponseItem(response, success, directive, nullptr, nullptr, error, nullptr,
                                clock);
  // back() is the item AddTaskResponseItem just appended.
  if (inspection != nullptr) response.items.back().process_debug = inspection->ToJsonText();
}

}  // namespace

commands::TaskResponse HandleInspectProcess(const Context& ctx, ProcessRegistry& registry,
                                            const commands::TaskObj& command, const Clock& clock) {
  LogTrace("inspect process handler", {{"task", "inspect_process"}, {"traceid", command.trace.id}});
  commands::TaskResponse response = commands::NewTaskResponse(command, clock);
  const InspectProcessSettings settings = DecodeInspectProcessSettings(command);
  InspectOptions options;
  // Zero or negative durations fall back to 250 ms, so 1 gives a 1 ms sample and -5 gives 250 ms.
  options.cpu_sample = std::chrono::milliseconds(
      settings.cpu_sample_duration_ms > 0 ? settings.cpu_sample_duration_ms : 250);
  options.child_depth = settings.child_depth;
  std::optional<std::vector<ProcessSummary>> known;
  for (const commands::Directive& d : command.directives) {
    // The snapshot is taken only if at least one directive has no pid. Pid-only commands never
    // copy the report.
    if (!d.target.pid.has_value() && !known.has_value()) {
      known = registry.Report().processes;
    }
  }
  for (const commands::Directive& d : command.directives) {
    if (ctx.Done()) break;
    const commands::TaskFile& t = d.target;
    // Compiled before the pid check, so an invalid pattern fails the item even when a pid is
    // given.
    auto re = CompileCmdlineRegex(t);
    if (!re.ok()) {
      AddInspectionItem(response, false, &d, nullptr, re.error().code, clock);
      continue;
    }
    if (t.pid.has_value()) {
      auto inspected = InspectPid(ctx, registry, *t.pid, options);
      if (!inspected.ok()) {
        // discard_missing suppresses only not-found results, and every other inspection error is
        // still reported.
        if (inspected.error().code == kProcessNotFound && settings.discard_missing) continue;
        AddInspectionItem(response, false, &d, nullptr, inspected.error().code, clock);
      } else {
        AddInspectionItem(response, true, &d, &inspected.value(), "", clock);
      }
      continue;
    }
    std::optional<ProcessInspection> last;
    std::string last_error;
    bool matched = false;
    // known is set here, because this directive has no pid and the loop above filled it for any
    // such directive.
    for (const ProcessSummary& r : *known) {
      if (ctx.Done()) break;
      if (!r.running || !ProcessMatchesFilter(t, re.value().get(), r)) continue;
      matched = true;
      auto inspected = InspectSummary(ctx, registry, r, options);
      if (inspected.ok()) {
        // Each later match overwrites the earlier outcome, so the item reflects only the last
        // matched process. If A succeeds and then B fails, B's error is reported.
        last = std::move(inspected).value();
        last_error.clear();
      } else {
        last.reset();
        last_error = inspected.error().code;
      }
    }
    if (!matched) {
      // No running process matched, so the item fails with an empty error code.
      AddInspectionItem(response, false, &d, nullptr, "", clock);
    } else if (last.has_value()) {
      AddInspectionItem(response, true, &d, &*last, "", clock);
    } else {
      AddInspectionItem(response, false, &d, nullptr, last_error, clock);
    }
  }
  // The response stays local only when discarding is on and every directive was dropped.
  if (settings.discard_missing && response.items.empty()) response.send_to_cloud = false;
  return response;
}

}  // namespace sv::monitor
