// On-disk runtime protection as it runs: the process-wide on-disk state (the RASP code settings,
// the on-disk settings with `is_valid` and `last_assertion`, and a generation number that every
// replacement of the on-disk settings increments), the loader build (OnRaspSettingChange), the
// settings command's handling of the `rasp` group, and the directory monitor that checks the
// directory every `assert_interval_secs` seconds (30 by default), empties it on a failed check
// (so the extension is no longer told to use it) and rebuilds it with back-off.
//
// The generation makes the monitor drop what it computed on settings that were replaced in the
// meantime. Every change of the validity or of the settings asks for the configuration replies
// to be rebuilt (RaspOnDiskDeps::rebuild_replies).
//
// Ownership: keeps the callbacks of RaspOnDiskDeps and references to what it names, which must
// outlive it. Thread safety: every method may be called from any thread; Tick and
// RunDirectoryMonitor from one thread at a time (the monitor worker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "os/file_system.h"
#include "protect/on_disk_files.h"
#include "protect/on_disk_settings.h"

namespace sv::protect {

struct RaspOnDiskSnapshot {
  uint64_t generation = 0;
  bool rasp_enabled = false;   // rasp.enabled
  bool rinit_enabled = false;  // rasp.rinit_eval.enabled
  std::string rasp_code;       // the RASP code, base64 as received
  RaspOnDiskSettings on_disk;
};

// What the configuration replies tell the extension.
struct RaspOnDiskAdvert {
  bool enabled = false;  // rasp and on-disk enabled, and the files valid
  std::string dir, file, context;
};

struct RaspOnDiskDeps {
  const Clock* clock = nullptr;  // REQUIRES: non-null
  FileSystem* fs = nullptr;      // REQUIRES: non-null
  // The state directory in force (the default parent is its "share" subdirectory).
  std::function<std::string()> state_directory;
  // Whether the visitor and the user state caches are enabled now.
  std::function<bool()> visitor_enabled;
  std::function<bool()> user_enabled;
  // Asks the enabled state caches to write their files at once, without blocking.
  std::function<void()> force_state_writes;
  // The loader content just written (the opcache tracker).
  std::function<void(std::string_view content)> notify_content;
  // The configuration replies must be rebuilt.
  std::function<void()> rebuild_replies;
  // Log-monitor entries ("rasp_on_disk_compliance_failed", "rasp_on_disk_reactivation_failed").
  std::function<void(std::string_view key, const AgentError& error)> log_monitor;
  // Loads the RASP code of an enabled `rinit_eval` object (download and checks); empty: the code
  // already held is kept.
  std::function<Result<std::string>(const nlohmann::json& rinit_eval)> load_rasp_code;
};

class RaspOnDisk {
 public:
  static constexpr int64_t kDefaultAssertIntervalSecs = 30;
  static constexpr int64_t kMaxBackoffSecs = 1800;

  explicit RaspOnDisk(RaspOnDiskDeps deps);

  RaspOnDiskSnapshot Snapshot() const;
  RaspOnDiskLocation Location() const;
  RaspOnDiskFiles& files() { return files_; }

  // Builds and writes the loader for the cache flags and the settings in `snap`. Errors: "rasp
  // on-disk disabled", "rasp code or settings empty", the directory check's, "rasp code base64
  // decode failed: ...", the writer's.
  Status OnRaspSettingChange(bool visitor_enabled, bool user_enabled,
                             const RaspOnDiskSnapshot& snap);
  // Empties the runtime-protection directory of `s`.
  void DeactivateRaspOnDisk(const RaspOnDiskSettings& s);

  // The settings command's `rasp` object: `enabled`, `rinit_eval` and `on_disk` as the contract
  // with the settings command says (the caches' members are applied before this call). Errors:
  // "rasp_settings_failed" with the failure's text.
  Status ApplyRaspGroup(const nlohmann::json& rasp);

  // One tick of the directory monitor.
  void Tick();
  // The directory monitor, until `ctx` ends.
  void RunDirectoryMonitor(const Context& ctx);

  RaspOnDiskAdvert Advert() const;
  // The heartbeat's `on_disk` member: {"enabled", "is_valid", "last_assertion"}.
  std::string HeartbeatJson() const;
  // Ticks the monitor will still skip before its next reactivation attempt.
  int64_t TicksToSkip() const;

 private:
  struct Backoff {
    int64_t failures = 0;
    int64_t skip = 0;
  };
  void Replace(RaspOnDiskSettings s);
  // Applies `change` when the generation is still `generation`; false otherwise.
  bool UpdateIfCurrent(uint64_t generation, const std::function<void(RaspOnDiskSettings&)>& change);
  void RecordFailure(int64_t interval_secs);
  int64_t IntervalSecs() const;
  RaspOnDiskLocation LocationOf(const RaspOnDiskSettings& s) const;

  RaspOnDiskDeps deps_;
  RaspOnDiskFiles files_;
  mutable std::shared_mutex mu_;
  RaspOnDiskSnapshot state_;  // guarded by mu_
  mutable std::mutex backoff_mu_;
  Backoff backoff_;  // guarded by backoff_mu_
};

}  // namespace sv::protect
