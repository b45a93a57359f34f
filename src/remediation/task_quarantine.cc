/*
 * Implements the quarantine command, together with the path check, the settings decoding and the
 * failure-item builder that the lock and reset handlers also use. HandleQuarantine sends each
 * directive down one of three routes according to its target. Crontab targets go to quarantineCron
 * and directories go to quarantineDirectory. Files first pass the path and scan-base checks and
 * then go to handleOneFile, which fetches the target state and moves the file through a
 * Quarantiner created once per command. Every outcome becomes a response item through AddFailure
 * or UpdateTaskResponseQuarantine, and the loop goes on to the next directive.
 */
#include "remediation/task_quarantine.h"

#include "base/log.h"
#include "file/safe_file.h"
#include "os/fs.h"
#include "scan/scan_bases.h"

namespace sv::remediation {

// Paths from the cloud must be plain absolute paths: no "..", ".", empty segments or control
// characters that could make a log line or a later path test mean something else.
Status CheckTargetPath(std::string_view path) {
  // Empty and relative paths fail first, before any character is examined.
  if (path.empty() || path.front() != '/') {
    return NewAgentError("invalid_path", "Absolute path required");
  }
  for (char c : path) {
    // The cast keeps bytes of 0x80 and above, such as UTF-8, from reading as negative; only bytes
    // below 0x20 and 0x7f are refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return NewAgentError("invalid_path", "path contains control characters");
    }
  }
  // Any path that CleanPath would rewrite is refused; a path such as /base/u/../../../etc/passwd
  // normalizes to a different string and fails here.
  if (scan::CleanPath(path) != path) {
    return NewAgentError("invalid_path", "path is not clean");
  }
  return Status::Ok();
}

commands::FileCommandSettings FileSettingsOf(const commands::TaskObj& command) {
  // Missing settings and undecodable settings both fall back to default settings; a decode error
  // is not reported.
  if (!command.settings.has_value()) return {};
  auto s = commands::DecodeFileCommandSettings(*command.settings);
  return s.ok() ? s.value() : commands::FileCommandSettings{};
}

void AddFailure(const Clock& clock, commands::TaskResponse& response,
                const commands::Directive* directive, const file::AgentFile* record,
                std::shared_ptr<const file::PriorAgentFileState> prior, const AgentError& error) {
  commands::TaskItemContext ctx;
  // The item's error field takes the code and its context takes the details, which is how the
  // tests read them.
  ctx.WithError(error.details);
  // An empty record is dropped, so a failure item never carries a blank file.
  const file::AgentFile* rec = record != nullptr && !record->IsEmpty() ? record : nullptr;
  commands::AddTaskResponseItem(response, false, directive, rec, std::move(prior), error.code, &ctx,
                                clock);
}

void UpdateTaskResponseQuarantine(const RemediationEnv& env, const Quarantiner& q, bool success,
                                  const commands::Directive* directive,
                                  const file::AgentFile* record, const QuarantineMove& move,
                                  const Status& error, commands::TaskResponse& response) {
  // Without success or a record, an item is added only when error is set; otherwise nothing is
  // added.
  if (!success || record == nullptr) {
    if (!error.ok()) AddFailure(*env.clock, response, directive, record, nullptr, error.error());
    return;
  }
  // The quarantined record and the prior state both come from the Quarantiner, built from the
  // record given and the move.
  auto [quarantined, prior] = q.QuarantineSuccessState(*record, move);
  // Counted under the owner in the record given, not under the quarantined record's owner.
  CountOwner(env.counts, record->owner, true);
  commands::AddTaskResponseItem(response, true, directive, &quarantined, prior, "", nullptr,
                                *env.clock);
}

Result<file::AgentFile> quarantineCron(const Context& ctx, const RemediationEnv& env,
                                       const commands::Directive& directive) {
  const commands::TaskFile& t = directive.target;
  // Path, sha256 and user are each required and are checked in that order; the first one missing
  // names the error.
  if (t.path.empty()) return NewAgentError("target_required", "target required");
  if (t.sha256.empty()) return NewAgentError("target_sha256_required", "target sha256 required");
  if (t.user.empty()) return NewAgentError("target_user_required", "target user required");
  // Without a crontab helper, every cron directive is rejected as target_user_rejected.
  if (env.cron == nullptr || !isCronUserEligible(t.user, env.uid_min, *env.users)) {
    return NewAgentError("target_user_rejected", "user not eligible for cron operations");
  }
  // Only the path is passed, so the directive's sha256 and size limit play no part in this state
  // check; the hash is compared against the crontab below instead.
  TargetState state = env.task_file_state(ctx, t.path, commands::TaskFile{.path = t.path});
  RETURN_IF_ERROR(state.status);
  auto hash = env.cron->existingCronHash(ctx, t.user);
  if (!hash.ok()) {
    // A missing crontab keeps its own file_not_found code; other lookup errors become
    // cron_quarantine_failed and keep the original details.
    if (hash.error().code == "file_not_found") return hash.error();
    return NewAgentError("cron_quarantine_failed", hash.error().details);
  }
  // Case is ignored, so an uppercase hex digest matches the same digest in lowercase.
  if (!EqualsIgnoreCase(hash.value(), t.sha256)) {
    return NewAgentError("non_matching_sha256", "crontab changed since the command was issued");
  }
  if (Status s = env.cron->clearCron(ctx, t.user); !s.ok()) {
    return NewAgentError("cron_quarantine_failed", s.error().details);
  }
  // After clearing, the path gets back the owner and group recorded before; a file that no longer
  // exists is not an error.
  Status own = setOwnershipNoFollow(t.path, state.current.owner_id, state.current.group_id);
  if (!own.ok() && own.error().code != "file_not_found") return own.error();
  state.current.status = "quarantined";
  return state.current;
}

namespace {

// Runs the file route of a quarantine after the path and scan-base checks: the state check, then
// the move into quarantine under the matched base, then the success item.
void handleOneFile(const Context& ctx, const RemediationEnv& env, const Quarantiner& q,
                   const std::string& path, const SorvelConfig& base,
                   const commands::Directive& directive, bool retain_state,
                   commands::TaskResponse& response) {
  if (path.empty()) {
    AddFailure(*env.clock, response, &directive, nullptr, nullptr,
               NewAgentError("file_not_found", "file_not_found"));
    return;
  }
  // The hash is offered to the known-malicious filter before the state check, so it is added even
  // when the file is refused later.
  if (retain_state && !directive.target.sha256.empty() && env.filters != nullptr) {
    env.filters->AddKnownMaliciousIfRoom(directive.target.sha256);
  }
  TargetState state = env.task_file_state(ctx, path, directive.target);
  if (!state.status.ok()) {
    AddFailure(*env.clock, response, &directive, &state.current, state.prior, state.status.error());
    return;
  }
  auto moved = q.performFileQuarantine(&state.current, &base);
  if (!moved.ok()) {
    AddFailure(*env.clock, response, &directive, &state.current, state.prior, moved.error());
    return;
  }
  UpdateTaskResponseQuarantine(env, q, true, &directive, &state.current, moved.value(),
                               Status::Ok(), response);
}

}  // namespace

commands::TaskResponse HandleQuarantine(const Context& ctx, const RemediationEnv& env,
                                        const commands::TaskObj& command) {
  LogTrace("quarantine handler", {{"task", "quarantine"}, {"traceid", command.trace.id}});
  commands::TaskResponse response = commands::NewTaskResponse(command, *env.clock);
  const commands::FileCommandSettings settings = FileSettingsOf(command);
  const std::vector<SorvelConfig> bases =
      env.scan_bases ? env.scan_bases() : std::vector<SorvelConfig>{};
  // One Quarantiner serves every directive in the command.
  Quarantiner q(*env.clock);
  for (const commands::Directive& original : command.directives) {
    commands::Directive d = original;
    // A directive needs a path or a directory; with neither, it is reported as file_not_found.
    if (d.IsEmpty() || (d.target.path.empty() && d.target.directory.empty())) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("file_not_found", "file_not_found"));
      continue;
    }
    if (settings.max_file_size_bytes > 0) d.target.size_limit = settings.max_file_size_bytes;
    // Cron targets are handled before the directory and path rules, so their path does not go
    // through CheckTargetPath.
    if (d.target.type == "cron") {
      auto r = quarantineCron(ctx, env, d);
      if (!r.ok()) {
        AddFailure(*env.clock, response, &d, nullptr, nullptr, r.error());
      } else {
        // An empty QuarantineMove is passed, because a crontab is cleared rather than moved.
        UpdateTaskResponseQuarantine(env, q, true, &d, &r.value(), QuarantineMove{}, Status::Ok(),
                                     response);
      }
      continue;
    }
    if (!d.target.directory.empty()) {
      if (Status s = CheckTargetPath(d.target.directory);
          !s.ok() && d.target.directory.front() == '/') {
        AddFailure(*env.clock, response, &d, nullptr, nullptr, s.error());
        continue;
      }
      // Directories are checked against the whole list of scan bases, not against one matched
      // base.
      DirQuarantineOutcome out = quarantineDirectory(ctx, d.target.directory, bases);
      // The outcome's record may be absent; a failure item is then built without one.
      const file::AgentFile* rec = out.record.has_value() ? &*out.record : nullptr;
      if (!out.status.ok()) {
        AddFailure(*env.clock, response, &d, rec, nullptr, out.status.error());
      } else {
        CountOwner(env.counts, rec->owner, true);
        commands::AddTaskResponseItem(response, true, &d, rec, nullptr, "", nullptr, *env.clock);
      }
      continue;
    }
    if (Status s = CheckTargetPath(d.target.path); !s.ok()) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr, s.error());
      continue;
    }
    // Unlike lock and reset, there is no force bypass here, and the error code is no_scan_base.
    const SorvelConfig* base = scan::FindScanBase(bases, d.target.path);
    if (base == nullptr) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("no_scan_base", kNoScanBaseDetails));
      continue;
    }
    handleOneFile(ctx, env, q, d.target.path, *base, d, settings.retain_state, response);
  }
  return response;
}

}  // namespace sv::remediation
