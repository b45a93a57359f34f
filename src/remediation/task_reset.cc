/*
 * Implements the reset command, which returns a file to status none and can undo a lock. Each
 * directive first goes through the path and scan-base checks and then takes one of three routes. A
 * missing file that has a source is recreated from the URL. A file with no source, or whose
 * content already matches the source hash, has its status reset in place and, when a restore
 * context is given, its owner, group and mode set back. Any other file is replaced from the URL,
 * with the admitted device and inode as the expected identity. The restore context is the JSON
 * prior_uid, prior_gid and prior_mode that parseLockRestoreContext reads, and only its permission
 * bits are ever applied as mode.
 */
#include "remediation/task_reset.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "file/safe_file.h"
#include "remediation/task_clean.h"
#include "scan/scan_bases.h"

namespace sv::remediation {

// Empty text, JSON null, or an object with none of the three keys all mean no restore; a key set
// to null counts as missing, and keys other than the three are ignored.
Result<std::optional<LockRestore>> parseLockRestoreContext(std::string_view raw) {
  if (raw.empty()) return std::optional<LockRestore>();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return NewAgentError("invalid_restore_context", e.what());
  }
  if (j.is_null()) return std::optional<LockRestore>();
  // Any other JSON value, such as an array or a number, is refused.
  if (!j.is_object()) return NewAgentError("invalid_restore_context", "context is not an object");
  static constexpr const char* kKeys[] = {"prior_uid", "prior_gid", "prior_mode"};
  std::array<std::optional<uint32_t>, 3> v;
  int present = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto it = j.find(kKeys[i]);
    if (it == j.end() || it->is_null()) continue;
    // Only non-negative integers up to 4294967295 pass; -1, 4294967296 and 1.5 are all refused.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFull) {
      return NewAgentError("invalid_restore_context",
                           std::string(kKeys[i]) + " is not an unsigned 32-bit number");
    }
    v[i] = static_cast<uint32_t>(it->get<uint64_t>());
    ++present;
  }
  if (present == 0) return std::optional<LockRestore>();
  // A context with only one or two of the keys is an error, not a partial restore.
  if (present != 3) {
    return NewAgentError("invalid_restore_context",
                         "prior_uid, prior_gid, and prior_mode are all required");
  }
  return std::optional<LockRestore>(LockRestore{*v[0], *v[1], *v[2]});
}

Status restoreLockedOwnership(const std::string& path, const file::AgentFile& record,
                              const LockRestore& restore) {
  std::optional<FileIdentity> id;
  // With a known inode, the open is tied to the file that was admitted.
  if (record.inode != 0) id = FileIdentity{record.dev, record.inode};
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path, id));
  // Only permission bits: set-id and sticky bits from a context are not restored blindly.
  return setOwnershipModeOn(fd.get(), restore.uid, restore.gid, restore.mode & 0777);
}

// The names are looked up again from the restored ids, not carried over from the record.
void stampRestoredFileState(file::AgentFile& record, const LockRestore& restore) {
  record.owner_id = restore.uid;
  record.group_id = restore.gid;
  record.mode = restore.mode & 0777;
  record.owner = file::LookupUserName(restore.uid);
  record.group = file::LookupGroupName(restore.gid);
}

commands::TaskResponse HandleReset(const Context& ctx, const RemediationEnv& env,
                                   const commands::TaskObj& command) {
  commands::TaskResponse response = commands::NewTaskResponse(command, *env.clock);
  const commands::FileCommandSettings settings = FileSettingsOf(command);
  const std::vector<SorvelConfig> bases =
      env.scan_bases ? env.scan_bases() : std::vector<SorvelConfig>{};
  for (const commands::Directive& original : command.directives) {
    commands::Directive d = original;
    if (d.IsEmpty() || d.target.path.empty()) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("file_not_found", "file_not_found"));
      continue;
    }
    LogTrace("agent instructed to reset file",
             {{"task", "reset"}, {"traceid", command.trace.id}, {"file", d.target.path}});
    if (Status s = CheckTargetPath(d.target.path); !s.ok()) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr, s.error());
      continue;
    }
    // Done before the scan-base check, so a directive refused below still invalidates its hash in
    // the filter.
    if (settings.retain_state && !d.target.sha256.empty() && env.filters != nullptr) {
      env.filters->AddBloomInvalidation(d.target.sha256);
    }
    if (!d.target.force && scan::FindScanBase(bases, d.target.path) == nullptr) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("unknown_scanbase", d.target.path));
      continue;
    }
    // Cron targets skip the size limit and the file-state steps and are answered by
    // RespondCronFromUrl with status none.
    if (d.target.type == "cron") {
      RespondCronFromUrl(ctx, env, d, "none", response);
      continue;
    }
    if (settings.max_file_size_bytes > 0) d.target.size_limit = settings.max_file_size_bytes;
    TargetState state = env.task_file_state(ctx, d.target.path, d.target);
    const bool has_source = !d.source_url.empty() && !d.source_sha256.empty();
    // Only file_not_found together with both a source URL and a source hash leads to recreating
    // the file; other errors fall through to the checks below.
    if (!state.status.ok() && state.status.code() == "file_not_found" && has_source) {
      ReplaceSpec request{.path = d.target.path,
                          .status = "none",
                          .source_url = d.source_url,
                          .source_sha256 = d.source_sha256,
                          .task = command.task};
      // When the context is absent or does not parse, this route takes the parent directory's
      // owner, group and mode instead of failing the directive.
      auto restore = parseLockRestoreContext(d.context);
      if (restore.ok() && restore.value().has_value()) {
        request.uid = restore.value()->uid;
        request.gid = restore.value()->gid;
        request.mode = restore.value()->mode & 0777;
      } else {
        auto pa = ParentAttributes(d.target.path);
        if (!pa.ok()) {
          AddFailure(*env.clock, response, &d, nullptr, nullptr, pa.error());
          continue;
        }
        request.uid = pa.value().uid;
        request.gid = pa.value().gid;
        request.mode = pa.value().mode;
      }
      auto r = ReplaceFileFromURL(ctx, env, request);
      if (!r.ok()) {
        AddFailure(*env.clock, response, &d, nullptr, nullptr, r.error());
      } else {
        CountOwner(env.counts, r.value().owner, false);
        commands::AddTaskResponseItem(response, true, &d, &r.value(), nullptr, "", nullptr,
                                      *env.clock);
      }
      continue;
    }
    // An empty source hash never counts as matching; when the hashes match, a non_matching_sha256
    // state is accepted and nothing is downloaded.
    const bool content_right =
        !d.source_sha256.empty() && state.current.hash.sha256 == d.source_sha256;
    if (!state.status.ok() && !(state.status.code() == "non_matching_sha256" && content_right)) {
      LogTrace("error resetting file", {{"task", "log"},
                                        {"traceid", command.trace.id},
                                        {"file", d.target.path},
                                        {"error", state.status.error().details}});
      AddFailure(*env.clock, response, &d, &state.current, state.prior, state.status.error());
      continue;
    }
    if (d.source_url.empty() || content_right) {
      // The prior state is taken before ResetStatus or any restore changes the record.
      auto prior = ToPriorState(state.current);
      // Parsed before anything changes, so a malformed context fails the directive and leaves the
      // file untouched, as the partial-context test checks.
      auto restore = parseLockRestoreContext(d.context);
      if (!restore.ok()) {
        AddFailure(*env.clock, response, &d, &state.current, prior, restore.error());
        continue;
      }
      // As the marker test shows, this clears the status attribute and the file's log and block
      // markers below agent_dir; a marker that cannot be removed fails the item with
      // file_delete_error.
      if (Status s = ResetStatus(state.current, "none", env.agent_dir); !s.ok()) {
        AddFailure(*env.clock, response, &d, &state.current, prior, s.error());
        continue;
      }
      if (restore.value().has_value()) {
        if (Status s = restoreLockedOwnership(d.target.path, state.current, *restore.value());
            !s.ok()) {
          AddFailure(*env.clock, response, &d, &state.current, prior, s.error());
          continue;
        }
        // The record is updated only after the change on disk has succeeded, so the item reports
        // what is actually on the file.
        stampRestoredFileState(state.current, *restore.value());
      }
      CountOwner(env.counts, state.current.owner, false);
      commands::AddTaskResponseItem(response, true, &d, &state.current, prior, "", nullptr,
                                    *env.clock);
      continue;
    }
    // The replacement keeps the current owner, group and permission bits unless a restore context
    // overrides them; expected ties the replacement to the admitted device and inode.
    ReplaceSpec request{.path = d.target.path,
                        .status = "none",
                        .uid = state.current.owner_id,
                        .gid = state.current.group_id,
                        .mode = state.current.mode & 0777,
                        .source_url = d.source_url,
                        .source_sha256 = d.source_sha256,
                        .task = command.task,
                        .expected = FileIdentity{state.current.dev, state.current.inode}};
    // On this route, unlike the missing-file route, a malformed context fails the directive.
    auto restore = parseLockRestoreContext(d.context);
    if (!restore.ok()) {
      AddFailure(*env.clock, response, &d, &state.current, ToPriorState(state.current),
                 restore.error());
      continue;
    }
    if (restore.value().has_value()) {
      request.uid = restore.value()->uid;
      request.gid = restore.value()->gid;
      request.mode = restore.value()->mode & 0777;
    }
    auto r = ReplaceFileFromURL(ctx, env, request);
    if (!r.ok()) {
      AddFailure(*env.clock, response, &d, &state.current, ToPriorState(state.current), r.error());
      continue;
    }
    CountOwner(env.counts, r.value().owner, false);
    // The prior state is built from the admitted record, from before the replacement.
    commands::AddTaskResponseItem(response, true, &d, &r.value(), ToPriorState(state.current), "",
                                  nullptr, *env.clock);
  }
  return response;
}

}  // namespace sv::remediation
