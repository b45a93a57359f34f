// SignalFromProtect: the extension's question, while a PHP request runs, whether that request must
// be stopped (message type 8), decoded from the message body; the reply to it; and the derived
// views of the script path that signal analysis examines.
//
// Decoding follows the agent's rule for outside JSON: unknown members are ignored, absent or null
// members read as not set, a member of the wrong kind (or an integer out of range) is an error
// with the code "protect_signal_malformed". The backtrace is kept as the JSON text received, so a
// sample carries it unchanged.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv {
class JsonWriter;
}

namespace sv::protect {

inline constexpr std::string_view kSignalMalformed = "protect_signal_malformed";

struct SignalFromProtect {
  std::string path;
  std::string cwd;
  int64_t pid = 0;
  int64_t request_start_time = 0;  // milliseconds
  int64_t runtime_sec = 0;
  std::string protect;
  std::string php;
  std::string sapi;
  std::string ip;
  std::string url;
  std::string backtrace_json;  // the `backtrace` array as received; empty when absent
  std::string intercepted_function;
  int64_t current_create_mutate_count = 0;
  int64_t current_high_risk_count = 0;
  bool is_excess_runtime = false;
  bool is_self_mutation = false;
  bool is_self_deletion = false;
  bool is_user_function = false;
  std::string session_key;
  int64_t trace = 0;

  // A command-line signal: `sapi` is exactly "cli".
  bool IsCli() const { return sapi == "cli"; }
  // Every member, each omitted when empty.
  void ToJson(JsonWriter& w) const;
  std::string ToJsonText() const;
};

Result<SignalFromProtect> DecodeSignal(std::string_view body);

// `ProtectSignalContext`: what the reply tells about the script file; filled only when a
// known-malicious file blocks the request. Every member is omitted when empty.
struct ProtectSignalContext {
  std::string sha256;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  int64_t ctime = 0;  // milliseconds
  int64_t mtime = 0;  // milliseconds
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;

  void ToJson(JsonWriter& w) const;
};

// `ResponseToProtectSignal`.
std::string EncodeSignalReply(int action, const ProtectSignalContext& context, int64_t trace);

// The lexical clean of a path (no empty, "." or ".." segments, single slashes); a relative path
// stays relative, an empty one becomes ".".
std::string CleanFilePath(std::string_view path);
// Joins two paths and cleans the result; empty parts are skipped.
std::string JoinFilePath(std::string_view a, std::string_view b);

// `CleanedFilepath`: `path` without a "phar://" prefix, without an evaluated-code suffix
// ("(12) : eval()'d code") and empty when it is "Command line code..."; a result that does not
// begin with "/" is joined to a non-empty `cwd`.
std::string CleanedFilepath(const SignalFromProtect& signal);
// `CagefsFilepath`: for a `path` outside "/home/" while `cwd` lies in "/home/<user>/", the path
// "/home/<user>/.cagefs/<path>"; empty otherwise.
std::string CagefsFilepath(std::string_view path, std::string_view cwd);

}  // namespace sv::protect
