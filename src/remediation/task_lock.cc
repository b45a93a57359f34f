/*
 * Locks files for the lock command. HandleLock screens each directive in turn: a non-empty path, a
 * clean absolute path, a path inside a scan base unless the directive is forced, and an effective
 * uid of 0. It then fetches the target state through env.task_file_state and hands the record to
 * lockRegularFile, which changes owner, group and mode through an opened descriptor and then
 * rewrites the record. The prior owner, group and mode go into the item context before the record
 * is touched, so the caller can send them back as a reset context. Each refused directive becomes
 * a failure item and the loop goes on to the next one.
 */
#include "remediation/task_lock.h"

#include "base/log.h"
#include "file/safe_file.h"
#include "scan/scan_bases.h"

namespace sv::remediation {

// An exact match is needed: uid 0, gid 0, and permission plus special bits equal to 0400 after the
// file type is masked off; 0600 or 04400 do not count as locked.
bool isRootLockMode(const struct stat& st) {
  return st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0400;
}

Result<std::shared_ptr<file::PriorAgentFileState>> lockRegularFile(const std::string& path,
                                                                   file::AgentFile& record) {
  // Identity of the admitted file; inode 0 is taken as unknown, and then no identity is passed to
  // the open.
  std::optional<FileIdentity> id;
  if (record.inode != 0) id = FileIdentity{record.dev, record.inode};
  // Opening once and working on the descriptor keeps the stat and the change on the same file; a
  // symlink at the path is refused, as the test's link case shows.
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path, id));
  auto st = Fstat(fd.get());
  if (!st.ok()) return NewAgentError("file_read_error", st.error().Message());
  // Checked on the opened file, not on the record, so a second lock fails with cannot_lock and
  // leaves the file as it is.
  if (isRootLockMode(st.value())) {
    return NewAgentError("cannot_lock", "file is already uid 0 gid 0 mode 0400");
  }
  // Taken before the record is rewritten, so the prior state holds the owner, group and mode from
  // before the lock.
  auto prior = ToPriorState(record);
  // The record is rewritten only after this call succeeds; on failure the caller gets the error
  // and a record that still shows the unlocked values.
  RETURN_IF_ERROR(setOwnershipModeOn(fd.get(), 0, 0, 0400));
  record.owner_id = 0;
  record.group_id = 0;
  record.mode = 0400;
  record.owner = "root";
  record.group = "root";
  record.status = "locked";
  return prior;
}

commands::TaskResponse HandleLock(const Context& ctx, const RemediationEnv& env,
                                  const commands::TaskObj& command) {
  commands::TaskResponse response = commands::NewTaskResponse(command, *env.clock);
  const commands::FileCommandSettings settings = FileSettingsOf(command);
  // Scan bases are read once per command; without a provider the list is empty, and only forced
  // directives pass the base check.
  const std::vector<SorvelConfig> bases =
      env.scan_bases ? env.scan_bases() : std::vector<SorvelConfig>{};
  for (const commands::Directive& original : command.directives) {
    // Cancellation is checked before each directive; directives after that point get no item at
    // all.
    if (ctx.Done()) break;
    // A copy, because the size limit may be overwritten and failure items point at this copy.
    commands::Directive d = original;
    if (d.IsEmpty() || d.target.path.empty()) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("file_not_found", "file_not_found"));
      continue;
    }
    if (Status s = CheckTargetPath(d.target.path); !s.ok()) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr, s.error());
      continue;
    }
    // force skips only the scan-base check; the path rules above still apply.
    if (!d.target.force && scan::FindScanBase(bases, d.target.path) == nullptr) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("unknown_scanbase", d.target.path));
      continue;
    }
    // Checked per directive, so an unprivileged command with two directives gets two
    // insufficient_privilege items.
    if (env.effective_uid() != 0) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("insufficient_privilege", "lock requires a privileged agent"));
      continue;
    }
    // Only a positive command-level limit overrides the directive's own size_limit; 0 keeps it.
    if (settings.max_file_size_bytes > 0) d.target.size_limit = settings.max_file_size_bytes;
    TargetState state = env.task_file_state(ctx, d.target.path, d.target);
    if (!state.status.ok()) {
      AddFailure(*env.clock, response, &d, &state.current, state.prior, state.status.error());
      continue;
    }
    commands::TaskItemContext item_ctx;
    // Captured from the admitted state before lockRegularFile rewrites it; for the test file this
    // gives 1001, 1001 and 0644.
    item_ctx.WithPriorOwnership(state.current.owner_id, state.current.group_id, state.current.mode);
    // Copied because the lock sets record.owner to "root"; the count is made for the owner as it
    // was before the lock.
    const std::string owner_before = state.current.owner;
    auto prior = lockRegularFile(d.target.path, state.current);
    if (!prior.ok()) {
      AddFailure(*env.clock, response, &d, &state.current, state.prior, prior.error());
      continue;
    }
    CountOwner(env.counts, owner_before, true);
    commands::AddTaskResponseItem(response, true, &d, &state.current, prior.value(), "", &item_ctx,
                                  *env.clock);
  }
  return response;
}

}  // namespace sv::remediation
