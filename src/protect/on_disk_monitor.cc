/*
 * Runs on-disk runtime protection. It keeps the RASP and on-disk settings as one snapshot behind a
 * shared mutex, applies the settings command's rasp group, builds and writes the loader, and
 * drives the periodic compliance check with back-off. Readers copy the snapshot and work on the
 * copy. Writes go through Replace, which bumps the generation, or through UpdateIfCurrent, which
 * changes the settings only if no Replace happened since the copy was taken; both call
 * rebuild_replies after releasing the lock. The back-off counters have their own mutex and are
 * cleared after a successful apply, and after a successful tick whose generation is still current.
 */
#include "protect/on_disk_monitor.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/wait_set.h"

namespace sv::protect {
namespace {

using nlohmann::json;

constexpr char kRaspSettingsFailed[] = "rasp_settings_failed";

// Turns any error into rasp_settings_failed; the new details are the original details, or the
// original code when the details are empty.
AgentError GroupFailure(const AgentError& e) {
  return MakeAgentError(kRaspSettingsFailed, e.details.empty() ? e.code : e.details);
}

}  // namespace

RaspOnDisk::RaspOnDisk(RaspOnDiskDeps deps)
    : deps_(std::move(deps)), files_(*deps_.fs, *deps_.clock) {}

RaspOnDiskSnapshot RaspOnDisk::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

// Without a state_directory callback the location is resolved with an empty state directory.
RaspOnDiskLocation RaspOnDisk::LocationOf(const RaspOnDiskSettings& s) const {
  return LocateRaspOnDisk(s, deps_.state_directory ? deps_.state_directory() : std::string());
}

RaspOnDiskLocation RaspOnDisk::Location() const { return LocationOf(Snapshot().on_disk); }

void RaspOnDisk::Replace(RaspOnDiskSettings s) {
  {
    std::unique_lock lock(mu_);
    state_.on_disk = std::move(s);
    ++state_.generation;
  }
  // Called after the lock is released, so a callback that reads the state through Snapshot or
  // Advert does not wait on mu_ held by this same thread.
  if (deps_.rebuild_replies) deps_.rebuild_replies();
}

bool RaspOnDisk::UpdateIfCurrent(uint64_t generation,
                                 const std::function<void(RaspOnDiskSettings&)>& change) {
  {
    std::unique_lock lock(mu_);
    // Only Replace bumps the generation, so an update made here never supersedes another monitor
    // update; only a settings replacement does.
    if (state_.generation != generation) return false;
    change(state_.on_disk);
  }
  if (deps_.rebuild_replies) deps_.rebuild_replies();
  return true;
}

Status RaspOnDisk::OnRaspSettingChange(bool visitor_enabled, bool user_enabled,
                                       const RaspOnDiskSnapshot& snap) {
  // The checks run in this order: disabled, then empty code or module settings, then the directory
  // check, which creates the directory and its parent when missing. The loader is built only after
  // all of them pass.
  if (!snap.on_disk.enabled || !snap.rinit_enabled) {
    return MakeAgentError(kRaspOnDiskError, "rasp on-disk disabled");
  }
  if (snap.rasp_code.empty() || snap.on_disk.module_settings_json.empty()) {
    return MakeAgentError(kRaspOnDiskError, "rasp code or settings empty");
  }
  const RaspOnDiskLocation loc = LocationOf(snap.on_disk);
  RETURN_IF_ERROR(files_.AssertDirectoryCompliant(loc));
  const std::string state_dir = deps_.state_directory ? deps_.state_directory() : std::string();
  ASSIGN_OR_RETURN(
      std::string content,
      BuildRaspLoader(snap.rasp_code, snap.on_disk.module_settings_json,
                      RaspOnDiskIncludes(visitor_enabled, user_enabled, snap.on_disk, state_dir)));
  RETURN_IF_ERROR(files_.CreateOrReplaceFile(loc, loc.loader, content));
  // notify_content runs only after the write succeeded, and it gets exactly the bytes that were
  // written.
  if (deps_.notify_content) deps_.notify_content(content);
  return Status::Ok();
}

void RaspOnDisk::DeactivateRaspOnDisk(const RaspOnDiskSettings& s) {
  files_.Deactivate(LocationOf(s));
}

Status RaspOnDisk::ApplyRaspGroup(const json& rasp) {
  if (!rasp.is_object()) return Status::Ok();
  // Starts from the stored values, so members absent from `rasp` keep them. For example,
  // {"enabled": false} alone leaves rinit_enabled and the code as they were.
  const RaspOnDiskSnapshot stored = Snapshot();
  bool rasp_enabled = stored.rasp_enabled;
  bool rinit_enabled = stored.rinit_enabled;
  std::string code = stored.rasp_code;
  std::optional<AgentError> failure;

  if (const json* e = FindMember(rasp, "enabled"); e != nullptr && e->is_boolean()) {
    rasp_enabled = e->get<bool>();
  }
  if (const json* r = FindMember(rasp, "rinit_eval"); r != nullptr && r->is_object()) {
    const json* e = FindMember(*r, "enabled");
    // An enabled rinit_eval replaces the code only when the load succeeds; a load failure keeps
    // the previous code and rinit flag and is reported below. A disabled one clears the code, and
    // a non-boolean enabled changes nothing.
    if (e != nullptr && e->is_boolean() && e->get<bool>()) {
      if (deps_.load_rasp_code) {
        auto loaded = deps_.load_rasp_code(*r);
        if (loaded.ok()) {
          code = std::move(loaded).value();
          rinit_enabled = true;
        } else {
          failure = loaded.error();
        }
      } else {
        rinit_enabled = true;
      }
    } else if (e != nullptr && e->is_boolean()) {
      rinit_enabled = false;
      code.clear();
    }
  }
  {
    // The RASP flags and code are stored even when the code load failed, and before on_disk is
    // read, so a load failure returns with the on-disk settings untouched.
    std::unique_lock lock(mu_);
    state_.rasp_enabled = rasp_enabled;
    state_.rinit_enabled = rinit_enabled;
    state_.rasp_code = code;
  }
  if (failure) {
    LogWarning("RASP settings failure", {{"error", failure->details}});
    return GroupFailure(*failure);
  }

  std::optional<RaspOnDiskSettings> decoded;
  if (const json* od = FindMember(rasp, "on_disk"); od != nullptr && !od->is_null()) {
    auto d = DecodeRaspOnDiskSettings(*od);
    if (!d.ok()) {
      LogError("failed to unmarshal on_disk settings", {{"error", d.error().details}});
      return GroupFailure(d.error());
    }
    decoded = std::move(d).value();
    // The agent keeps these two itself.
    decoded->is_valid = false;
    decoded->last_assertion = 0;
    if (!decoded->enabled) {
      // The directory emptied is the one of the settings stored before, since the new settings may
      // resolve to another location; the disabled settings are stored afterwards.
      DeactivateRaspOnDisk(stored.on_disk);
      Replace(*decoded);
    }
  }

  if (decoded && decoded->enabled && rasp_enabled) {
    RaspOnDiskSnapshot next = Snapshot();
    next.on_disk = *decoded;
    // The snapshot is taken fresh, so the loader is written with the code and rinit flag stored
    // just above.
    Status st = OnRaspSettingChange(deps_.visitor_enabled && deps_.visitor_enabled(),
                                    deps_.user_enabled && deps_.user_enabled(), next);
    if (!st.ok()) {
      // On failure the new location is emptied and the settings are stored with is_valid false,
      // which puts the monitor on its reactivation path for them. No back-off failure is recorded
      // here.
      DeactivateRaspOnDisk(*decoded);
      Replace(*decoded);
      LogWarning("RASP settings failure", {{"error", st.error().details}});
      return GroupFailure(st.error());
    }
    // Marked valid only after the loader is written. The forced state writes then ask the enabled
    // caches for the state files that the compliance check requires.
    decoded->is_valid = true;
    decoded->last_assertion = deps_.clock->WallNowMs();
    Replace(*decoded);
    {
      std::lock_guard lock(backoff_mu_);
      backoff_ = {};
    }
    if (deps_.force_state_writes) deps_.force_state_writes();
    return Status::Ok();
  }
  // Reached when on_disk was absent or disabled, or when RASP is off. If RASP or the stored
  // on-disk settings are off, the stored location is emptied and marked disabled and invalid. With
  // RASP on and no on_disk member, nothing changes.
  const RaspOnDiskSnapshot now = Snapshot();
  if (!(rasp_enabled && now.on_disk.enabled)) {
    DeactivateRaspOnDisk(now.on_disk);
    RaspOnDiskSettings off = now.on_disk;
    off.enabled = false;
    off.is_valid = false;
    Replace(off);
  }
  return Status::Ok();
}

int64_t RaspOnDisk::IntervalSecs() const {
  const int64_t secs = Snapshot().on_disk.assert_interval_secs;
  // A zero or negative interval falls back to 30 seconds.
  return secs > 0 ? secs : kDefaultAssertIntervalSecs;
}

void RaspOnDisk::RecordFailure(int64_t interval_secs) {
  std::lock_guard lock(backoff_mu_);
  ++backoff_.failures;
  // cap is the number of ticks that spans kMaxBackoffSecs: 1800 / 30 = 60 ticks at the default
  // interval, and at least 1 for intervals over 1800 s.
  const int64_t cap = std::max<int64_t>(1, kMaxBackoffSecs / std::max<int64_t>(interval_secs, 1));
  // skip is 2^(failures-1) - 1, capped: failures 1, 2, 3 and 4 give 0, 1, 3 and 7 ticks. Past 30
  // failures the shift is not computed and skip is the cap; the shifted value would exceed the cap
  // anyway, since the cap is at most 1800.
  if (backoff_.failures > 30) {
    backoff_.skip = cap;
  } else {
    backoff_.skip = std::min<int64_t>(cap, (int64_t{1} << (backoff_.failures - 1)) - 1);
  }
}

int64_t RaspOnDisk::TicksToSkip() const {
  std::lock_guard lock(backoff_mu_);
  return backoff_.skip;
}

void RaspOnDisk::Tick() {
  const RaspOnDiskSnapshot snap = Snapshot();
  // Nothing runs while RASP or on-disk protection is off.
  if (!snap.rasp_enabled || !snap.on_disk.enabled) return;
  const bool visitor = deps_.visitor_enabled && deps_.visitor_enabled();
  const bool user = deps_.user_enabled && deps_.user_enabled();
  const int64_t interval = snap.on_disk.assert_interval_secs > 0 ? snap.on_disk.assert_interval_secs
                                                                 : kDefaultAssertIntervalSecs;
  // A valid directory is only checked; an invalid one goes to the reactivation path below.
  if (snap.on_disk.is_valid) {
    Status st = files_.AssertCompliant(LocationOf(snap.on_disk), visitor, user);
    if (st.ok()) {
      const int64_t now = deps_.clock->WallNowMs();
      // The back-off is cleared only when the settings that were checked are still the current
      // ones.
      if (UpdateIfCurrent(snap.generation,
                          [now](RaspOnDiskSettings& s) { s.last_assertion = now; })) {
        std::lock_guard lock(backoff_mu_);
        backoff_ = {};
      }
      PostCounter("rasp_on_disk_compliance_verified");
      return;
    }
    // The settings are marked invalid, and the replies rebuilt, before the directory is emptied.
    // If a Replace came in meanwhile, the failure belongs to old settings and nothing is emptied
    // or counted as a back-off failure.
    if (!UpdateIfCurrent(snap.generation, [](RaspOnDiskSettings& s) { s.is_valid = false; })) {
      PostCounter("rasp_on_disk_compliance_superseded");
      return;
    }
    DeactivateRaspOnDisk(snap.on_disk);
    RecordFailure(interval);
    PostCounter("rasp_on_disk_compliance_failed");
    LogWarning("rasp on-disk compliance check failed", {{"error", st.error().details}});
    if (deps_.log_monitor) deps_.log_monitor("rasp_on_disk_compliance_failed", st.error());
    return;
  }
  {
    std::lock_guard lock(backoff_mu_);
    // Each skipped tick uses up one unit of skip; the attempt happens on the tick that finds it at
    // zero.
    if (backoff_.skip > 0) {
      --backoff_.skip;
      return;
    }
  }
  // Rebuilt from the snapshot taken at the top of this tick, so the code and settings used match
  // the generation checked below.
  Status st = OnRaspSettingChange(visitor, user, snap);
  if (!st.ok()) {
    RecordFailure(interval);
    PostCounter("rasp_on_disk_reactivation_failed");
    if (deps_.log_monitor) deps_.log_monitor("rasp_on_disk_reactivation_failed", st.error());
    return;
  }
  const int64_t now = deps_.clock->WallNowMs();
  // Marked valid only if no Replace came in while the loader was being written; otherwise the
  // newer settings are left as they are.
  if (UpdateIfCurrent(snap.generation, [now](RaspOnDiskSettings& s) {
        s.is_valid = true;
        s.last_assertion = now;
      })) {
    {
      std::lock_guard lock(backoff_mu_);
      backoff_ = {};
    }
    if (deps_.force_state_writes) deps_.force_state_writes();
    PostCounter("rasp_on_disk_reactivated");
  } else {
    PostCounter("rasp_on_disk_reactivation_superseded");
  }
}

void RaspOnDisk::RunDirectoryMonitor(const Context& ctx) {
  int64_t interval = IntervalSecs();
  Timer timer(*deps_.clock);
  // The first tick runs one interval after start, not at once.
  timer.Reset(std::chrono::seconds(interval));
  WaitSet ws(ctx);
  ws.OnTimer(timer, [&] {
    Tick();
    // The interval is read again after each tick, so a changed assert_interval_secs takes effect
    // from the next wait.
    interval = IntervalSecs();
    timer.Reset(std::chrono::seconds(interval));
  });
  // Loops until the context ends; all the work is done by the timer callback registered above.
  while (ws.Wait() != WaitSet::kDone) {
  }
}

RaspOnDiskAdvert RaspOnDisk::Advert() const {
  const RaspOnDiskSnapshot snap = Snapshot();
  RaspOnDiskAdvert a;
  // A directory that failed its check or was never written is not advertised, so the replies
  // report on-disk protection as off.
  if (!snap.rasp_enabled || !snap.on_disk.enabled || !snap.on_disk.is_valid) return a;
  a.enabled = true;
  const RaspOnDiskLocation loc = LocationOf(snap.on_disk);
  a.dir = loc.full;
  a.file = loc.loader;
  a.context = snap.on_disk.context;
  return a;
}

std::string RaspOnDisk::HeartbeatJson() const {
  const RaspOnDiskSnapshot snap = Snapshot();
  JsonWriter w;
  w.BeginObject();
  w.Member("enabled", snap.on_disk.enabled);
  w.Member("is_valid", snap.on_disk.is_valid);
  w.Member("last_assertion", snap.on_disk.last_assertion);
  w.EndObject();
  return w.Take();
}

}  // namespace sv::protect
