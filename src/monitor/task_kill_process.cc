/*
 * Handles kill_process. Each directive either kills one pid after the registry runs
 * CheckProcessBeforeKill on its record, or kills every registry process that ProcessMatchesFilter
 * accepts. The filter scan is retried up to process_retries more times while nothing matches. Both
 * paths share CompileCmdlineRegex, where a null regex means no cmdline criterion. Items carry the
 * affected record's JSON. discard_missing drops not-found pid items and the no-match item, and
 * when no items remain it keeps the response from the cloud.
 */
#include "monitor/task_kill_process.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"

namespace sv::monitor {
namespace {

// Compares case-insensitively: "ABC1" equals "abc1". Any difference in length fails, so an empty
// record hash never equals a non-empty target hash.
bool SameHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool CmdlineMatches(const RE2& re, const ProcessSummary& record) {
  // An empty cmdline never matches, not even a pattern such as "^$".
  return !record.cmdline.empty() && RE2::PartialMatch(record.cmdline, re);
}

}  // namespace

KillProcessSettings DecodeKillProcessSettings(const commands::TaskObj& command) {
  KillProcessSettings s;
  if (!command.settings.has_value() || !command.settings->is_object()) return s;
  auto it = command.settings->find("discard_missing");
  if (it != command.settings->end() && it->is_boolean()) s.discard_missing = it->get<bool>();
  return s;
}

Result<std::shared_ptr<const RE2>> CompileCmdlineRegex(const commands::TaskFile& target) {
  const std::string& pattern = target.process_cmdline_regex;
  // ".*" would accept everything, so it yields a null regex like the empty pattern. A directive
  // whose only criterion is ".*" therefore names nothing in ProcessMatchesFilter.
  if (pattern.empty() || pattern == ".*") return std::shared_ptr<const RE2>();
  RE2::Options opts;
  // Turning logging off reports a bad pattern only through the returned error, whose code is RE2's
  // message, such as "missing ]: [".
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return MakeAgentError(re->error(), "process_cmdline_regex: " + pattern);
  return std::shared_ptr<const RE2>(std::move(re));
}

Status CheckProcessBeforeKill(const commands::TaskFile& t, const RE2* cmdline,
                              const ProcessSummary& r) {
  // The error code doubles as the message.
  auto fail = [](std::string_view code) { return MakeAgentError(code, std::string(code)); };
  if (!t.executable.empty() && t.executable != r.executable) {
    return fail("non_matching_executable");
  }
  if (!t.executable_sha256.empty() && !SameHex(t.executable_sha256, r.file.sha256)) {
    return fail("non_matching_executable_sha256");
  }
  if (!t.process_sha256.empty() && !SameHex(t.process_sha256, r.sha256)) {
    return fail("non_matching_process_sha256");
  }
  if (!t.process_username.empty() && t.process_username != r.username) {
    return fail("non_matching_username");
  }
  if (cmdline != nullptr && !CmdlineMatches(*cmdline, r)) return fail("non_matching_cmdline");
  if (!t.process_cwd.empty() && t.process_cwd != r.cwd) return fail("non_matching_cwd");
  // An unknown ctime comparison counts as stale, so correlation fails unless the file is known to
  // predate the process.
  if (t.executable_ctime_correlation && r.context.executable_ctime_stale.value_or(true)) {
    return fail("executable_ctime_correlation_failure");
  }
  return Status::Ok();
}

bool ProcessMatchesFilter(const commands::TaskFile& t, const RE2* cmdline,
                          const ProcessSummary& r) {
  // Only executable, username, executable hash, cmdline and cwd count as naming something. A
  // target with just process_sha256 or ctime correlation matches no process.
  const bool names_something = !t.executable.empty() || !t.process_username.empty() ||
                               !t.executable_sha256.empty() || cmdline != nullptr ||
                               !t.process_cwd.empty();
  if (!names_something) return false;
  if (!t.executable.empty() && t.executable != r.executable) return false;
  if (!t.process_username.empty() && t.process_username != r.username) return false;
  if (!t.executable_sha256.empty() && !SameHex(t.executable_sha256, r.file.sha256)) return false;
  if (!t.process_sha256.empty() && !SameHex(t.process_sha256, r.sha256)) return false;
  if (cmdline != nullptr && !CmdlineMatches(*cmdline, r)) return false;
  if (!t.process_cwd.empty() && t.process_cwd != r.cwd) return false;
  if (t.executable_ctime_correlation && r.context.executable_ctime_stale.value_or(true)) {
    return false;
  }
  return true;
}

void AddProcessItem(commands::TaskResponse& response, bool success,
                    const commands::Directive* directive, const ProcessSummary* record,
                    std::string_view error, const Clock& clock) {
  commands::AddTaskResponseItem(response, success, directive, nullptr, nullptr, error, nullptr,
                                clock);
  // back() is the item AddTaskResponseItem just appended.
  if (record != nullptr) response.items.back().process = record->ToJsonText();
}

commands::TaskResponse HandleKillProcess(const Context& ctx, ProcessRegistry& registry,
                                         const commands::TaskObj& command, const Clock& clock) {
  LogTrace("kill process handler", {{"task", "kill_process"}, {"traceid", command.trace.id}});
  commands::TaskResponse response = commands::NewTaskResponse(command, clock);
  const KillProcessSettings settings = DecodeKillProcessSettings(command);
  for (const commands::Directive& d : command.directives) {
    if (ctx.Done()) break;
    const commands::TaskFile& t = d.target;
    auto re = CompileCmdlineRegex(t);
    if (!re.ok()) {
      AddProcessItem(response, false, &d, nullptr, re.error().code, clock);
      continue;
    }
    const RE2* cmdline = re.value().get();
    if (t.pid.has_value()) {
      // The registry runs the check on its own record of the pid, and a failing check's code
      // becomes the item's error.
      auto killed = registry.KillProcessById(
          *t.pid, [&](ProcessSummary& r) { return CheckProcessBeforeKill(t, cmdline, r); });
      if (!killed.ok()) {
        if (killed.error().code == kProcessNotFound && settings.discard_missing) continue;
        AddProcessItem(response, false, &d, nullptr, killed.error().code, clock);
      } else {
        AddProcessItem(response, true, &d, &killed.value(), "", clock);
      }
      continue;
    }
    // Criteria that involve a hash need the hashes resolved before they are compared.
    const bool resolve =
        !t.executable_sha256.empty() || !t.process_sha256.empty() || t.executable_ctime_correlation;
    std::vector<ProcessOperationResult> results;
    // process_retries 2 allows three scans, and a negative value still allows one.
    for (int32_t attempt = 0; attempt <= std::max<int32_t>(t.process_retries, 0); ++attempt) {
      results = registry.KillProcessesByFilter(
          [&](const ProcessSummary& r) { return ProcessMatchesFilter(t, cmdline, r); }, resolve);
      // Stops at the first scan that finds anything, or when cancelled.
      if (!results.empty() || ctx.Done()) break;
    }
    for (const ProcessOperationResult& r : results) {
      AddProcessItem(response, r.success, &d, &r.process, r.error, clock);
    }
    // Without matches, one failure item is added unless discard_missing drops it.
    if (results.empty() && !settings.discard_missing) {
      AddProcessItem(response, false, &d, nullptr, kNoMatchingProcesses, clock);
    }
  }
  // Only when discarding is on and every directive produced nothing.
  if (settings.discard_missing && response.items.empty()) response.send_to_cloud = false;
  return response;
}

}  // namespace sv::monitor
