// The configuration replies sent to the extension in answer to module-information messages
// (types 4 and 12), and the process-wide reply set that encodes them once per rebuild.
//
// ProtectReplySettings gathers the members of the `protect` settings group that go into the
// replies. SettingsForProtectUDP is the UDP channel's reply; the stream channel's
// SettingsForProtect carries the same members and a few more. A module that already holds the
// current configuration id gets the short {"config_id": id} record.
//
// ConfigReplySet keeps the encoded replies behind one shared pointer: readers take the current
// set without waiting for a rebuild, a rebuild swaps in a new one. MarkDirty (called when a
// setting that goes into the replies changed) asks for a rebuild; the next reply rebuilds. The
// configuration id of a rebuild is max(now in seconds, previous id + 1), so every rebuild is seen
// by the extension as a new configuration even when two fall in one second, and a change marked
// while a rebuild is reading the settings leads to another rebuild rather than being lost.
//
// Thread safety: every ConfigReplySet member may be called from any thread. The settings source
// is called under the rebuild lock and must not call back into the set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace sv {
struct SorvelSettings;
}

namespace sv::protect {

struct ProtectFunctionToWatch {
  std::string name;
  bool generate_signal = false;
  bool generate_backtrace = false;
  bool wait_for_response = false;
};

struct ProtectReplySettings {
  bool remediation_enabled = false;
  bool send_self_deletion = false;
  bool send_self_mutation = false;
  int64_t long_running_secs = 0;
  int64_t user_function_sample_timeout_secs = 0;
  int64_t mod_create_mutate_count = 0;
  int64_t mod_high_risk_count = 0;
  int64_t config_refresh_interval = 0;  // seconds
  int64_t stats_interval = 0;           // seconds
  int64_t stats_interval_force_multiplier = 0;
  int64_t stats_interval_fail_multiplier = 0;
  int64_t max_bytes_in_json = 0;
  int64_t max_included_file_str_len = 0;
  int64_t max_string_len_in_json = 0;
  int64_t max_filepath_len_in_json = 0;
  std::string agent_id;
  std::vector<ProtectFunctionToWatch> functions_to_watch;
  // On-disk runtime protection, already combined: rasp enabled, on-disk enabled and the on-disk
  // files valid.
  bool on_disk_enabled = false;
  std::string on_disk_dir;   // the full directory
  std::string on_disk_file;  // "loader.php" when empty
  std::string on_disk_context;
  // Stream channel only.
  std::string rasp_ruleset_version;      // set when rinit evaluation is enabled
  std::string hook_rasp_functions_json;  // raw JSON; empty writes null
  std::string module_settings_json;      // raw JSON; empty leaves `settings` out
};

// The reply members the settings record models today, and the agent id.
ProtectReplySettings ProtectReplySettingsFrom(const SorvelSettings& settings, std::string agent_id);

// The encoders, for a given configuration id.
std::string EncodeSettingsForProtectUDP(const ProtectReplySettings& s, int64_t config_id,
                                        bool opcache_invalidate);
std::string EncodeSettingsForProtect(const ProtectReplySettings& s, int64_t config_id,
                                     bool opcache_invalidate);
std::string EncodeModuleResponseNoChange(int64_t config_id);

enum class ReplyChannel { kUdp, kStream };

class ConfigReplySet {
 public:
  using SettingsSource = std::function<ProtectReplySettings()>;
  // Answers whether a module of this SAPI and PHP version should invalidate its opcache now
  // (asked only when on-disk protection was enabled at the last rebuild). May be empty: no.
  using InvalidateDecider = std::function<bool(std::string_view sapi, std::string_view php)>;

  ConfigReplySet(SettingsSource source, const Clock& clock, InvalidateDecider decider = {});

  // A setting that goes into the replies changed: the next reply is built anew.
  void MarkDirty() { requested_.fetch_add(1, std::memory_order_acq_rel); }

  // The reply to a module that holds `module_config_id`, rebuilding first when needed.
  // Posts "protect_opcache_invalidate_sent" or "protect_opcache_invalidate_suppressed" when the
  // decider was asked.
  std::string ReplyFor(ReplyChannel channel, int64_t module_config_id, std::string_view sapi,
                       std::string_view php);

  // The current configuration id (0 before the first build).
  int64_t ConfigId() const;
  // Rebuilds made so far.
  uint64_t Rebuilds() const;

 private:
  struct Built {
    int64_t config_id = 0;
    bool on_disk_enabled = false;
    std::string udp, stream, udp_invalidate, stream_invalidate, no_change;
  };
  std::shared_ptr<const Built> Current() const;
  std::shared_ptr<const Built> RebuildIfNeeded();

  SettingsSource source_;
  const Clock& clock_;
  InvalidateDecider decider_;
  std::atomic<uint64_t> requested_{1};  // bumped by MarkDirty
  mutable std::mutex rebuild_mu_;       // serialises rebuilds
  uint64_t built_generation_ = 0;       // guarded by rebuild_mu_
  uint64_t rebuilds_ = 0;               // guarded by rebuild_mu_
  mutable std::mutex current_mu_;       // held only to copy the pointer
  std::shared_ptr<const Built> current_;
  std::atomic<uint64_t> current_generation_{0};
};

}  // namespace sv::protect
