/*
 * Runs one sync command. Run validates the settings, then builds the handle, the chain, an
 * optional throttle and an optional location cache, and sends a start response. It then walks
 * either the directives' targets (RunTargets) or every configured scan base directory
 * (RunScanBases), waits for the uploads and sends one final response. Both walks share the
 * handle's statistics and in-progress response, and record failures in one `incomplete` flag; Run
 * combines that flag with the response's terminated flag to decide whether the scan completed.
 * Terminate and HandleWalkError are the common paths that turn an error into that state.
 */
#include "scan/task_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"
#include "os/io_error.h"
#include "scan/scan_bases.h"

namespace sv::scan {

// An empty `scan_bases` callback is allowed: both walks then use an empty base list, so every
// non-forced target is outside any base.
TaskScan::TaskScan(ScanDeps deps, std::function<std::vector<SorvelConfig>()> scan_bases)
    : deps_(std::move(deps)), scan_bases_(std::move(scan_bases)) {}

namespace {

// A response without items carrying the command's identity.
commands::TaskResponse Header(const FileOpHandle& h) {
  commands::TaskResponse p;
  // The timestamp is taken at each call, so the start and final responses carry different times.
  p.timestamp = h.clock().WallNowMs();
  p.task = h.tr.task;
  p.raw_trace = h.tr.raw_trace;
  p.command = h.tr.command;
  p.trace = h.tr.trace;
  p.send_to_cloud = h.tr.send_to_cloud;
  p.upload_namespace = h.tr.upload_namespace;
  // Context and terminated are read at call time, so the final response sees what Terminate wrote
  // during the walk.
  p.context = h.tr.context;
  p.terminated = h.tr.terminated;
  return p;
}

// Used for both the final statistics and the checkpoint of an incomplete scan, so both have the
// same shape.
std::string StatsJson(const ScanStatistics& s) {
  JsonWriter w;
  w.Value(s);
  return w.Take();
}

// StatTarget sets exactly one of the two members.
struct TargetStat {
  std::optional<struct stat> st;
  std::optional<IOError> error;
};

// Named targets and scan base directories are stated without following a final link (a link
// is judged as a link), retried on transient errors like every stat of the scan.
TargetStat StatTarget(FileOpHandle& h, const std::string& path) {
  auto r = h.deps.files->BlockingStatAt(h.ctx, AT_FDCWD, path.c_str(), path, h.StatBudget());
  // Every attempt counts as a call. Example: a stat that fails twice with a transient error and
  // then succeeds adds 3 to stat_calls and 2 to stat_call_retries.
  h.stats.stat_calls += r.retries + 1;
  h.stats.stat_call_retries += r.retries;
  if (r.value.ok()) return {r.value.value(), std::nullopt};
  // Any failed stat, including a missing path, counts as a read error, on top of what the caller
  // counts.
  ++h.stats.file_read_errors;
  return {std::nullopt, r.value.error()};
}

}  // namespace

// A missing or non-object context is replaced by an empty object so the members can be set.
// Members already in an object context, such as start_time, are kept, and a second call overwrites
// error and details.
void TaskScan::Terminate(FileOpHandle& h, const std::string& code, const std::string& details) {
  h.tr.terminated = true;
  if (!h.tr.context || !h.tr.context->is_object()) h.tr.context = nlohmann::json::object();
  (*h.tr.context)["error"] = code;
  (*h.tr.context)["details"] = details;
}

// Returns true for OK. For kTaskAborted it logs, terminates the response and returns false so the
// caller stops; the counter is posted only when the abort came from exhausted transient I/O. Any
// other error is logged and marks the scan incomplete, but returns true so the next target is
// still processed.
bool TaskScan::HandleWalkError(FileOpHandle& h, const Status& s, std::string_view target_field,
                               const std::string& target, bool& incomplete) {
  if (s.ok()) return true;
  const std::string trace = h.tr.trace.id;
  if (s.code() == kTaskAborted) {
    if (s.error().exhausted_transient_io) deps_.post_counter("scan_terminated_io");
    LogWarning("Scan terminated", {{"task", "sync"},
                                   {"traceid", trace},
                                   {target_field, target},
                                   {"error", s.error().code},
                                   {"details", s.error().details}});
    Terminate(h, s.error().code, s.error().details);
    incomplete = true;
    return false;
  }
  LogWarning("problem with scan", {{"task", "sync"},
                                   {"traceid", trace},
                                   {target_field, target},
                                   {"error", s.error().code},
                                   {"details", s.error().details}});
  incomplete = true;
  return true;
}

// Compares one file target with what the directive expects, and adds an item only when they differ
// or the file cannot be read.
void TaskScan::identityCheck(FileOpHandle& h, const std::string& path, const struct stat& st) {
  const commands::Directive* d = h.directive;
  if (d == nullptr) return;
  // A positive expected size equal to the file's size counts as a match, and no hash is computed.
  // Example: expected 1024 with st_size 1024 returns here; an expected size of 0 never takes this
  // shortcut.
  if (d->target.size > 0 && d->target.size == st.st_size) return;
  ScanItem item(h, AT_FDCWD, path, path, IFTODT(st.st_mode));
  item.SetStat(st);
  auto cur = item.CurrentState();
  // A file that is gone becomes file_not_found unless discard_missing is set; other read errors go
  // to ReportIOFailure.
  if (!cur.ok()) {
    const IOError& e = cur.error();
    ++h.stats.file_read_errors;
    if (e.IsNotExists()) {
      ++h.stats.missing_files;
      if (!h.settings.discard_missing) {
        commands::AddTaskResponseItem(h.tr, false, d, nullptr, nullptr, kFileNotFound, nullptr,
                                      h.clock());
      }
    } else {
      ReportIOFailure(h, e, nullptr, nullptr, d);
    }
    return;
  }
  const file::AgentFile& rec = *cur.value();
  // An empty expected hash never mismatches. A mismatch item carries the current record, so the
  // reply includes the hash actually found.
  if (!d->target.sha256.empty() && d->target.sha256 != rec.hash.sha256) {
    commands::AddTaskResponseItem(h.tr, false, d, &rec, nullptr, "non_matching_sha256", nullptr,
                                  h.clock());
    CheckFlushTaskResponse(h, TruncateLimit(h));
  }
}

// Handles the directives in order, with h.directive pointing at the current one so items added
// during its processing refer to it. A directive with a path is a file target; otherwise its
// directory is walked.
void TaskScan::RunTargets(FileOpHandle& h, const FileOpChain& chain,
                          const commands::TaskObj& command, const ResponseSink& out,
                          bool& incomplete) {
  // The bases are fetched once, so every directive of this command is checked against the same
  // list.
  const std::vector<SorvelConfig> bases = scan_bases_ ? scan_bases_() : std::vector<SorvelConfig>{};
  // A context is attached only when ctx_error is non-empty; the code alone gives the failure.
  auto fail = [&](const commands::Directive& d, std::string_view code, std::string_view ctx_error) {
    commands::TaskItemContext c;
    if (!ctx_error.empty()) c.WithError(ctx_error);
    commands::AddTaskResponseItem(h.tr, false, &d, nullptr, nullptr, code,
                                  ctx_error.empty() ? nullptr : &c, h.clock());
  };
  for (const commands::Directive& d : command.directives) {
    // Cancellation is checked before each directive, so the directive being processed finishes
    // first.
    if (h.ctx.Done()) {
      incomplete = true;
      Terminate(h, std::string(kTaskAborted), std::string(kSyncStoppedByAgent));
      return;
    }
    h.directive = &d;
    // Either the settings or the directive can turn on disk reporting for this directive.
    h.force_disk_reporting = h.settings.force_disk_reporting || d.target.force_disk_reporting;
    const bool file_target = !d.target.path.empty();
    // When both are set, the path wins and the directive is a file target.
    const std::string target = CleanPath(file_target ? d.target.path : d.target.directory);
    // A partial match anywhere in the cleaned path skips the directive without an item. It counts
    // as dir_failed_filter even for a file target.
    if (h.exclusion && RE2::PartialMatch(target, *h.exclusion)) {
      ++h.stats.dir_failed_filter;
      continue;
    }
    TargetStat ts = StatTarget(h, target);
    if (ts.error) {
      const IOError& e = *ts.error;
      // Transient errors that ran out of retries end the whole command; the remaining directives
      // are not processed.
      if (e.IsTransient() && e.IsExhausted()) {
        LogWarning("Scan terminated", {{"task", "sync"},
                                       {"traceid", h.tr.trace.id},
                                       {"base", target},
                                       {"error", e.ErrorCode()},
                                       {"details", e.Error()}});
        deps_.post_counter("scan_terminated_io");
        Terminate(h, e.ErrorCode(), e.Error());
        incomplete = true;
        return;
      }
      if (e.IsNotExists()) {
        ++h.stats.missing_files;
        if (!h.settings.discard_missing) {
          fail(d, file_target ? kFileNotFound : kDirectoryNotFound, "");
        }
      } else {
        ReportIOFailure(h, e, nullptr, nullptr, &d);
      }
      continue;
    }
    const struct stat& st = *ts.st;
    const bool is_dir = S_ISDIR(st.st_mode);
    // A file target that turns out to be a directory is answered as file_not_found, with
    // "directory_found" as context.
    if (file_target && is_dir) {
      if (!h.settings.discard_missing) fail(d, kFileNotFound, "directory_found");
      continue;
    }
    if (file_target) {
      // Example: "/a/b/c.php" gives "/a/b" plus "/", that is "/a/b/". "/x.php" gives "/" plus "/",
      // that is "//", which the next line turns into "/".
      const std::string parent = CleanPath(target + "/..") + (target.size() > 1 ? "/" : "");
      const std::string parent_dir = parent == "//" ? "/" : parent;
      // A forced target skips the scan base check. Otherwise a file outside every base is counted,
      // and is answered only under force_reporting.
      if (!d.target.force && FindScanBase(bases, parent_dir) == nullptr) {
        ++h.stats.dir_outside_scanbase;
        if (h.settings.force_reporting) fail(d, "invalid_sync_directory", "directory_found");
        continue;
      }
      const size_t slash = target.rfind('/');
      // With no slash, npos + 1 wraps to 0 and the whole target is the base name.
      const std::string_view base_name = std::string_view(target).substr(slash + 1);
      // A symbolic link skips the ingress filter. The filter is tried first, then identity-check
      // mode, then the exclusion rules, and only then is the file processed.
      if (!S_ISLNK(st.st_mode) &&
          !FileIngressFilterWithMax(h.agent(), st, base_name, h.settings.MaxFileSize(h.agent()))) {
        ++h.stats.file_failed_filter;
        if (h.settings.ShouldReportIngressReject(h.agent(), st.st_size)) {
          reportIngressFilterReject(h, target, st);
        }
      } else if (h.settings.identity_check_only) {
        identityCheck(h, target, st);
      } else if (isTargetExcluded(target, st.st_mode, nullptr)) {
        ++h.stats.file_failed_filter;
        if (h.settings.force_reporting) fail(d, "excluded", "directory_found");
      } else {
        // The stat taken above is handed to the item.
        ScanItem item(h, AT_FDCWD, target, target, IFTODT(st.st_mode));
        item.SetStat(st);
        Status s = processFile(item, chain);
        if (!HandleWalkError(h, s, "target", target, incomplete)) return;
      }
      // Reached after each processed, filtered or identity-checked file target, so items are
      // flushed as they collect.
      CheckFlushTaskResponse(h, TruncateLimit(h));
      continue;
    }
    // A directory target that names anything other than a directory is answered as
    // invalid_sync_directory with "file_found".
    if (!is_dir) {
      if (!h.settings.discard_missing) fail(d, "invalid_sync_directory", "file_found");
      continue;
    }
    // The walk functions get a trailing slash, except for the root, which already ends in one.
    const std::string dir = target == "/" ? target : target + "/";
    Status s;
    // A forced directory is walked at depth 0 with no scan base. Otherwise it must lie in a base
    // found for the slashed path, and it is walked under that base's rules.
    if (d.target.force) {
      s = ScanDirectory(h, nullptr, dir, chain, out, 0);
    } else if (const SorvelConfig* base = FindScanBase(bases, dir)) {
      s = ScanBase(h, *base, dir, chain, out, 0);
    } else {
      ++h.stats.dir_outside_scanbase;
      if (!h.settings.discard_missing) fail(d, "invalid_sync_directory", "");
      continue;
    }
    if (!HandleWalkError(h, s, "target", dir, incomplete)) return;
  }
  h.directive = nullptr;
}

// Walks every valid directory of each configured base, stating each first so that a directory that
// cannot be looked at is told apart from one that is gone.
void TaskScan::RunScanBases(FileOpHandle& h, const FileOpChain& chain, const ResponseSink& out,
                            bool& incomplete) {
  const std::vector<SorvelConfig> bases = scan_bases_ ? scan_bases_() : std::vector<SorvelConfig>{};
  for (const SorvelConfig& base : bases) {
    if (h.ctx.Done()) {
      // Stopped by the agent: the remaining bases are not started.
      if (!h.tr.terminated)
        Terminate(h, std::string(kTaskAborted), std::string(kSyncStoppedByAgent));
      incomplete = true;
      return;
    }
    LogInfo("starting scanbase",
            {{"task", "sync"}, {"traceid", h.tr.trace.id}, {"base", base.path}});
    ++h.stats.scan_bases;
    // Each directory comes with its depth within the base, which is passed on to ScanBase.
    for (const ScanBaseDirectory& sd : GetAllValidDirs("/", base.path, false)) {
      ++h.stats.scan_base_directories;
      TargetStat ts = StatTarget(h, sd.directory);
      if (ts.error) {
        const IOError& e = *ts.error;
        if (e.IsTransient() && e.IsExhausted()) {
          LogWarning("Scan terminated", {{"task", "sync"},
                                         {"traceid", h.tr.trace.id},
                                         {"base", base.path},
                                         {"error", e.ErrorCode()},
                                         {"details", e.Error()}});
          deps_.post_counter("scan_terminated_io");
          Terminate(h, e.ErrorCode(), e.Error());
          incomplete = true;
          break;
        }
        // A directory that does not exist is skipped without an item and leaves the scan complete;
        // StatTarget has already counted the read error.
        if (!e.IsNotExists()) {
          // A directory that could not be looked at was not walked: the scan cannot say that
          // nothing changed there, so it is reported, counted as unread and left incomplete
          // (which also keeps the delta reference where it was).
          LogError("stat on scanbase", {{"task", "sync"},
                                        {"traceid", h.tr.trace.id},
                                        {"base", base.path},
                                        {"error", e.Error()}});
          ++h.stats.dir_read_errors;
          ReportIOFailure(h, e, nullptr, nullptr, nullptr);
          CheckFlushTaskResponse(h, TruncateLimit(h));
          incomplete = true;
        }
        continue;
      }
      Status s = ScanBase(h, base, sd.directory, chain, out, sd.base_depth);
      if (!HandleWalkError(h, s, "target", sd.directory, incomplete)) break;
    }
  }
}

// Order: validate, set up the handle, send the start response, walk, wait for the uploads, close
// the cache, then send the final response. Each response goes to `out`.
void TaskScan::Run(const Context& parent, const commands::TaskObj& command,
                   const ResponseSink& out) {
  const Clock& clock = *deps_.clock;
  LogInfo("Agent instructed to perform a scan", {{"task", "sync"}, {"traceid", command.trace.id}});
  commands::TaskResponse tr = commands::NewTaskResponse(command, clock);

  // Absent settings are parsed from a null pointer; the parser decides the defaults.
  auto parsed = ParseScanSettings(command.settings ? &*command.settings : nullptr);
  // An invalid command gets a single incomplete response: no start response, no walk and no file
  // reads.
  auto invalid = [&](const std::string& details) {
    tr.complete = false;
    tr.context = nlohmann::json{{"error", std::string(kInvalidSettings)}, {"details", details}};
    out(std::move(tr));
  };
  if (!parsed.ok()) return invalid(parsed.error().details);
  ScanSettings settings = std::move(parsed).value();
  // Identity-check mode needs at least one directive, and every directive must be a file target.
  if (settings.identity_check_only) {
    if (command.directives.empty()) return invalid("identity_check_only requires file targets");
    for (const auto& d : command.directives) {
      if (d.target.path.empty()) {
        return invalid("identity_check_only does not support directory targets");
      }
    }
  }

  // A child context, so the scan's own handling can cancel it without touching the parent.
  Context ctx = parent.WithCancel();

  // Set before the handle takes the response, so both Header copies carry it.
  tr.send_to_cloud = settings.publish_result;
  FileOpHandle h(ctx, deps_, settings, std::move(tr));
  // Resumes counters from an earlier checkpoint. StartOrResume then adjusts them; in the
  // statistics test a resume with delta_only takes total_files from 100 to 90 and num_starts from
  // 1 to 2.
  if (settings.initial_stats) h.stats = *settings.initial_stats;
  h.stats.StartOrResume(settings.delta_only, clock.WallNowMs());
  // Live statistics are published at the start and cleared at the end, whether or not the scan
  // completed.
  if (settings.update_scan_stats && deps_.record != nullptr) {
    deps_.record->SetLive(std::make_shared<const ScanStatistics>(
        h.stats.Checkpoint(false, settings.count_users, clock.WallNowMs())));
  }
  if (!settings.throttling.empty() && deps_.make_throttle) {
    h.throttle = deps_.make_throttle(settings.throttling);
  }

  // The persistent location cache is opened only for a full sync with the cache on.
  if (h.location_cache_on && settings.IsFullSync()) {
    h.location_cache = deps_.locations->OpenPersistent(h.agent(), settings.rebuild_location_cache);
  }

  const FileOpChain chain =
      BuildChain(settings, h.agent(), !command.directives.empty(), h.location_cache_on);
  // Replaces any earlier context with start_time; Terminate later adds error members next to it.
  h.tr.context = nlohmann::json{{"start_time", h.stats.start_time}};
  // Without the setting, the start response is sent.
  if (settings.publish_start.value_or(true)) {
    commands::TaskResponse start = Header(h);
    start.complete = false;
    out(std::move(start));
  }

  bool incomplete = false;
  if (!command.directives.empty()) {
    RunTargets(h, chain, command, out, incomplete);
  } else {
    RunScanBases(h, chain, out, incomplete);
  }

  // The last batch, then every batch still uploading: the final response comes after them.
  if (Status s = BlockingFileOpUpload(h); !s.ok()) {
    // Nothing was lost silently: the scan answers incomplete and the delta reference stays.
    LogWarning("Unable to publish scan activity", {{"error", s.error().code},
                                                   {"context", s.error().details},
                                                   {"traceid", h.tr.trace.id},
                                                   {"task", "sync"}});
    // An upload failure leaves the scan incomplete, so the delta reference does not move.
    incomplete = true;
  }
  // Covers a cancellation that arrived after the walk finished, for example while uploads were
  // being retried.
  if (h.ctx.Done() && !h.tr.terminated) {
    Terminate(h, std::string(kTaskAborted), std::string(kSyncStoppedByAgent));
    incomplete = true;
  }
  if (h.location_cache) {
    // Every reported key is in by now (recorded as its batch went out); a rebuild is swapped
    // in only when the scan completed.
    h.location_cache->Close(!incomplete && !h.tr.terminated).IgnoreError();
    // Cache statistics are taken after Close, so they reflect the state it left behind.
    h.stats.UpdateCacheStats(*h.location_cache);
  }

  if (h.throttle) h.stats.throttling = h.throttle->StateJson();
  // Final checkpoint; the test's worked example has runtime 30 s resumed at 500,000 ms and checked
  // at 510,500 ms, which gives runtime_s 40.
  const ScanStatistics final_stats =
      h.stats.Checkpoint(true, settings.count_users, clock.WallNowMs());
  commands::TaskResponse fin = Header(h);
  // Complete only if nothing marked the scan incomplete and it was not terminated.
  fin.complete = !incomplete && !h.tr.terminated;
  if (fin.complete) {
    fin.context =
        nlohmann::json{{"start_time", final_stats.start_time}, {"end_time", final_stats.end_time}};
    fin.scan_statistics = StatsJson(final_stats);
  } else {
    // A stopped or failed scan still says how far it got: the cloud resumes it from this
    // checkpoint, as from a progress response's.
    fin.current_scan_statistics = StatsJson(final_stats);
  }
  if (settings.update_scan_stats && deps_.record != nullptr) {
    // Only a completed scan is recorded, which is what moves the delta reference.
    if (fin.complete) deps_.record->RecordCompletedScan(final_stats);
    deps_.record->SetLive(nullptr);
  }
  // Always the last response, whatever happened before.
  out(std::move(fin));
}

}  // namespace sv::scan
