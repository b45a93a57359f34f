/*
 * Turns the received protect settings into ProtectReplySettings and encodes them as replies for
 * the protect module. There are three replies: a UDP form, a stream form that adds RASP members,
 * and a bare no-change reply that carries only config_id. ConfigReplySet caches one Built set of
 * encoded replies per requested generation. RebuildIfNeeded rebuilds that set at most once per
 * generation, under rebuild_mu_, and publishes it through current_. ReplyFor then picks the
 * no-change, stream or UDP reply, using the opcache-invalidating variant when on-disk protection
 * is on and the decider says so.
 */
#include "protect/config_reply.h"

#include <algorithm>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/settings.h"

namespace sv::protect {
namespace {

void WriteSharedMembers(JsonWriter& w, const ProtectReplySettings& s, int64_t config_id,
                        bool opcache_invalidate) {
  // Booleans are written only when true, and integers only when non-zero, so the receiver sees
  // absent keys for defaults.
  w.BoolOmitFalse("remediation_enabled", s.remediation_enabled);
  w.BoolOmitFalse("send_self_deletion", s.send_self_deletion);
  w.BoolOmitFalse("send_self_mutation", s.send_self_mutation);
  w.IntOmitZero("long_running_secs", s.long_running_secs);
  w.IntOmitZero("user_function_sample_timeout_secs", s.user_function_sample_timeout_secs);
  w.IntOmitZero("mod_create_mutate_count", s.mod_create_mutate_count);
  w.IntOmitZero("mod_high_risk_count", s.mod_high_risk_count);
  w.IntOmitZero("config_refresh_interval_secs", s.config_refresh_interval);
  w.IntOmitZero("stats_interval_secs", s.stats_interval);
  w.IntOmitZero("stats_interval_force_multiplier", s.stats_interval_force_multiplier);
  w.IntOmitZero("stats_interval_fail_multiplier", s.stats_interval_fail_multiplier);
  w.IntOmitZero("max_bytes_in_json", s.max_bytes_in_json);
  w.IntOmitZero("max_included_file_str_len", s.max_included_file_str_len);
  w.IntOmitZero("max_string_len_in_json", s.max_string_len_in_json);
  w.IntOmitZero("max_filepath_len_in_json", s.max_filepath_len_in_json);
  w.IntOmitZero("config_id", config_id);
  w.StringOmitEmpty("agent_id", s.agent_id);
  // functions_to_watch is always written, as an empty array when there are none.
  w.Key("functions_to_watch");
  w.Array(s.functions_to_watch, [](JsonWriter& a, const ProtectFunctionToWatch& f) {
    a.BeginObject();
    a.Member("name", f.name);
    a.Member("generate_signal", f.generate_signal);
    a.Member("generate_backtrace", f.generate_backtrace);
    a.Member("wait_for_response", f.wait_for_response);
    a.EndObject();
  });
  w.Key("on_disk_rasp");
  w.BeginObject();
  // on_disk_rasp is always present; when disabled it carries enabled false with an empty dir and
  // file.
  if (s.on_disk_enabled) {
    w.Member("enabled", true);
    w.Member("dir", s.on_disk_dir);
    // An empty file name defaults to "loader.php".
    w.Member("file", s.on_disk_file.empty() ? std::string("loader.php") : s.on_disk_file);
    w.StringOmitEmpty("context", s.on_disk_context);
    w.BoolOmitFalse("opcache_invalidate", opcache_invalidate);
  } else {
    w.Member("enabled", false);
    w.Member("dir", "");
    w.Member("file", "");
  }
  w.EndObject();
}

// Encoding can only fail on raw members that are not JSON; the reply then carries null there
// and the failure is counted.
std::string Finish(JsonWriter& w) {
  if (!w.status().ok()) PostCounter("protect_config_reply_malformed");
  return w.Take();
}

bool Bool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = FindMember(obj, key);
  // Only a JSON true counts; the string "true" or a number reads as false.
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

int64_t Int(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr) return 0;
  // A missing member, or one the truncating conversion rejects, reads as 0.
  return JsonNumberTruncatedToInt64(*m).value_or(0);
}

std::string String(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = FindMember(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

nlohmann::json ObjectOf(const std::string& text) {
  // Empty, unparsable or non-object text yields an empty object, so every lookup below falls back
  // to its default.
  if (text.empty()) return nlohmann::json::object();
  auto parsed = ParseJson(text);
  if (!parsed.ok() || !parsed.value().is_object()) return nlohmann::json::object();
  return std::move(parsed).value();
}

std::string Dump(const nlohmann::json& v) {
  // Compact output, with invalid UTF-8 replaced instead of throwing.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ProtectReplySettings ProtectReplySettingsFrom(const SorvelSettings& settings,
                                              std::string agent_id) {
  const nlohmann::json p = ObjectOf(settings.protect.received);
  ProtectReplySettings s;
  s.remediation_enabled = Bool(p, "remediation_enabled");
  s.send_self_deletion = Bool(p, "send_self_deletion");
  s.send_self_mutation = Bool(p, "send_self_mutation");
  s.long_running_secs = Int(p, "long_running_secs");
  s.user_function_sample_timeout_secs = Int(p, "user_function_sample_timeout_secs");
  s.mod_create_mutate_count = Int(p, "mod_create_mutate_count");
  s.mod_high_risk_count = Int(p, "mod_high_risk_count");
  // These two values come from the local protect settings, not from the received JSON.
  s.config_refresh_interval = settings.protect.config_refresh_interval;
  s.stats_interval = settings.protect.stats_interval;
  // The cloud spells this key without the second "i"; the correct spelling is heard too.
  s.stats_interval_force_multiplier = Int(p, "stats_interval_force_multipler");
  // Given only {"stats_interval_force_multiplier":3}, the first key reads 0 and the second gives
  // 3. A non-zero value under the first key wins over the second.
  if (s.stats_interval_force_multiplier == 0) {
    s.stats_interval_force_multiplier = Int(p, "stats_interval_force_multiplier");
  }
  s.stats_interval_fail_multiplier = Int(p, "stats_interval_fail_multiplier");
  s.max_bytes_in_json = Int(p, "max_bytes_in_json");
  s.max_included_file_str_len = Int(p, "max_included_file_str_len");
  s.max_string_len_in_json = Int(p, "max_string_len_in_json");
  s.max_filepath_len_in_json = Int(p, "max_filepath_len_in_json");
  s.agent_id = std::move(agent_id);
  if (const nlohmann::json* fns = FindMember(p, "functions_to_watch");
      fns != nullptr && fns->is_array()) {
    for (const nlohmann::json& f : *fns) {
      if (!f.is_object()) continue;
      s.functions_to_watch.push_back({String(f, "name"), Bool(f, "generate_signal"),
                                      Bool(f, "generate_backtrace"), Bool(f, "wait_for_response")});
    }
  }
  const nlohmann::json* rasp = FindMember(p, "rasp");
  if (rasp != nullptr && rasp->is_object()) {
    const bool rasp_enabled = Bool(*rasp, "enabled");
    const nlohmann::json* rinit = FindMember(*rasp, "rinit_eval");
    // The ruleset version and the raw functions text are kept only when rasp.rinit_eval.enabled is
    // true; the functions are read from rasp, not from rinit_eval.
    if (rinit != nullptr && rinit->is_object() && Bool(*rinit, "enabled")) {
      s.rasp_ruleset_version = String(*rinit, "ruleset_version");
      if (const nlohmann::json* fns = FindMember(*rasp, "functions"); fns != nullptr) {
        s.hook_rasp_functions_json = Dump(*fns);
      }
    }
    // module_settings is kept only when rasp.enabled is true and the member is not null.
    if (rasp_enabled) {
      if (const nlohmann::json* ms = FindMember(*rasp, "module_settings");
          ms != nullptr && !ms->is_null()) {
        s.module_settings_json = Dump(*ms);
      }
    }
  }
  // On-disk protection needs the on-disk files to be valid, which only their writer knows: until
  // it says so, the replies tell the extension that it is off.
  return s;
}

std::string EncodeSettingsForProtectUDP(const ProtectReplySettings& s, int64_t config_id,
                                        bool opcache_invalidate) {
  JsonWriter w;
  w.BeginObject();
  WriteSharedMembers(w, s, config_id, opcache_invalidate);
  w.EndObject();
  return Finish(w);
}

std::string EncodeSettingsForProtect(const ProtectReplySettings& s, int64_t config_id,
                                     bool opcache_invalidate) {
  JsonWriter w;
  w.BeginObject();
  WriteSharedMembers(w, s, config_id, opcache_invalidate);
  // rinit_enabled is always false in the stream reply.
  w.Member("rinit_enabled", false);
  w.StringOmitEmpty("rasp_ruleset_version", s.rasp_ruleset_version);
  w.RawMember("hook_rasp_functions", s.hook_rasp_functions_json);
  w.RawOmitEmpty("settings", s.module_settings_json);
  w.EndObject();
  return Finish(w);
}

std::string EncodeModuleResponseNoChange(int64_t config_id) {
  JsonWriter w;
  w.BeginObject();
  w.Member("config_id", config_id);
  w.EndObject();
  // Take is used without Finish here, because this reply has no raw members.
  return w.Take();
}

ConfigReplySet::ConfigReplySet(SettingsSource source, const Clock& clock, InvalidateDecider decider)
    : source_(std::move(source)), clock_(clock), decider_(std::move(decider)) {}

std::shared_ptr<const ConfigReplySet::Built> ConfigReplySet::Current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

std::shared_ptr<const ConfigReplySet::Built> ConfigReplySet::RebuildIfNeeded() {
  if (current_generation_.load(std::memory_order_acquire) ==
      requested_.load(std::memory_order_acquire)) {
    // The fast path skips the rebuild lock when the built generation already matches the requested
    // one.
    if (auto cur = Current()) return cur;
  }
  std::lock_guard rebuild(rebuild_mu_);
  // The generation is read before the settings: a change marked after this point bumps it again
  // and the next reply rebuilds once more.
  const uint64_t generation = requested_.load(std::memory_order_acquire);
  std::shared_ptr<const Built> previous = Current();
  // Another caller may have rebuilt this generation while this one waited for the lock.
  if (previous && built_generation_ == generation) return previous;

  const ProtectReplySettings settings = source_();
  auto next = std::make_shared<Built>();
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  // The id is the wall time in seconds, but always above the previous id: with a previous id of
  // 500 and a now of 500, the new id is 501. A first build with a clock below 1 s gets 1.
  next->config_id = std::max(now_s, previous ? previous->config_id + 1 : int64_t{1});
  next->udp = EncodeSettingsForProtectUDP(settings, next->config_id, false);
  next->stream = EncodeSettingsForProtect(settings, next->config_id, false);
  next->on_disk_enabled = settings.on_disk_enabled;
  if (settings.on_disk_enabled) {
    next->udp_invalidate = EncodeSettingsForProtectUDP(settings, next->config_id, true);
    next->stream_invalidate = EncodeSettingsForProtect(settings, next->config_id, true);
  } else {
    // Without on-disk protection the invalidate variants are copies of the plain ones, so ReplyFor
    // can choose without checking again.
    next->udp_invalidate = next->udp;
    next->stream_invalidate = next->stream;
  }
  next->no_change = EncodeModuleResponseNoChange(next->config_id);
  {
    std::lock_guard lock(current_mu_);
    // current_ is swapped before the generation is stored with release order, so a fast-path
    // reader that sees the new generation finds the new set.
    current_ = next;
  }
  built_generation_ = generation;
  current_generation_.store(generation, std::memory_order_release);
  ++rebuilds_;
  return next;
}

std::string ConfigReplySet::ReplyFor(ReplyChannel channel, int64_t module_config_id,
                                     std::string_view sapi, std::string_view php) {
  std::shared_ptr<const Built> set = RebuildIfNeeded();
  // A module already on this config id gets only the no-change reply.
  if (module_config_id == set->config_id) return set->no_change;
  bool invalidate = false;
  // The decider is consulted and counted only for sets built with on-disk enabled, and only when a
  // decider was given.
  if (set->on_disk_enabled && decider_) {
    invalidate = decider_(sapi, php);
    PostCounter(invalidate ? "protect_opcache_invalidate_sent"
                           : "protect_opcache_invalidate_suppressed");
  }
  if (channel == ReplyChannel::kStream) return invalidate ? set->stream_invalidate : set->stream;
  return invalidate ? set->udp_invalidate : set->udp;
}

int64_t ConfigReplySet::ConfigId() const {
  auto cur = Current();
  // Returns 0 until the first build.
  return cur ? cur->config_id : 0;
}

uint64_t ConfigReplySet::Rebuilds() const {
  // rebuilds_ is written under rebuild_mu_, so it is read under the same lock.
  std::lock_guard rebuild(rebuild_mu_);
  return rebuilds_;
}

}  // namespace sv::protect
