/*
 * Decides, for one signal from the PHP extension, whether the answer is a block or no action, and
 * enriches that answer with facts about the signalling file. Analyse reads the settings once, then
 * checks in order: processing disabled, the runtime limit, the signal rules, and finally
 * AnalyseFile. AnalyseFile locates the file by stat, applies orphan and stale-file rules and
 * hashes the content. A hash can block a known-malicious file, be attached to the sending process
 * or queue an upload task. Content and uploaded hashes live in two bounded caches, each with its
 * own mutex, and the upload limiter is swapped atomically.
 */
#include "protect/signal_analysis.h"

#include <fcntl.h>

#include "base/json_writer.h"
#include "base/trace_id.h"
#include "os/fs.h"
#include "scan/scanner.h"

namespace sv::protect {
namespace {

constexpr double kRecentRatio = 0.25;
constexpr double kGhostRatio = 0.5;

// Converts to whole milliseconds and truncates the nanoseconds: 5 s plus 999,999 ns gives 5000.
int64_t Millis(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

SysResult<struct stat> TryStat(const StatFn& stat, const std::string& path) { return stat(path); }

// The scanner's exclusion test; the rule matcher asks it for the path alone, as for a regular
// file.
bool ExcludedByTarget(std::string_view path, mode_t mode, const RE2* pattern) {
  return scan::isTargetExcluded(path, mode, pattern);
}

}  // namespace

// Empty strings, empty bytes and a false flag are left out of the JSON; size is always written.
void SignalEnrichment::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.StringOmitEmpty("sha256", sha256);
  w.Member("size", size);
  w.BytesOmitEmpty("leading_bytes_encoded", leading_bytes);
  w.BoolOmitFalse("magic_byte_mismatch", magic_byte_mismatch);
  w.StringOmitEmpty("stat_path", stat_path);
  w.RawOmitEmpty("process", process_json);
  w.EndObject();
}

// The action is written as its integer value; enrichment and context are always present as nested
// objects.
void ProtectSignalAnalysis::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("span_id", span_id);
  w.Member("action", static_cast<int64_t>(action));
  w.StringOmitEmpty("action_context", action_context);
  w.Key("enrichment");
  enrichment.ToJson(w);
  w.Key("context");
  context.ToJson(w);
  w.EndObject();
}

// Stats the path relative to the working directory with no flags, so symbolic links are followed.
SysResult<struct stat> StatFollowing(const std::string& path) {
  return FstatAt(AT_FDCWD, path.c_str(), 0);
}

ResolvedSignalFile ResolveSignalStat(const SignalFromProtect& signal, bool resolve_cagefs,
                                     const StatFn& stat) {
  ResolvedSignalFile r;
  // settle records the path tried and its outcome. It returns true, ending the search, unless
  // NotExists reports the file missing, so an error such as a permission failure also ends the
  // search with that error kept.
  auto settle = [&](const std::string& path, SysResult<struct stat> res) {
    r.path = path;
    if (res.ok()) {
      r.st = res.value();
      r.error.reset();
    } else {
      r.st.reset();
      r.error = res.error();
    }
    return !r.NotExists();
  };

  // A relative or empty path is joined to the signal's working directory when that is known:
  // "a.php" with cwd "/var/www" is tried as "/var/www/a.php".
  std::string tried = signal.path;
  if ((tried.empty() || tried.front() != '/') && !signal.cwd.empty()) {
    tried = JoinFilePath(signal.cwd, tried);
  }
  if (settle(tried, TryStat(stat, tried))) return r;

  // The second try is the cleaned form of the path, skipped when it is empty or equal to the
  // first.
  const std::string cleaned = CleanedFilepath(signal);
  if (!cleaned.empty() && cleaned != tried) {
    tried = cleaned;
    if (settle(tried, TryStat(stat, tried))) return r;
  }

  // With cagefs resolution on, a third path is derived from the last one tried; any result but
  // ENOENT, whether success or another error, is kept for that path.
  if (resolve_cagefs) {
    const std::string cagefs = CagefsFilepath(tried, signal.cwd);
    if (!cagefs.empty() && cagefs != tried) {
      SysResult<struct stat> res = TryStat(stat, cagefs);
      const bool missing = !res.ok() && res.error().err == ENOENT;
      if (!missing) {
        settle(cagefs, std::move(res));
        return r;
      }
    }
  }
  // Every candidate was missing, so the answer reports ENOENT for the last non-cagefs path tried.
  r.path = tried;
  r.st.reset();
  r.error = MakeSysError(ENOENT, "stat", tried);
  return r;
}

SignalAnalyzer::SignalAnalyzer(SignalAnalyzerDeps deps)
    : deps_(std::move(deps)),
      content_cache_(kCacheSize, kRecentRatio, kGhostRatio),
      uploaded_(kCacheSize, kRecentRatio, kGhostRatio) {
  // Missing stat and read functions fall back to the real filesystem ones.
  if (!deps_.stat) deps_.stat = StatFollowing;
  if (!deps_.read_content) {
    deps_.read_content = [](const std::string& path, const FileOptions& opts,
                            FileIdentity admitted) { return GetFileContent(path, opts, admitted); };
  }
  // The upload limiter starts from the settings in force at construction; a non-positive hourly
  // limit means no limiter.
  ResetUploadLimiter(CurrentSettings()->upload_hourly_limit);
}

std::shared_ptr<const SignalSettings> SignalAnalyzer::CurrentSettings() {
  // settings_cache_.Get receives the provider's current value, or nullptr when no provider was
  // given.
  return settings_cache_.Get(deps_.settings ? deps_.settings() : nullptr);
}

void SignalAnalyzer::ResetUploadLimiter(int64_t hourly_limit) {
  if (hourly_limit <= 0) {
    // A null limiter means uploads are not rate limited; the atomic store lets this run while
    // MaybeUpload loads the limiter.
    limiter_.store(nullptr);
  } else {
    limiter_.store(std::make_shared<UploadLimiter>(*deps_.clock, hourly_limit));
  }
}

void SignalAnalyzer::RecordStatistics(const SignalFromProtect& signal,
                                      const SignalSettings& s) const {
  // Counters are posted only when statistics are enabled, and one signal can raise several of
  // them.
  if (!s.signal_processing_stats_enabled) return;
  if (signal.path.empty()) PostCounter("protect_signal_no_file");
  if (signal.is_excess_runtime) PostCounter("protect_signal_excessive_runtime");
  if (signal.is_user_function) PostCounter("protect_signal_user_function");
  if (signal.is_self_mutation) PostCounter("protect_signal_self_mutation");
  if (signal.is_self_deletion) PostCounter("protect_signal_self_deletion");
  // High mutation is counted only when the count exceeds the threshold, not when it equals it.
  if (signal.current_create_mutate_count > s.mod_high_risk_count) {
    PostCounter("protect_signal_high_mutation");
  }
  if (signal.current_high_risk_count > 0) PostCounter("protect_signal_high_risk");
  if (signal.IsCli()) PostCounter("protect_signal_cli");
}

ProtectSignalAnalysis SignalAnalyzer::Analyse(const Context& ctx, const SignalFromProtect& signal,
                                              const MessageOrigin& origin,
                                              Channel<commands::TaskPackage>* tasks) {
  const std::shared_ptr<const SignalSettings> settings = CurrentSettings();
  const SignalSettings& s = *settings;
  // This gates the rule, orphan-runtime, stale-file and malicious-hash blocks; the overall runtime
  // limit and terminate_orphans do not consult it.
  const bool blocking_allowed = s.quarantine_globally_enabled;

  ProtectSignalAnalysis a;
  // Each analysis gets a fresh span id, which is later passed to any upload task it queues.
  a.span_id = GetNewTraceID();
  a.action = kActionNone;

  if (!s.signal_processing_enabled) {
    PostCounter("protect_signal_disabled");
    a.action_context = "disabled";
    return a;
  }
  // A limit of 0 or less turns this off; with a limit of 30, a signal at 31 s is blocked before
  // the rules or the file are looked at.
  if (s.terminate_long_running_secs > 0 && signal.runtime_sec > s.terminate_long_running_secs) {
    PostCounter("protect_block_long_running");
    a.action = kActionBlock;
    a.action_context = "long_running";
    return a;
  }

  const std::shared_ptr<const SignalRuleSet::State> rules = deps_.rules->Current();
  SignalRuleInput input;
  input.signal = &signal;
  // Rules see the cleaned path when there is one, and the raw path otherwise.
  input.path = CleanedFilepath(signal);
  if (input.path.empty()) input.path = signal.path;
  input.mod_high_risk_count = s.mod_high_risk_count;
  const RE2* exclusion = s.upload_exclusion_regex.get();
  if (const CompiledSignalRule* rule = SignalRuleSet::Match(*rules, input, [&](std::string_view p) {
        return ExcludedByTarget(p, S_IFREG, exclusion);
      })) {
    // A block rule blocks only when quarantine is enabled; otherwise it is counted as skipped and
    // analysis goes on. A sampling rule never ends analysis: it marks the answer with its id and
    // sample rate.
    if (rule->mode == SignalRuleMode::kBlock) {
      PostCounter(blocking_allowed ? "protect_block_signal_rule"
                                   : "protect_block_signal_rule_skipped");
      if (blocking_allowed) {
        a.action = kActionBlock;
        a.action_context = rule->id;
        return a;
      }
    } else {
      PostCounter("protect_sample_signal_rule");
      a.action_context = rule->id;
      a.sample_rate = rule->sample_rate;
    }
  }

  // Without a path there is no file to examine, so the rule outcome stands.
  if (signal.path.empty()) return a;
  AnalyseFile(ctx, signal, origin, tasks, s, blocking_allowed, a);
  return a;
}

void SignalAnalyzer::AnalyseFile(const Context& ctx, const SignalFromProtect& signal,
                                 const MessageOrigin& origin, Channel<commands::TaskPackage>* tasks,
                                 const SignalSettings& s, bool blocking_allowed,
                                 ProtectSignalAnalysis& a) {
  const ResolvedSignalFile file = ResolveSignalStat(signal, s.resolve_cagefs_paths, deps_.stat);
  a.enrichment.stat_path = file.path;

  // With no stat, a missing file may lead to a CLI process description and, for an absolute path,
  // an orphan block; every other outcome, including errors other than a missing file, ends with no
  // action.
  if (!file.st) {
    if (file.NotExists()) {
      if (s.enrich_fileless_cli_process && signal.IsCli() && deps_.process_state) {
        if (auto p = deps_.process_state(signal.pid)) a.enrichment.process_json = std::move(*p);
      }
      // The orphan rules apply only to absolute paths.
      if (!file.path.empty() && file.path.front() == '/') {
        if (s.terminate_orphans) {
          PostCounter("protect_block_orphan");
          a.action = kActionBlock;
          a.action_context = "long_running";
          return;
        }
        if (blocking_allowed && s.terminate_long_running_orphan_secs > 0 &&
            signal.runtime_sec > s.terminate_long_running_orphan_secs) {
          PostCounter("protect_block_long_running_orphan");
          a.action = kActionBlock;
          a.action_context = "long_running_orphan";
          return;
        }
      }
    }
    PostCounter("protect_none_file_unavailable");
    a.action = kActionNone;
    // A sampling rule's id stays as action_context; file_unavailable is set only when no sample
    // rate was given.
    if (a.sample_rate <= 0) a.action_context = "file_unavailable";
    return;
  }

  const struct stat& st = *file.st;
  // A request running past the stale limit whose file's ctime, in milliseconds, is later than the
  // request start is blocked as stale: for example, a ctime 1,000 ms after the start.
  if (blocking_allowed && s.terminate_long_running_stale_secs > 0 &&
      signal.runtime_sec > s.terminate_long_running_stale_secs &&
      Millis(st.st_ctim) > signal.request_start_time) {
    PostCounter("protect_block_long_running_stale");
    a.action = kActionBlock;
    a.action_context = "long_running_stale";
    return;
  }
  // The file is hashed only when hashes are to be blocked or detected.
  if (!s.terminate_bad_hashes && !s.detect_bad_hashes) return;

  // A failed read ends analysis with no content fields set.
  const std::optional<CachedContent> content = GetContent(file.path, st, s);
  if (!content) return;
  a.enrichment.sha256 = content->sha256;
  a.enrichment.size = content->size;
  a.enrichment.leading_bytes = content->leading_bytes;
  a.enrichment.magic_byte_mismatch = content->magic_byte_mismatch;
  a.hashed_path = file.path;

  // A known-malicious hash may be associated with the process whatever the blocking decision. The
  // context gets the file's facts only on a block, with the mode reduced to its permission bits:
  // 0100644 gives 0644.
  if (deps_.is_known_malicious && deps_.is_known_malicious(content->sha256)) {
    if (s.associate_bad_hash_with_process) Associate(signal, origin, content->sha256);
    if (blocking_allowed && s.terminate_bad_hashes) {
      PostCounter("protect_block_sha");
      a.action = kActionBlock;
      a.action_context = "malicious_sha256";
      a.context.sha256 = content->sha256;
      a.context.size = content->size;
      a.context.mode = static_cast<uint32_t>(st.st_mode) & 0777U;
      a.context.ctime = Millis(st.st_ctim);
      a.context.mtime = Millis(st.st_mtim);
      a.context.uid = static_cast<uint32_t>(st.st_uid);
      a.context.gid = static_cast<uint32_t>(st.st_gid);
    } else {
      PostCounter("protect_none_sha");
      a.action = kActionNone;
      if (a.sample_rate <= 0) a.action_context = "malicious_sha256";
    }
    return;
  }

  // Upload needs a file that is large enough, not excluded, and wanted by the signal: a
  // self-deleting file of 2,000 bytes is wanted when upload_self_deletion_limit_bytes is 2,000 or
  // more.
  const bool candidate =
      content->size >= s.min_file_size_bytes &&
      !ExcludedByTarget(file.path, st.st_mode & S_IFMT, s.upload_exclusion_regex.get());
  const bool wanted =
      (signal.is_self_deletion && s.upload_self_deletion_limit_bytes >= content->size) ||
      (signal.is_self_mutation && s.upload_self_mutation_limit_bytes >= content->size);
  // Only a peer with credentials may make the agent fetch a file, and only a file of its own
  // inside a scan base.
  const bool peer_owns_file =
      origin.stream && origin.peer && origin.peer->uid == static_cast<uint32_t>(st.st_uid);
  const bool in_scan_base = deps_.in_scan_base && deps_.in_scan_base(file.path);
  if (candidate && wanted) {
    if (peer_owns_file && in_scan_base) {
      MaybeUpload(ctx, content->sha256, file.path, a.span_id, tasks);
    } else {
      // Refusals are counted only for files that would otherwise have been uploaded.
      PostCounter("protect_signal_upload_refused");
    }
  }
  // Association does not depend on the upload and runs even when the upload was refused.
  if ((s.associate_hash_with_cli_process && signal.IsCli()) ||
      (s.associate_self_deletion_hash_with_process && signal.is_self_deletion) ||
      (s.associate_self_mutation_hash_with_process && signal.is_self_mutation)) {
    Associate(signal, origin, content->sha256);
  }
}

void SignalAnalyzer::Associate(const SignalFromProtect& signal, const MessageOrigin& origin,
                               const std::string& hex) {
  if (!deps_.associate_sha256) return;
  // A hash attached to a process record can get that process killed: only the process that
  // sent the signal, as its socket credentials show, gets one.
  if (!origin.stream || !origin.peer || static_cast<int64_t>(origin.peer->pid) != signal.pid) {
    PostCounter("protect_signal_associate_refused");
    return;
  }
  deps_.associate_sha256(signal.pid, hex);
}

std::optional<SignalAnalyzer::CachedContent> SignalAnalyzer::GetContent(const std::string& path,
                                                                        const struct stat& st,
                                                                        const SignalSettings& s) {
  // The ctime in milliseconds is part of the key, so a file changed since it was hashed gets a new
  // entry instead of its old hash.
  const std::string key = std::to_string(Millis(st.st_ctim)) + ":" + path;
  {
    std::lock_guard lock(content_mu_);
    // The lock is not held while the file is read, so other lookups can proceed during hashing.
    if (auto hit = content_cache_.Get(key)) return hit;
  }
  PostCounter("protect_sha_calc");
  FileOptions opts = s.read_options;
  opts.max_size_bytes = s.max_file_size_bytes;
  // The reader gets the stat's identity along with the size cap taken from the settings.
  auto read = deps_.read_content(path, opts, IdentityOf(st));
  if (!read.ok()) return std::nullopt;
  const FileContent& c = read.value();
  CachedContent record{.sha256 = c.hash.Sha256Hex(),
                       .size = c.size,
                       .leading_bytes = c.leading_bytes,
                       .magic_byte_mismatch = !c.is_appropriate_file_ext};
  std::lock_guard lock(content_mu_);
  content_cache_.Add(key, record);
  return record;
}

void SignalAnalyzer::MaybeUpload(const Context& ctx, const std::string& hex,
                                 const std::string& path, const std::string& span_id,
                                 Channel<commands::TaskPackage>* tasks) {
  // Without a task channel nothing is uploaded. Hashes known clean or already uploaded return
  // before the limiter, so the limiter is asked only about new hashes.
  if (tasks == nullptr) return;
  if (deps_.is_known_clean && deps_.is_known_clean(hex)) return;
  {
    std::lock_guard lock(uploaded_mu_);
    if (uploaded_.Get(hex)) return;
  }
  // The hash is marked as uploaded only after the limiter allows it, so a rate-limited file can be
  // tried again on a later signal.
  if (auto limiter = limiter_.load(); limiter && !limiter->Allow()) {
    PostCounter("protect_signal_upload_rate_limited");
    return;
  }
  {
    std::lock_guard lock(uploaded_mu_);
    uploaded_.Add(hex, true);
  }
  PostCounter("protect_signal_upload");
  commands::TaskPackage package;
  package.commands.push_back(MakeSignalUploadTask(path, span_id));
  // Send can wait while the task channel is full, until ctx ends.
  tasks->Send(std::move(package), ctx);
}

commands::TaskObj MakeSignalUploadTask(const std::string& path, const std::string& span_id) {
  commands::TaskObj task;
  task.task = "upload";
  task.settings = nlohmann::json{{"discard_missing", true}};
  commands::Directive d;
  d.target.path = path;
  task.directives.push_back(std::move(d));
  // The trace gets a new id but keeps the analysis span id, linking the upload to the signal's
  // answer. The serialised trace goes into raw_trace, and a separate id ending in "-upload" goes
  // into internal_trace.
  task.trace.id = GetNewTraceID();
  task.trace.span = TraceSpan{span_id};
  task.trace.context = nlohmann::json{{"tags", {"protect", "signal"}}};
  JsonWriter w;
  task.trace.ToJson(w);
  task.raw_trace = w.Take();
  task.internal_trace = GetNewTraceID() + "-upload";
  return task;
}

}  // namespace sv::protect
