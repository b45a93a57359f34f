/*
 * Carries out the clean command. HandleClean checks each directive's source fields, path syntax
 * and scan base, sends crontab targets to RespondCronFromUrl, and reads every other target's state
 * before calling ReplaceFileFromURL. ReplaceFileFromURL fetches the source through DownloadChecked
 * into a hash-checked temporary file and copies it into a staging file beside the target. It
 * renames that file over the target only while the target's identity still matches the one that
 * was checked. updateCronFromUrl checks the current crontab hash against both directive hashes
 * before it downloads and installs the new table. Each directive yields one response item, and
 * successes update the owner counts.
 */
#include "remediation/task_clean.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/cleanup.h"
#include "base/log.h"
#include "file/safe_file.h"
#include "remediation/download.h"
#include "scan/scan_bases.h"

namespace sv::remediation {

namespace {

// Copies `in` from offset zero to its end, writing at out's current position; pread's explicit
// offset leaves in's own offset untouched. Calls interrupted by a signal (EINTR) are retried, and
// the inner loop keeps writing until short writes have put out all n bytes. A zero-byte read means
// end of file and is the only successful exit.
Status CopyAll(int in, int out) {
  std::array<char, 64 * 1024> buf;
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(in, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewAgentError("file_read_error", ErrnoText(errno));
    if (n == 0) return Status::Ok();
    off += n;
    for (ssize_t w = 0; w < n;) {
      ssize_t k = ::write(out, buf.data() + w, static_cast<size_t>(n - w));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return NewAgentError("file_write_error", ErrnoText(errno));
      w += k;
    }
  }
}

// Succeeds only when the downloaded file's hex digest equals `sha256` as an exact string. On a
// mismatch the temp file is unlinked before the error is returned, so no unverified copy stays in
// tmp_dir.
Result<DownloadedFile> DownloadChecked(const Context& ctx, const RemediationEnv& env,
                                       const std::string& url, const std::string& sha256,
                                       std::string_view task) {
  if (env.downloader == nullptr) return NewAgentError("http_download_failed", "no downloader");
  // A non-positive configured limit falls back to 1 << 30 bytes (1 GiB).
  const int64_t limit = env.max_file_size_bytes > 0 ? env.max_file_size_bytes : (int64_t{1} << 30);
  ASSIGN_OR_RETURN(DownloadedFile f, DownloadToTempFile(ctx, *env.downloader, env.tmp_dir, url,
                                                        task, kDownloadRetries, limit));
  if (f.sha256_hex != sha256) {
    ::unlink(f.path.c_str());
    return NewAgentError("non_matching_source_sha256",
                         "downloaded " + f.sha256_hex + ", expected " + sha256);
  }
  return f;
}

// Opens the file without following links, checks it is still `admitted`, and gives it the
// owner, group and mode of its parent directory through the descriptor.
Status HandToParentOwner(const std::string& path, FileIdentity admitted) {
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path, admitted));
  return assertParentOwnershipOn(fd.get(), path);
}

}  // namespace

// The download and hash check come first, so a bad source fails before the target's directory is
// even opened. The two Cleanup guards remove the temp download on every exit, and remove the
// staging name on every exit except after a successful rename. On success the target is read back
// through task_file_state, given request.status, and that fresh record is returned.
Result<file::AgentFile> ReplaceFileFromURL(const Context& ctx, const RemediationEnv& env,
                                           const ReplaceSpec& request) {
  ASSIGN_OR_RETURN(DownloadedFile src, DownloadChecked(ctx, env, request.source_url,
                                                       request.source_sha256, request.task));
  Cleanup remove_tmp([&] { ::unlink(src.path.c_str()); });

  // The stat, open, unlink and rename calls below all go through this directory descriptor and the
  // leaf `name`, never through the full path.
  ASSIGN_OR_RETURN(auto parent, OpenParentNoFollow(request.path));
  // Named references rather than a structured binding: lambdas below capture them.
  UniqueFd& dir = parent.first;
  std::string& name = parent.second;
  // With no expected identity (the target may not exist) the check passes. Otherwise the leaf is
  // stat'ed without following links, and its device and inode must equal the admitted ones; a
  // failed stat counts as a race too. The check runs before staging and again just before the
  // rename.
  auto check_target = [&]() -> Status {
    if (!request.expected.has_value()) return Status::Ok();
    auto st = FstatAt(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st.ok() || IdentityOf(st.value()) != *request.expected) {
      return NewAgentError("file_race_detected", std::string(kRaceDetails));
    }
    return Status::Ok();
  };
  RETURN_IF_ERROR(check_target());

  const std::string staging = FitName(name, kStagingSuffix);
  // O_CREAT|O_EXCL fails with EEXIST on any existing name, a dangling symlink included, instead of
  // opening it. Mode 0600 keeps the copy private until its final owner and mode are set.
  auto out = OpenAt(dir.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.ok() && out.error().err == EEXIST) {
    // Whatever sits at the staging name (a planted link, a leftover) is only a name in the
    // target's directory: remove the name, never write through it.
    (void)UnlinkAt(dir.get(), staging.c_str(), 0);
    // There is a single retry; if the name is back again by now, the error below is returned.
    out = OpenAt(dir.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  if (!out.ok()) return NewAgentError("file_write_error", out.error().Message());
  // This is cleared only after a successful rename, when the staging name has become the target
  // and must not be unlinked.
  bool staged = true;
  Cleanup remove_staging([&] {
    if (staged) (void)UnlinkAt(dir.get(), staging.c_str(), 0);
  });
  auto ost = Fstat(out.value().get());
  // Only a regular file with exactly one name is accepted, so the copied bytes and the ownership
  // change below reach no other path.
  if (!ost.ok() || !S_ISREG(ost.value().st_mode) || ost.value().st_nlink != 1) {
    return NewAgentError("file_write_error", "staging file is not a single-link regular file");
  }
  RETURN_IF_ERROR(CopyAll(src.fd.get(), out.value().get()));
  // Owner and mode are set through the descriptor after the copy and before fsync. The file
  // therefore already has its final attributes when it appears under the target name.
  RETURN_IF_ERROR(setOwnershipModeOn(out.value().get(), request.uid, request.gid, request.mode));
  // The data is flushed before the rename, so the name never points at contents that are not yet
  // on disk.
  if (::fsync(out.value().get()) != 0) return NewAgentError("file_write_error", ErrnoText(errno));

  // The identity is checked again as late as possible, to narrow the window in which the target
  // could be swapped before the rename replaces it.
  RETURN_IF_ERROR(check_target());
  auto mv = RenameAt(dir.get(), staging.c_str(), dir.get(), name.c_str());
  if (!mv.ok()) {
    LogWarning("unable to move new source file to destination path.",
               {{"error", mv.error().Message()},
                {"task", request.task},
                {"dest_path", request.path},
                {"source_path", staging}});
    // This is a second attempt at the same rename. Only if it also fails is the first error
    // returned, and the staging guard then unlinks the staging file.
    auto again = RenameAt(dir.get(), staging.c_str(), dir.get(), name.c_str());
    if (!again.ok()) {
      LogWarning("additionally, unable to rename original file back to original filename.",
                 {{"error", again.error().Message()},
                  {"task", request.task},
                  {"dest_path", request.path},
                  {"tmp_dest_path", staging}});
      return NewAgentError("file_copy_failed", mv.error().Message());
    }
  }
  staged = false;

  // The record is read after the rename, so it describes the new inode and content rather than the
  // old file.
  TargetState state =
      env.task_file_state(ctx, request.path, commands::TaskFile{.path = request.path});
  RETURN_IF_ERROR(state.status);
  RETURN_IF_ERROR(ResetStatus(state.current, request.status, env.agent_dir));
  return state.current;
}

// Checks run from cheapest to costliest: required fields, user eligibility, target state, then the
// current crontab hash. Only after all of them pass is the source downloaded. Crontab hashes are
// compared case-insensitively, and `status` is written into the returned record.
Result<file::AgentFile> updateCronFromUrl(const Context& ctx, const RemediationEnv& env,
                                          const commands::Directive& directive,
                                          std::string_view status) {
  const commands::TaskFile& t = directive.target;
  if (t.path.empty()) return NewAgentError("target_required", "target required");
  if (t.sha256.empty()) return NewAgentError("target_sha256_required", "target sha256 required");
  if (directive.source_sha256.empty()) {
    return NewAgentError("source_sha256_required", "source sha256 required");
  }
  if (t.user.empty()) return NewAgentError("target_user_required", "target user required");
  // A missing cron backend is reported exactly like an ineligible user.
  if (env.cron == nullptr || !isCronUserEligible(t.user, env.uid_min, *env.users)) {
    return NewAgentError("target_user_rejected", "user not eligible for cron operations");
  }
  TargetState state = env.task_file_state(ctx, t.path, commands::TaskFile{.path = t.path});
  RETURN_IF_ERROR(state.status);
  auto hash = env.cron->existingCronHash(ctx, t.user);
  if (!hash.ok()) {
    // A user with no crontab keeps the file_not_found code; every other lookup failure becomes
    // cron_quarantine_failed.
    if (hash.error().code == "file_not_found") return hash.error();
    return NewAgentError("cron_quarantine_failed", hash.error().details);
  }
  // If the crontab already has the source's hash, the record read above is returned with no
  // download or write, even when t.sha256 is stale.
  if (EqualsIgnoreCase(hash.value(), directive.source_sha256)) return state.current;
  // Otherwise the crontab must still be the one the directive was issued against.
  if (!EqualsIgnoreCase(hash.value(), t.sha256)) {
    return NewAgentError("non_matching_sha256", "crontab changed since the command was issued");
  }
  ASSIGN_OR_RETURN(DownloadedFile src, DownloadChecked(ctx, env, directive.source_url,
                                                       directive.source_sha256, "clean"));
  Cleanup remove_tmp([&] { ::unlink(src.path.c_str()); });
  // The whole source is read into memory; its size is bounded by the limit passed to the download
  // in DownloadChecked.
  std::string content;
  std::array<char, 64 * 1024> buf;
  for (off_t off = 0;;) {
    ssize_t n = ::pread(src.fd.get(), buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewAgentError("file_read_error", ErrnoText(errno));
    if (n == 0) break;
    content.append(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  if (Status s = env.cron->updateCron(ctx, t.user, std::move(content)); !s.ok()) {
    return NewAgentError("cron_clean_failed", s.error().details);
  }
  // Once the crontab program has rewritten the spool file, it is reopened without following links
  // and given back the owner and group recorded before the update.
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(t.path));
  if (auto c = Fchown(fd.get(), state.current.owner_id, state.current.group_id); !c.ok()) {
    return NewAgentError("file_owner_set_error", c.error().Message());
  }
  auto st = Fstat(fd.get());
  if (!st.ok()) return NewAgentError("file_read_error", st.error().Message());
  file::AgentFile rec = file::NewAgentFileFromStat(t.path, st.value());
  auto hex = Sha256OfFd(fd.get());
  // If hashing fails, the record is returned without the hash set here; the failure is not an
  // error.
  if (hex.ok()) rec.hash.sha256 = hex.value();
  RETURN_IF_ERROR(ResetStatus(rec, status, env.agent_dir));
  return rec;
}

void RespondCronFromUrl(const Context& ctx, const RemediationEnv& env,
                        const commands::Directive& directive, std::string_view status,
                        commands::TaskResponse& response) {
  auto r = updateCronFromUrl(ctx, env, directive, status);
  if (!r.ok()) {
    AddFailure(*env.clock, response, &directive, nullptr, nullptr, r.error());
    return;
  }
  // A cleaned crontab counts for its owner; a reset one takes the count back.
  CountOwner(env.counts, r.value().owner, status == "cleaned");
  commands::AddTaskResponseItem(response, true, &directive, &r.value(), nullptr, "", nullptr,
                                *env.clock);
}

// Each directive works on its own copy, because size_limit may be overwritten. Every branch adds
// exactly one response item and then continues, so one directive's failure never stops the ones
// after it. Scan bases are fetched once per command.
commands::TaskResponse HandleClean(const Context& ctx, const RemediationEnv& env,
                                   const commands::TaskObj& command) {
  commands::TaskResponse response = commands::NewTaskResponse(command, *env.clock);
  const commands::FileCommandSettings settings = FileSettingsOf(command);
  // With no scan_bases source the list is empty, so only forced targets get past the scan-base
  // check.
  const std::vector<SorvelConfig> bases =
      env.scan_bases ? env.scan_bases() : std::vector<SorvelConfig>{};
  for (const commands::Directive& original : command.directives) {
    commands::Directive d = original;
    LogTrace("agent instructed to clean a file",
             {{"task", "clean"}, {"dest_sha", d.target.sha256}, {"dest_path", d.target.path}});
    if (d.source_url.empty() || d.source_sha256.empty()) {
      commands::TaskItemContext c;
      c.WithError("command missing source information");
      commands::AddTaskResponseItem(response, false, &d, nullptr, nullptr, "missing_source", &c,
                                    *env.clock);
      continue;
    }
    if (Status s = CheckTargetPath(d.target.path); !s.ok()) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr, s.error());
      continue;
    }
    // `force` skips only the scan-base check; the path syntax check above still applies.
    if (!d.target.force && scan::FindScanBase(bases, d.target.path) == nullptr) {
      AddFailure(*env.clock, response, &d, nullptr, nullptr,
                 NewAgentError("unknown_scanbase", d.target.path));
      continue;
    }
    // Crontab targets skip the size limit and the state lookup below, because RespondCronFromUrl
    // makes its own checks.
    if (d.target.type == "cron") {
      RespondCronFromUrl(ctx, env, d, "cleaned", response);
      continue;
    }
    if (settings.max_file_size_bytes > 0) d.target.size_limit = settings.max_file_size_bytes;
    TargetState state = env.task_file_state(ctx, d.target.path, d.target);
    // A non_matching_sha256 state whose current hash equals the source hash means the file already
    // holds the source content, so it is treated as cleaned without a download.
    if (!state.status.ok() && state.status.code() == "non_matching_sha256" &&
        state.current.hash.sha256 == d.source_sha256) {
      // Already clean: nothing to write, except that a root-owned file is handed back to the
      // owner of its directory, and only while the path still names the file just checked (a
      // swapped-in link to another root file must never be given away).
      file::AgentFile rec = state.current;
      if (rec.owner_id == 0) {
        Status s = HandToParentOwner(d.target.path, FileIdentity{rec.dev, rec.inode});
        if (s.ok()) {
          // The file is re-read so the record shows its new owner. A non_matching_sha256 result is
          // expected here and accepted; any other error fails the directive.
          TargetState again = env.task_file_state(ctx, d.target.path, d.target);
          if (!again.status.ok() && again.status.code() != "non_matching_sha256") {
            AddFailure(*env.clock, response, &d, &again.current, again.prior, again.status.error());
            continue;
          }
          rec = again.current;
        } else {
          AddFailure(*env.clock, response, &d, &rec, state.prior, s.error());
          continue;
        }
      }
      (void)ResetStatus(rec, "cleaned", env.agent_dir);
      CountOwner(env.counts, rec.owner, true);
      commands::AddTaskResponseItem(response, true, &d, &rec, state.prior, "", nullptr, *env.clock);
      continue;
    }
    // file_not_found is the only state error allowed to continue, and only with force, in which
    // case the file is created.
    const bool missing = !state.status.ok() && state.status.code() == "file_not_found";
    if (!state.status.ok() && !missing) {
      LogTrace("error cleaning file", {{"task", "log"},
                                       {"traceid", command.trace.id},
                                       {"file", d.target.path},
                                       {"error", state.status.error().details}});
      AddFailure(*env.clock, response, &d, &state.current, state.prior, state.status.error());
      continue;
    }
    if (missing && !d.target.force) {
      commands::TaskItemContext c;
      c.WithError("file_not_found");
      commands::AddTaskResponseItem(response, false, &d, nullptr, nullptr, "file_not_found", &c,
                                    *env.clock);
      continue;
    }
    ReplaceSpec request{.path = d.target.path,
                        .status = "cleaned",
                        .source_url = d.source_url,
                        .source_sha256 = d.source_sha256,
                        .task = command.task};
    std::shared_ptr<const file::PriorAgentFileState> prior;
    // A new file or a root-owned one takes its owner, group and mode from its parent directory.
    // Any other file keeps its own owner, group and permission bits; 07777 strips the file-type
    // bits from st_mode.
    if (missing || state.current.owner_id == 0) {
      auto pa = ParentAttributes(d.target.path);
      if (!pa.ok()) {
        AddFailure(*env.clock, response, &d, nullptr, nullptr, pa.error());
        continue;
      }
      request.uid = pa.value().uid;
      request.gid = pa.value().gid;
      request.mode = pa.value().mode;
    } else {
      request.uid = state.current.owner_id;
      request.gid = state.current.group_id;
      request.mode = state.current.mode & 07777;
    }
    // expected is set only when the file exists, so the rename goes over it only while the path
    // still names this inode. prior carries the old state into the response item.
    if (!missing) {
      prior = ToPriorState(state.current);
      request.expected = FileIdentity{state.current.dev, state.current.inode};
    }
    auto r = ReplaceFileFromURL(ctx, env, request);
    if (!r.ok()) {
      AddFailure(*env.clock, response, &d, missing ? nullptr : &state.current, prior, r.error());
      continue;
    }
    CountOwner(env.counts, r.value().owner, true);
    commands::AddTaskResponseItem(response, true, &d, &r.value(), prior, "", nullptr, *env.clock);
  }
  return response;
}

}  // namespace sv::remediation
