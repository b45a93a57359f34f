/*
 * Decodes the extension's type-8 signal body into SignalFromProtect, encodes it and the reply back
 * as JSON, and derives the script paths that analysis examines. DecodeSignal reads each known
 * member through typed getters that fail on a wrong kind and yield nothing for absent or null, and
 * it stops at the first bad member. The backtrace is checked frame by frame and stored as
 * re-encoded JSON text. Encoding omits empty, zero and false members, so a decode followed by
 * ToJsonText loses only those and unknown members. CleanedFilepath and CagefsFilepath build their
 * results through JoinFilePath and CleanFilePath.
 */
#include "protect/signal_message.h"

#include <re2/re2.h>

#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace sv::protect {
namespace {

// An absent or null member leaves out untouched, so the struct's default survives; a wrong kind
// returns an error coded kSignalMalformed.
Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto v = GetString(obj, key, kSignalMalformed);
  if (!v.ok()) return v.status();
  if (v.value()) out = std::move(*v.value());
  return Status::Ok();
}

// The int64_t getter also rejects fractions and out-of-range numbers, as the decoding tests show
// with 1.5 and a 23-digit trace.
Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  auto v = GetInteger<int64_t>(obj, key, kSignalMalformed);
  if (!v.ok()) return v.status();
  if (v.value()) out = *v.value();
  return Status::Ok();
}

Status ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto v = GetBool(obj, key, kSignalMalformed);
  if (!v.ok()) return v.status();
  if (v.value()) out = *v.value();
  return Status::Ok();
}

// substr clamps to the string's length, so a shorter s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// ASCII-only lowercasing; other bytes pass through, so the result does not depend on locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// A member equal to its default is omitted, so a pid of 0 and an absent pid encode alike.
void SignalFromProtect::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.StringOmitEmpty("path", path);
  w.StringOmitEmpty("cwd", cwd);
  w.IntOmitZero("pid", pid);
  w.IntOmitZero("request_start_time", request_start_time);
  w.IntOmitZero("runtime_sec", runtime_sec);
  w.StringOmitEmpty("protect", protect);
  w.StringOmitEmpty("php", php);
  w.StringOmitEmpty("sapi", sapi);
  w.StringOmitEmpty("ip", ip);
  w.StringOmitEmpty("url", url);
  // backtrace_json is already JSON text, so it is inserted as a value rather than quoted as a
  // string.
  w.RawOmitEmpty("backtrace", backtrace_json);
  w.StringOmitEmpty("intercepted_function", intercepted_function);
  w.IntOmitZero("current_create_mutate_count", current_create_mutate_count);
  w.IntOmitZero("current_high_risk_count", current_high_risk_count);
  w.BoolOmitFalse("is_excess_runtime", is_excess_runtime);
  w.BoolOmitFalse("is_self_mutation", is_self_mutation);
  w.BoolOmitFalse("is_self_deletion", is_self_deletion);
  w.BoolOmitFalse("is_user_function", is_user_function);
  w.StringOmitEmpty("session_key", session_key);
  w.IntOmitZero("trace", trace);
  w.EndObject();
}

std::string SignalFromProtect::ToJsonText() const {
  JsonWriter w;
  ToJson(w);
  return w.Take();
}

// Members are checked in this order and the first failure returns, so a body with several bad
// members reports only the earliest.
Result<SignalFromProtect> DecodeSignal(std::string_view body) {
  auto parsed = ParseJson(body, kSignalMalformed);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = parsed.value();
  // A well-formed JSON array or scalar is rejected here with the same malformed code.
  if (!j.is_object()) return JsonKindError("", "object", j, kSignalMalformed);
  SignalFromProtect s;
  RETURN_IF_ERROR(ReadString(j, "path", s.path));
  RETURN_IF_ERROR(ReadString(j, "cwd", s.cwd));
  RETURN_IF_ERROR(ReadInt(j, "pid", s.pid));
  RETURN_IF_ERROR(ReadInt(j, "request_start_time", s.request_start_time));
  RETURN_IF_ERROR(ReadInt(j, "runtime_sec", s.runtime_sec));
  RETURN_IF_ERROR(ReadString(j, "protect", s.protect));
  RETURN_IF_ERROR(ReadString(j, "php", s.php));
  RETURN_IF_ERROR(ReadString(j, "sapi", s.sapi));
  RETURN_IF_ERROR(ReadString(j, "ip", s.ip));
  RETURN_IF_ERROR(ReadString(j, "url", s.url));
  auto backtrace = GetArray(j, "backtrace", kSignalMalformed);
  if (!backtrace.ok()) return backtrace.error();
  // An empty array is treated like an absent one, leaving backtrace_json empty so that encoding
  // omits it.
  if (backtrace.value() != nullptr && !backtrace.value()->empty()) {
    // Each frame must be an object; its members are the extension's and travel unchanged.
    for (const auto& frame : *backtrace.value()) {
      if (!frame.is_object()) return JsonKindError("backtrace", "object", frame, kSignalMalformed);
    }
    // A writer failure on the array is reported as malformed rather than stored as partial text.
    JsonWriter w;
    w.Json(*backtrace.value());
    if (!w.status().ok()) return MakeAgentError(kSignalMalformed, "backtrace cannot be encoded");
    s.backtrace_json = w.Take();
  }
  RETURN_IF_ERROR(ReadString(j, "intercepted_function", s.intercepted_function));
  RETURN_IF_ERROR(ReadInt(j, "current_create_mutate_count", s.current_create_mutate_count));
  RETURN_IF_ERROR(ReadInt(j, "current_high_risk_count", s.current_high_risk_count));
  RETURN_IF_ERROR(ReadBool(j, "is_excess_runtime", s.is_excess_runtime));
  RETURN_IF_ERROR(ReadBool(j, "is_self_mutation", s.is_self_mutation));
  RETURN_IF_ERROR(ReadBool(j, "is_self_deletion", s.is_self_deletion));
  RETURN_IF_ERROR(ReadBool(j, "is_user_function", s.is_user_function));
  RETURN_IF_ERROR(ReadString(j, "session_key", s.session_key));
  RETURN_IF_ERROR(ReadInt(j, "trace", s.trace));
  return s;
}

void ProtectSignalContext::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.StringOmitEmpty("sha256", sha256);
  w.IntOmitZero("size", size);
  // mode goes out as a plain number, so permission bits 0644 appear as 420.
  w.IntOmitZero("mode", static_cast<int64_t>(mode));
  w.IntOmitZero("ctime", ctime);
  w.IntOmitZero("mtime", mtime);
  // uid and gid are optional, so a uid of 0 is still written, unlike zero integers, which are
  // omitted.
  w.OptionalMember("uid", uid);
  w.OptionalMember("gid", gid);
  w.EndObject();
}

// If the writer fails, a minimal reply with action 0 and no context or trace is sent instead of
// nothing.
std::string EncodeSignalReply(int action, const ProtectSignalContext& context, int64_t trace) {
  JsonWriter w;
  w.BeginObject();
  w.Member("action", static_cast<int64_t>(action));
  w.Key("context");
  context.ToJson(w);
  w.Member("trace", trace);
  w.EndObject();
  if (!w.status().ok()) return R"({"action": 0})";
  return w.Take();
}

// Example: "/a/../../b" is rooted, so "a" is pushed, the first ".." pops it, the second is dropped
// at the root, and the result is "/b"; "../x//y/./a.php" keeps its leading "..", drops the empty
// and "." segments, and gives "../x/y/a.php".
std::string CleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs while i <= size so that the segment after the last slash is read; a trailing
  // slash yields an empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels a preceding real segment; after another "..", or with nothing before it, a
      // relative path keeps it, while a rooted path drops it because "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  // For example "a/.." becomes "." and "/.." becomes "/".
  if (parts.empty()) return std::string(rooted ? "/" : ".");
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || rooted) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

std::string JoinFilePath(std::string_view a, std::string_view b) {
  // Two empty inputs give "" rather than "."; with one empty, the other is cleaned alone, so no
  // stray slash appears.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanFilePath(b);
  if (b.empty()) return CleanFilePath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  // Example: "/home/u/public_html" joined with "../x//y/./a.php" cleans to "/home/u/x/y/a.php".
  return CleanFilePath(joined);
}

std::string CleanedFilepath(const SignalFromProtect& signal) {
  if (signal.path.empty()) return "";
  static const RE2 kStrip(R"(^phar://|\(\d+\)\s:\s.*$|^Command line code.*)");
  std::string cleaned = signal.path;
  RE2::GlobalReplace(&cleaned, kStrip, "");
  // Nothing left means no script file ("Command line code"); the working directory is not one.
  if (cleaned.empty()) return "";
  // Only relative results are joined; with an empty cwd, "a.php" is returned unchanged.
  if (!StartsWith(cleaned, "/") && !signal.cwd.empty()) {
    cleaned = JoinFilePath(signal.cwd, cleaned);
  }
  return cleaned;
}

// Only the prefix tests ignore case; the user name is taken from cwd as written, while the base
// always uses lower-case "/home/". So cwd "/HOME/u/" gives "/home/u/.cagefs".
std::string CagefsFilepath(std::string_view path, std::string_view cwd) {
  const std::string lower_cwd = Lower(cwd);
  if (StartsWith(Lower(path), "/home/") || !StartsWith(lower_cwd, "/home/")) return "";
  // cwd is known to begin with six bytes that match "/home/" in any case, so the user name starts
  // right after them.
  const std::string_view rest = cwd.substr(6);
  const size_t slash = rest.find('/');
  // A cwd of exactly "/home/u" has no slash after the user and gives no path.
  if (slash == std::string_view::npos) return "";
  const std::string_view user = rest.substr(0, slash);
  std::string base = "/home/";
  base.append(user);
  base += "/.cagefs";
  // Joining adds a slash, and cleaning collapses the doubled one: "/tmp/x.php" becomes
  // "/home/u/.cagefs/tmp/x.php".
  return JoinFilePath(base, path);
}

}  // namespace sv::protect
