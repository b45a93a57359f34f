/*
 * Runs the host's backup helper once per round, parses its streamed stdout into an event time and
 * change paths, and writes each batch of paths as one sync command file in the command queue. Run
 * loads the last event time from the state file, then calls Tick until the context ends. Tick
 * applies changed settings, picks the start time and calls ProcessFileChanges, which runs the
 * helper and calls ProcessFileChangeBatch for each full batch. Tick then records the newest time
 * and persists it once that time passes the next persist time. status_ and last_event_s_ are
 * shared with status readers under mu_; the other fields are used only by the worker.
 */
#include "collator/file_change_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "base/utf8.h"
#include "collator/helper_output.h"
#include "os/file_util.h"
#include "os/fs.h"

namespace sv::collator {
namespace {

constexpr size_t kStderrKeep = 8192;

// Puts exactly one '/' between dir and name, and an empty dir gives the bare name: ("/a", "b")
// gives "/a/b" and ("", "b") gives "b".
std::string JoinPath(std::string dir, std::string_view name) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir.append(name);
  return dir;
}

// Checks time-out, then cancel, then signal, then exit code; with a 30 s timeout the text is
// "timed out after 30000 ms".
std::string ExitText(const ProcessResult& r, Duration timeout) {
  if (r.timed_out) {
    return "timed out after " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
           " ms";
  }
  if (r.cancelled) return "cancelled";
  if (r.term_signal != 0) return "signal: " + std::string(strsignal(r.term_signal));
  return "exit status " + std::to_string(r.exit_code);
}

std::string Reason(const AgentError& e) {
  return e.details.empty() ? e.code : e.code + ": " + e.details;
}

}  // namespace

// Each member is read only when present and of a usable type, so one wrong member does not discard
// the others; absent members keep their zero defaults.
Result<FchangeMonitorSettings> ParseFchangeMonitorSettings(std::string_view json) {
  FchangeMonitorSettings s;
  if (json.empty()) return s;
  ASSIGN_OR_RETURN(nlohmann::json doc, ParseJson(json, "invalid_settings"));
  if (!doc.is_object()) {
    return NewAgentError("invalid_settings", "fchange_monitor is not an object");
  }
  if (const auto* m = FindMember(doc, "enabled"); m && m->is_boolean()) s.enabled = m->get<bool>();
  auto integer = [&](std::string_view key, int64_t& out) {
    if (const auto* m = FindMember(doc, key)) {
      if (auto v = JsonNumberTruncatedToInt64(*m)) out = *v;
    }
  };
  integer("refresh_msec", s.refresh_msec);
  integer("persist_state_msec", s.persist_state_msec);
  integer("next_change_timestamp", s.next_change_timestamp);
  integer("batch_size", s.batch_size);
  if (const auto* m = FindMember(doc, "sample_rate"); m && m->is_number()) {
    s.sample_rate = m->get<double>();
  }
  return s;
}

// Error, event, persist and count fields are left out while zero or empty, so a monitor that never
// failed or enqueued reports only the first four members.
void FileChangeStatus::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("enabled", enabled);
  w.Member("installed", installed);
  w.Member("refresh_msec", refresh_msec);
  w.Member("last_duration_msec", last_duration_msec);
  if (last_error != 0) w.Member("last_error", last_error);
  if (!last_error_reason.empty()) w.Member("last_error_reason", last_error_reason);
  if (last_event != 0) w.Member("last_event", last_event);
  if (next_persist_state != 0) w.Member("next_persist_state", next_persist_state);
  if (total_events != 0) w.Member("total_events", total_events);
  if (enqueued != 0) w.Member("enqueued", enqueued);
  w.EndObject();
}

FileChangeMonitor::FileChangeMonitor(FileChangeMonitorDeps deps) : d_(std::move(deps)) {
  // A caller-provided environment is used as is; an empty one is replaced by this fixed minimal
  // one.
  if (d_.helper_env.empty()) {
    d_.helper_env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C", "TERM=dumb", "TZ=UTC"};
  }
  // Reports the first wait (10000 ms) until settings give a refresh interval.
  status_.refresh_msec = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstTick).count();
}

std::string FileChangeMonitor::AgentDir() const { return d_.agent_dir ? d_.agent_dir() : ""; }

int64_t FileChangeMonitor::BatchSize() const {
  // ApplySettings copies batch_size even when unset (0); without this fallback every single path
  // would become its own command file.
  return batch_size_ > 0 ? batch_size_ : kDefaultBatchSize;
}

int64_t FileChangeMonitor::last_event_time() const {
  std::lock_guard lock(mu_);
  return last_event_s_;
}

FileChangeStatus FileChangeMonitor::GetFileChangeStatus() const {
  std::lock_guard lock(mu_);
  FileChangeStatus s = status_;
  // The time is kept in seconds but reported in ms, e.g. 42 s becomes 42000.
  s.last_event = last_event_s_ * 1000;
  return s;
}

std::string FileChangeMonitor::StatusJson() const {
  JsonWriter w;
  w.Value(GetFileChangeStatus());
  return w.str();
}

void FileChangeMonitor::RememberError(const AgentError& e) {
  std::lock_guard lock(mu_);
  status_.last_error = d_.clock->WallNowMs();
  status_.last_error_reason = Reason(e);
}

// Zero or negative values mean unset: refresh, persist interval and start time change only when
// positive, while enabled and batch_size are always copied.
void FileChangeMonitor::ApplySettings(const FchangeMonitorSettings& s) {
  std::lock_guard lock(mu_);
  status_.enabled = s.enabled;
  if (s.refresh_msec > 0) {
    tick_ = std::chrono::milliseconds(s.refresh_msec);
    status_.refresh_msec = s.refresh_msec;
    // A positive refresh interval also lifts the switch-off made after a permission error.
    stopped_ = false;
  }
  if (s.persist_state_msec > 0) persist_ms_ = s.persist_state_msec;
  // A configured start time replaces the stored or reached event time, so the next round asks from
  // it.
  if (s.next_change_timestamp > 0) last_event_s_ = s.next_change_timestamp;
  batch_size_ = s.batch_size;
}

// Only a file of exactly 8 bytes is decoded; a missing, unreadable or differently sized one gives
// 0. Reading from byte 7 down puts byte 0 lowest, e.g. 0x10 followed by seven zero bytes gives 16.
int64_t FileChangeMonitor::FetchState() {
  auto content = ReadWholeFile(*d_.fs, JoinPath(AgentDir(), kFchangeStateFileName), 64);
  if (!content.ok() || content.value().size() != 8) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(content.value()[i]);
  return static_cast<int64_t>(v);
}

Status FileChangeMonitor::PersistState(int64_t last_event_s) {
  std::string bytes(8, '\0');
  auto v = static_cast<uint64_t>(last_event_s);
  // Byte i holds bits 8i to 8i+7, the order FetchState reads back.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  auto w = ReplaceFileAtomically(*d_.fs, JoinPath(AgentDir(), kFchangeStateFileName), bytes, 0600);
  if (!w.ok()) return NewAgentError("fchange_persist_failed", w.error().Message());
  return Status::Ok();
}

// One command whose directives name one target per path, all under a fresh trace id; the file is
// written only after the whole JSON is built.
Status FileChangeMonitor::ProcessFileChangeBatch(const std::vector<std::string>& paths) {
  if (paths.empty()) return Status::Ok();
  const int64_t now_ms = d_.clock->WallNowMs();
  const std::string id = GetNewTraceID();
  JsonWriter w;
  w.BeginObject();
  w.Key("commands");
  w.BeginArray();
  w.BeginObject();
  w.Member("@timestamp", now_ms);
  w.Key("trace");
  w.BeginObject();
  w.Member("id", id);
  w.Key("context");
  w.BeginObject();
  w.Member("type", "fchange");
  w.EndObject();
  w.EndObject();
  w.Member("task", "sync");
  w.Key("directives");
  w.BeginArray();
  for (const std::string& p : paths) {
    w.BeginObject();
    w.Key("target");
    w.BeginObject();
    w.Member("path", p);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.EndObject();

  const std::string name = "fchange-" + std::to_string(now_ms) + "-" + id + ".json";
  const std::string path = JoinPath(JoinPath(AgentDir(), "cmdqueue"), name);
  auto written = ReplaceFileAtomically(*d_.fs, path, w.str(), 0600);
  if (!written.ok()) {
    const int err = written.error().err;
    const std::string details = path + ": " + written.error().Message();
    // Permission failures get the code Tick answers by switching the monitor off; other write
    // failures keep the refresh rate.
    if (err == EACCES || err == EPERM) {
      return NewAgentError("file_change_api_permission", details);
    }
    return NewAgentError("fchange_enqueue_failed", details);
  }
  // Counts move only after the file is written, so total_events counts only paths actually queued.
  std::lock_guard lock(mu_);
  status_.total_events += static_cast<int64_t>(paths.size());
  status_.enqueued += 1;
  return Status::Ok();
}

Result<int64_t> FileChangeMonitor::ProcessFileChanges(const Context& ctx, int64_t since) {
  // Checked first so a missing helper gets its own code, which Tick answers with the hourly rate.
  if (!FstatAt(AT_FDCWD, d_.helper_path.c_str(), 0).ok()) {
    return NewAgentError("file_change_api_not_installed", d_.helper_path);
  }
  ProcessSpec request;
  request.argv = {d_.helper_path, "--time", std::to_string(since)};
  request.env = d_.helper_env;
  request.timeout = d_.helper_timeout;

  PrefixSuffixSaver err_text(kStderrKeep);
  request.stderr_sink = [&](std::string_view chunk) {
    err_text.Write(chunk);
    return true;
  };

  // State shared with the line callback: returning false from it stops the stream, and these flags
  // record why.
  const size_t batch_size = static_cast<size_t>(BatchSize());
  bool first = true;
  int64_t newest = 0;
  bool unchanged = false;
  std::optional<AgentError> output_error;
  std::optional<AgentError> batch_error;
  uint64_t invalid_paths = 0;
  std::vector<std::string> batch;
  batch.reserve(batch_size);

  const LineSplitter::LineFn on_line = [&](std::string_view line) {
    // The first line carries the helper's newest event time, not a path.
    if (first) {
      first = false;
      std::optional<int64_t> t = ParseFirstFileChangeLine(line);
      if (!t) {
        output_error =
            NewAgentError("file_change_output_invalid",
                          "first line has no event time: " + ToValidUtf8(line.substr(0, 200)));
        return false;
      }
      newest = *t;
      // The time asked for came back: nothing changed, so reading stops and no command file is
      // written.
      if (newest == since) {
        unchanged = true;
        return false;
      }
      return true;
    }
    const ChangeLine c = ParseFileChangeLine(line);
    if (c.kind == ChangeLineKind::kInvalid) {
      ++invalid_paths;
      return true;
    }
    if (c.kind != ChangeLineKind::kPath) return true;
    batch.emplace_back(c.path);
    // Full batches are flushed while streaming so at most batch_size paths are held; a failed
    // write stops the stream and is reported after the run.
    if (batch.size() >= batch_size) {
      Status s = ProcessFileChangeBatch(batch);
      batch.clear();
      if (!s.ok()) {
        batch_error = s.error();
        return false;
      }
    }
    return true;
  };
  LineSplitter splitter;
  request.stdout_sink = [&](std::string_view chunk) { return splitter.Feed(chunk, on_line); };

  Result<ProcessResult> run = d_.runner->Run(request, ctx);
  // Posted before any error return, so skipped lines are counted whatever the outcome.
  if (invalid_paths > 0) {
    for (uint64_t i = 0; i < invalid_paths; ++i) PostCounter("fchange_invalid_path");
    LogWarning("backup helper named paths that cannot exist; skipped", {{"count", invalid_paths}});
  }
  if (!run.ok()) {
    return NewAgentError("file_change_api_failed", Reason(run.error()));
  }
  const ProcessResult& r = run.value();
  // Checked before judging the run: a stream stopped on purpose for an unchanged time is not a
  // failure.
  if (unchanged) return since;
  // An over-long line counts as invalid output even if the helper exited cleanly.
  if (splitter.overlong()) {
    output_error =
        NewAgentError("file_change_output_invalid",
                      "line longer than " + std::to_string(splitter.max_line()) + " bytes");
  }
  // The trailing unterminated line and the last partial batch are handled only when the stream ran
  // to its end; after a stop, time-out or cancel no partial batch is queued.
  if (!output_error && !batch_error && !r.stopped && !r.timed_out && !r.cancelled) {
    (void)splitter.Finish(on_line);
    if (unchanged) return since;
    if (!output_error && !batch_error && !first) {
      Status s = ProcessFileChangeBatch(batch);
      if (!s.ok()) batch_error = s.error();
    }
  }
  // On failure the precedence is batch write error, then the two known stderr messages, then
  // invalid output, then exit reason with stderr.
  if (!r.Succeeded()) {
    if (batch_error) return *batch_error;
    const std::string stderr_text = ToValidUtf8(err_text.Text());
    if (stderr_text.find("Superuser privileges are required") != std::string::npos) {
      return NewAgentError("file_change_api_permission", stderr_text);
    }
    if (stderr_text.find("disk image is malformed") != std::string::npos) {
      return NewAgentError("file_change_image_malformed", stderr_text);
    }
    if (output_error) return *output_error;
    return NewAgentError("file_change_api_failed",
                         ExitText(r, d_.helper_timeout) + ": " + stderr_text);
  }
  if (output_error) return *output_error;
  if (batch_error) return *batch_error;
  // A clean exit without even a first line gives no time to trust; stderr is attached as the only
  // clue.
  if (first) {
    return NewAgentError("file_change_output_invalid",
                         "no first line: " + ToValidUtf8(err_text.Text()));
  }
  return newest;
}

Duration FileChangeMonitor::Tick(const Context& ctx) {
  const std::string group = d_.settings_group ? d_.settings_group() : std::string();
  // Parsed only on the first round or when the text changes, so a configured start time is not
  // re-applied every round.
  if (!group_seen_ || group != applied_group_) {
    group_seen_ = true;
    // Recorded even when parsing fails, so unchanged invalid text is warned about once.
    applied_group_ = group;
    auto parsed = ParseFchangeMonitorSettings(group);
    if (parsed.ok()) {
      ApplySettings(parsed.value());
    } else {
      LogWarning("fchange_monitor settings ignored", {{"error", parsed.error()}});
    }
  }
  {
    // Refreshed every round, also while disabled, so the heartbeat shows the helper appearing or
    // vanishing.
    const bool installed = FstatAt(AT_FDCWD, d_.helper_path.c_str(), 0).ok();
    std::lock_guard lock(mu_);
    status_.installed = installed;
  }
  if (stopped_) return kDisabledTick;
  if (!GetFileChangeStatus().enabled) return kDisabledTick;

  int64_t since = last_event_time();
  // Without a stored or configured time, starts from the last completed scan's start, ms to s,
  // e.g. 1234567 ms gives 1234 s; a scan with a zero start or end is not used.
  if (since == 0 && d_.last_completed_scan) {
    if (auto scan = d_.last_completed_scan(); scan && scan->first > 0 && scan->second > 0) {
      since = scan->first / 1000;
    }
  }
  const MonoTime start = d_.clock->MonotonicNow();
  Result<int64_t> r = ProcessFileChanges(ctx, since);
  if (!r.ok()) {
    const AgentError& e = r.error();
    LogWarning("file change monitor failed", {{"error", e}, {"details", e.details}});
    RememberError(e);
    // Switched off: the heartbeat shows enabled false and refresh 0, and later rounds wait
    // kDisabledTick until new settings give a positive refresh_msec.
    if (e.code == "file_change_api_permission") {
      std::lock_guard lock(mu_);
      status_.enabled = false;
      status_.refresh_msec = 0;
      stopped_ = true;
      return kDisabledTick;
    }
    // Polling continues hourly; the slower tick stays until settings give a positive refresh_msec.
    if (e.code == "file_change_api_not_installed" || e.code == "file_change_image_malformed") {
      std::lock_guard lock(mu_);
      status_.refresh_msec = kSlowRefreshMs;
      tick_ = std::chrono::milliseconds(kSlowRefreshMs);
    }
    // last_event_s_ stays unchanged on error, so the next round asks again from the same time.
    return tick_;
  }
  const int64_t newest = r.value();
  const int64_t took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock->MonotonicNow() - start)
          .count();
  {
    std::lock_guard lock(mu_);
    last_event_s_ = newest;
    status_.last_duration_msec = took_ms;
  }
  // The next persist time is set persist_ms_ past the wall clock, e.g. now 1000 s with 300000 ms
  // gives 1300 s; a failed write still advances it.
  if (next_persist_s_ < newest) {
    if (Status s = PersistState(newest); !s.ok()) {
      LogWarning("writing the file change state failed", {{"error", s.error()}});
      RememberError(s.error());
    }
    const int64_t now_s = d_.clock->WallNowMs() / 1000;
    next_persist_s_ = now_s + persist_ms_ / 1000;
    std::lock_guard lock(mu_);
    status_.next_persist_state = next_persist_s_ * 1000;
  }
  return tick_;
}

void FileChangeMonitor::Run(const Context& ctx) {
  {
    // A 0 from a missing state file lets Tick fall back to the last scan.
    const int64_t stored = FetchState();
    std::lock_guard lock(mu_);
    last_event_s_ = stored;
  }
  // Each later wait is what the previous Tick returned.
  Duration wait = kFirstTick;
  while (ctx.Sleep(wait)) wait = Tick(ctx);
  LogTrace("shutdown", {{"worker", "Fchange"}});
}

}  // namespace sv::collator
