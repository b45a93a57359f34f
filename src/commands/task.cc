/*
 * Decodes and encodes the command objects exchanged with the cloud: packages of commands, each
 * with a trace, settings and directives naming target files, and the task responses built while
 * they run. Decoding uses nlohmann::json with the Get* readers, but also cuts raw text spans from
 * the input with a small bounds-checked scanner. That lets a command's trace be written back byte
 * for byte, and lets each command's own text be redacted of secrets and echoed in its response.
 * Responses gather timestamped items and flush by count or age. Writing goes through JsonWriter.
 */
#include "commands/task.h"

#include <utility>

#include "base/base64.h"
#include "base/corrected_clock.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "file/xattr_mac_keys.h"

namespace sv::commands {
namespace {

// Spans of already-validated JSON text. Every step checks bounds, so text that is not JSON
// (which callers never pass) gives an empty result rather than undefined behaviour.
size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index one past the string starting at s[i] == '"', or npos.
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the following character, so an escaped quote does not end the string.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Brackets and braces share one depth counter and strings are jumped over, so braces inside
    // strings do not count. For {"a":[1]} the depth goes 1, 2, 1, 0 and the index just past the
    // last brace is returned.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // Scalars such as numbers, true and null end at the next delimiter or whitespace.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The raw text of the last member `key` of the object `text`, or empty.
std::string_view RawMember(std::string_view text, std::string_view key) {
  // Every member is scanned and a later match replaces an earlier one, so a duplicate key yields
  // its last value.
  std::string_view found;
  size_t i = SkipWs(text, 0);
  if (i >= text.size() || text[i] != '{') return {};
  ++i;
  while (true) {
    i = SkipWs(text, i);
    if (i >= text.size() || text[i] != '"') return found;
    const size_t key_end = SkipString(text, i);
    if (key_end == std::string_view::npos) return {};
    std::string decoded;
    try {
      // The key text is decoded before comparing, so an escaped spelling of the key still matches.
      decoded = nlohmann::json::parse(text.substr(i, key_end - i)).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return {};
    }
    i = SkipWs(text, key_end);
    // Malformed structure returns empty rather than a partial match.
    if (i >= text.size() || text[i] != ':') return {};
    i = SkipWs(text, i + 1);
    const size_t end = SkipValue(text, i);
    if (end == std::string_view::npos) return {};
    if (decoded == key) found = text.substr(i, end - i);
    i = SkipWs(text, end);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return found;
  }
}

// The raw texts of the elements of the array `text`.
std::vector<std::string_view> RawElements(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = SkipWs(text, 0);
  if (i >= text.size() || text[i] != '[') return out;
  ++i;
  while (true) {
    i = SkipWs(text, i);
    if (i >= text.size() || text[i] == ']') return out;
    const size_t end = SkipValue(text, i);
    if (end == std::string_view::npos) return out;
    out.push_back(text.substr(i, end - i));
    i = SkipWs(text, end);
    // Advances past the comma between elements; the loop ends at the closing bracket or at a
    // malformed value.
    if (i < text.size() && text[i] == ',') ++i;
  }
}

AgentError DecodeError(std::string_view detail) {
  return MakeAgentError(kTaskDecodeError, "json: " + std::string(detail));
}

// The Get* readers return a result holding an optional value. An error returns from the enclosing
// function, and an absent member leaves dst at its default.
#define SV_READ(dst, expr)             \
  do {                                 \
    auto r_ = (expr);                  \
    if (!r_.ok()) return r_.error();   \
    if (r_.value()) dst = *r_.value(); \
  } while (0)

}  // namespace

Result<TaskFile> DecodeTaskFile(const nlohmann::json& v) {
  if (!v.is_object()) return DecodeError("task file is not an object");
  TaskFile f;
  SV_READ(f.force, GetBool(v, "force"));
  SV_READ(f.force_disk_reporting, GetBool(v, "force_disk_reporting"));
  auto constraints = GetArray(v, "constraints");
  if (!constraints.ok()) return constraints.error();
  if (constraints.value() != nullptr) {
    for (const auto& c : *constraints.value()) {
      if (!c.is_object()) return DecodeError("constraint is not an object");
      Constraint k;
      SV_READ(k.op, GetString(c, "operator"));
      SV_READ(k.attr, GetString(c, "attr"));
      SV_READ(k.rsoperand, GetString(c, "rsoperand"));
      f.constraints.push_back(std::move(k));
    }
  }
  SV_READ(f.directory, GetString(v, "directory"));
  SV_READ(f.path, GetString(v, "path"));
  SV_READ(f.encoded_path, GetString(v, "encoded_path"));
  SV_READ(f.sha256, GetString(v, "sha256"));
  SV_READ(f.user, GetString(v, "user"));
  {
    // uid and pid store the optional result as is, so absence survives and ToJson can omit them.
    auto r = GetInteger<uint32_t>(v, "uid");
    if (!r.ok()) return r.error();
    f.uid = r.value();
  }
  SV_READ(f.size, GetInteger<int64_t>(v, "size"));
  SV_READ(f.type, GetString(v, "type"));
  {
    auto r = GetInteger<int32_t>(v, "pid");
    if (!r.ok()) return r.error();
    f.pid = r.value();
  }
  SV_READ(f.executable, GetString(v, "executable"));
  SV_READ(f.executable_sha256, GetString(v, "executable_sha256"));
  SV_READ(f.executable_ctime_correlation, GetBool(v, "executable_ctime_correlation"));
  SV_READ(f.process_sha256, GetString(v, "process_sha256"));
  SV_READ(f.process_cmdline_regex, GetString(v, "process_cmdline_regex"));
  SV_READ(f.process_cwd, GetString(v, "process_cwd"));
  SV_READ(f.process_username, GetString(v, "process_username"));
  SV_READ(f.process_retries, GetInteger<int32_t>(v, "process_retries"));
  // A present encoded_path overrides path after base64 decoding, and a bad encoding fails the
  // whole file.
  if (!f.encoded_path.empty()) {
    auto decoded = Base64Decode(f.encoded_path);
    if (!decoded.ok()) return decoded.error();
    f.path = std::move(decoded).value();
  }
  return f;
}

void TaskFile::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("force", force);
  w.Member("force_disk_reporting", force_disk_reporting);
  w.Key("constraints");
  w.Array(constraints, [](JsonWriter& w, const Constraint& c) {
    w.BeginObject();
    w.Member("operator", c.op);
    w.Member("attr", c.attr);
    w.Member("rsoperand", c.rsoperand);
    w.EndObject();
  });
  w.Member("directory", directory);
  w.Member("path", path);
  w.StringOmitEmpty("encoded_path", encoded_path);
  w.Member("sha256", sha256);
  w.Member("user", user);
  w.OptionalMember("uid", uid);
  w.Member("size", size);
  w.Member("type", type);
  w.OptionalMember("pid", pid);
  w.Member("executable", executable);
  w.Member("executable_sha256", executable_sha256);
  w.Member("executable_ctime_correlation", executable_ctime_correlation);
  w.Member("process_sha256", process_sha256);
  w.Member("process_cmdline_regex", process_cmdline_regex);
  w.Member("process_cwd", process_cwd);
  w.Member("process_username", process_username);
  w.Member("process_retries", process_retries);
  w.EndObject();
}

Result<Directive> DecodeDirective(const nlohmann::json& v) {
  if (!v.is_object()) return DecodeError("directive is not an object");
  Directive d;
  // A missing or null target leaves the default TaskFile.
  if (const nlohmann::json* t = FindMember(v, "target"); t != nullptr && !t->is_null()) {
    ASSIGN_OR_RETURN(d.target, DecodeTaskFile(*t));
  }
  SV_READ(d.source_url, GetString(v, "source_url"));
  SV_READ(d.source_sha256, GetString(v, "source_sha256"));
  SV_READ(d.upload_url, GetString(v, "upload_url"));
  // context and settings are kept as serialized text and written back raw. dump can throw on
  // strings that are not valid UTF-8, which becomes a decode error.
  for (auto [key, out] : {std::pair{"context", &d.context}, std::pair{"settings", &d.settings}}) {
    if (const nlohmann::json* m = FindMember(v, key); m != nullptr && !m->is_null()) {
      try {
        *out = m->dump();
      } catch (const nlohmann::json::exception& e) {
        return DecodeError(e.what());
      }
    }
  }
  return d;
}

// Only these fields count; a directive whose target sets just an executable is still empty.
bool Directive::IsEmpty() const {
  return source_url.empty() && source_sha256.empty() && context.empty() && upload_url.empty() &&
         settings.empty() && target.path.empty() && target.directory.empty() &&
         target.sha256.empty() && !target.pid && !target.uid;
}

void Directive::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("target", target);
  w.StringOmitEmpty("source_url", source_url);
  w.StringOmitEmpty("source_sha256", source_sha256);
  w.RawOmitEmpty("context", context);
  w.StringOmitEmpty("upload_url", upload_url);
  w.RawOmitEmpty("settings", settings);
  w.EndObject();
}

Result<FileCommandSettings> DecodeFileCommandSettings(const nlohmann::json& settings) {
  FileCommandSettings s;
  // Null settings give the defaults; any other non-object is an error.
  if (settings.is_null()) return s;
  if (!settings.is_object()) return DecodeError("settings is not an object");
  SV_READ(s.retain_state, GetBool(settings, "retain_state"));
  SV_READ(s.max_file_size_bytes, GetInteger<int64_t>(settings, "max_file_size_bytes"));
  return s;
}

// Never fails: a missing or unreadable trace gives an empty Trace, and a span object without an id
// gives a span with an empty id.
Trace ParseTrace(std::string_view raw_trace) {
  Trace t;
  if (raw_trace.empty()) return t;
  auto parsed = ParseJson(raw_trace);
  if (!parsed.ok() || !parsed.value().is_object()) return t;
  const nlohmann::json& v = parsed.value();
  if (auto id = GetString(v, "id"); id.ok() && id.value()) t.id = *id.value();
  if (const nlohmann::json* span = FindMember(v, "span"); span && span->is_object()) {
    if (auto id = GetString(*span, "id"); id.ok()) t.span = TraceSpan{id.value().value_or("")};
  }
  if (const nlohmann::json* ctx = FindMember(v, "context"); ctx && ctx->is_object()) {
    t.context = *ctx;
  }
  return t;
}

std::string RedactCommandForEcho(std::string_view command_json) {
  auto parsed = ParseJson(command_json);
  // Text that cannot be read cannot be checked for secrets.
  if (!parsed.ok()) return std::string(kUnsafeEchoReplacement);
  // Non-objects, and commands without a settings object, are echoed unchanged.
  if (!parsed.value().is_object()) return std::string(command_json);
  nlohmann::json& cmd = parsed.value();
  auto settings = cmd.find("settings");
  if (settings == cmd.end() || !settings->is_object()) return std::string(command_json);
  const bool has_mac = settings->contains("xattr_mac");
  bool has_s3_secret = false;
  if (auto s3 = settings->find("s3"); s3 != settings->end() && s3->is_object()) {
    for (const char* secret : {"secret_key", "agent_token"}) {
      if (auto m = s3->find(secret); m != s3->end()) {
        *m = std::string(kRedacted);
        has_s3_secret = true;
      }
    }
  }
  // When there is nothing to redact, the original bytes are returned. Otherwise the parsed object
  // is re-serialized, which can reorder keys and whitespace.
  if (!has_mac && !has_s3_secret) return std::string(command_json);
  if (has_mac) file::RedactXattrMacSettings(*settings);
  try {
    return cmd.dump();
  } catch (const nlohmann::json::exception&) {
    // Echoing the original would leak the secrets just redacted.
    return std::string(kUnsafeEchoReplacement);
  }
}

Result<TaskObj> DecodeTaskObj(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& v = parsed.value();
  if (!v.is_object()) return DecodeError("command is not an object");
  TaskObj t;
  // The trace is cut from the original text rather than re-serialized, so its exact bytes go back
  // in responses and ParseTrace reads that same text.
  if (const nlohmann::json* trace = FindMember(v, "trace"); trace != nullptr) {
    t.raw_trace = std::string(RawMember(text, "trace"));
  }
  SV_READ(t.task, GetString(v, "task"));
  // Null settings are treated as absent, leaving TaskObj::settings empty.
  if (const nlohmann::json* s = FindMember(v, "settings"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return JsonKindError("settings", "object", *s, kTaskDecodeError);
    t.settings = *s;
  }
  auto directives = GetArray(v, "directives");
  if (!directives.ok()) return directives.error();
  if (directives.value() != nullptr) {
    for (const auto& d : *directives.value()) {
      ASSIGN_OR_RETURN(Directive decoded, DecodeDirective(d));
      t.directives.push_back(std::move(decoded));
    }
  }
  t.echo = RedactCommandForEcho(text);
  t.trace = ParseTrace(t.raw_trace);
  return t;
}

// Returns a status with whatever was decoded before an error. Metadata is checked first, then
// commands in order, stopping at the first bad one: for [good, bad, good], one command and an
// error status come back.
DecodedPackage DecodeTaskPackage(std::string_view text) {
  DecodedPackage out;
  auto parsed = ParseJson(text);
  if (!parsed.ok()) {
    out.status = parsed.error();
    return out;
  }
  const nlohmann::json& v = parsed.value();
  if (!v.is_object()) {
    out.status = DecodeError("package is not an object");
    return out;
  }
  if (const nlohmann::json* meta = FindMember(v, "metadata"); meta && !meta->is_null()) {
    if (!meta->is_object()) {
      out.status = JsonKindError("metadata", "object", *meta, kTaskDecodeError);
      return out;
    }
    auto delay = GetInteger<int64_t>(*meta, "poll_delay_secs");
    auto limit = GetInteger<int64_t>(*meta, "poll_limit");
    if (!delay.ok()) {
      out.status = delay.error();
      return out;
    }
    if (!limit.ok()) {
      out.status = limit.error();
      return out;
    }
    // Absent values become 0.
    out.package.metadata.poll_delay_secs = delay.value().value_or(0);
    out.package.metadata.poll_limit = limit.value().value_or(0);
  }
  const nlohmann::json* commands = FindMember(v, "commands");
  if (commands == nullptr || commands->is_null()) return out;
  if (!commands->is_array()) {
    out.status = JsonKindError("commands", "array", *commands, kTaskDecodeError);
    return out;
  }
  // Works on raw element spans, so each command's own text feeds DecodeTaskObj and its redacted
  // echo.
  for (std::string_view raw : RawElements(RawMember(text, "commands"))) {
    auto cmd = DecodeTaskObj(raw);
    if (!cmd.ok()) {
      out.status = cmd.error();
      return out;
    }
    out.package.commands.push_back(std::move(cmd).value());
  }
  return out;
}

void TaskObj::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.RawOmitEmpty("trace", raw_trace);
  w.Member("task", task);
  if (settings) w.JsonMember("settings", *settings);
  if (!directives.empty()) {
    w.Key("directives");
    w.Array(directives, [](JsonWriter& w, const Directive& d) { w.Value(d); });
  }
  w.EndObject();
}

// Unlike DecodeTaskPackage, an undecodable login command is counted, logged and skipped, and later
// ones still go on.
TaskPackage PackageFromLoginCommands(const std::vector<std::string>& commands) {
  TaskPackage pkg;
  for (const std::string& text : commands) {
    auto t = DecodeTaskObj(text);
    if (!t.ok()) {
      PostCounter("tasks_poll_json_failed");
      LogWarning("Unable to decode login command", {{"error", t.error().details}});
      continue;
    }
    pkg.commands.push_back(std::move(t).value());
  }
  return pkg;
}

std::vector<LoginCommand> LoginCommandsFromPackage(const TaskPackage& package) {
  std::vector<LoginCommand> out;
  for (const TaskObj& t : package.commands) {
    LoginCommand c;
    c.task = t.task;
    if (t.settings) {
      // The replace handler substitutes invalid UTF-8, so dump does not throw here.
      c.settings_json = t.settings->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A new trace id is generated and stored both parsed and as raw text, so responses to this task
// carry it.
TaskObj NewTask(std::string_view name) {
  TaskObj t;
  t.task = std::string(name);
  t.trace.id = GetNewTraceID();
  t.raw_trace = nlohmann::json({{"id", t.trace.id}}).dump();
  return t;
}

bool TaskItemContext::IsEmpty() const {
  return span_id.empty() && tags.empty() && error.empty() && !prior_uid && !prior_gid &&
         !prior_mode;
}

// These setters return *this so that calls can be chained.
TaskItemContext& TaskItemContext::WithError(std::string_view e) {
  error = std::string(e);
  return *this;
}

TaskItemContext& TaskItemContext::WithTag(std::string_view tag) {
  tags.insert(std::string(tag));
  return *this;
}

TaskItemContext& TaskItemContext::WithPriorOwnership(uint32_t uid, uint32_t gid, uint32_t mode) {
  prior_uid = uid;
  prior_gid = gid;
  prior_mode = mode;
  return *this;
}

void TaskItemContext::ToJson(JsonWriter& w) const {
  w.BeginObject();
  if (!span_id.empty()) {
    w.Key("span_id");
    w.StringArray(span_id);
  }
  if (!tags.empty()) {
    w.Key("tags");
    w.StringArray(tags);
  }
  w.StringOmitEmpty("error", error);
  w.OptionalMember("prior_uid", prior_uid);
  w.OptionalMember("prior_gid", prior_gid);
  w.OptionalMember("prior_mode", prior_mode);
  w.EndObject();
}

void TaskResponseItem::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("@timestamp", timestamp);
  w.Member("success", success);
  if (file) w.Member("file", *file);
  if (previous) w.Member("previous", *previous);
  w.RawOmitEmpty("process", process);
  w.RawOmitEmpty("process_debug", process_debug);
  w.StringOmitEmpty("error", error);
  if (directive) w.Member("directive", *directive);
  if (!context.IsEmpty()) w.Member("context", context);
  w.RawOmitEmpty("deposit", deposit);
  w.RawOmitEmpty("activation", activation);
  w.EndObject();
}

void TaskResponse::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("@timestamp", timestamp);
  w.StringOmitEmpty("task", task);
  WriteTraceMember(w, raw_trace, &trace);
  WriteAgentMember(w);
  w.RawOmitEmpty("command", command);
  if (!items.empty()) {
    w.Key("items");
    w.Array(items, [](JsonWriter& w, const TaskResponseItem& i) { w.Value(i); });
  }
  w.Member("complete", complete);
  w.Member("terminated", terminated);
  if (context) w.JsonMember("context", *context);
  w.StringOmitEmpty("completed_directory", completed_directory);
  w.RawOmitEmpty("current_scan_statistics", current_scan_statistics);
  w.RawOmitEmpty("scan_statistics", scan_statistics);
  w.EndObject();
}

// Empty responses never flush. Reaching the item limit always flushes. Otherwise the age of the
// first item decides, and a non-positive interval turns age off. For example, with a limit of 100,
// 3 items, a 5 s interval and a first item 6 s old, it returns true.
bool TaskResponse::ShouldFlush(int64_t limit, Duration interval, const Clock& clock) const {
  if (items.empty()) return false;
  if (static_cast<int64_t>(items.size()) >= limit) return true;
  if (interval <= Duration::zero() || !first_item_time) return false;
  return clock.MonotonicNow() - *first_item_time >= interval;
}

// A new response is marked complete, gets a corrected timestamp, and echoes the command's redacted
// text and trace.
TaskResponse NewTaskResponse(const TaskObj& command, const Clock& clock) {
  TaskResponse r;
  r.task = command.task;
  r.raw_trace = command.raw_trace;
  r.timestamp = CorrectedNowMs(clock);
  r.complete = true;
  r.command = command.echo;
  r.trace = command.trace;
  return r;
}

void AddTaskResponseItem(TaskResponse& response, bool success, const Directive* directive,
                         const file::AgentFile* current,
                         std::shared_ptr<const file::PriorAgentFileState> prior,
                         std::string_view error, const TaskItemContext* context,
                         const Clock& clock) {
  TaskResponseItem item;
  item.timestamp = CorrectedNowMs(clock);
  item.success = success;
  if (directive != nullptr) item.directive = *directive;
  item.previous = std::move(prior);
  item.error = std::string(error);
  if (context != nullptr) item.context = *context;
  if (current != nullptr) {
    // A file given with neither a path nor a sha256 makes the item fail. When the caller reported
    // success, the error and context are replaced to mark an empty agent object; a caller's own
    // failure is kept as given.
    if (current->path.empty() && current->hash.sha256.empty()) {
      item.success = false;
      if (success) {
        item.error = "caught_agent_exception";
        item.context = TaskItemContext{};
        item.context.error = "agent_object empty";
      }
    } else {
      item.file = *current;
    }
  }
  // Only the first item sets this, which starts the age used by ShouldFlush.
  if (!response.first_item_time) response.first_item_time = clock.MonotonicNow();
  response.items.push_back(std::move(item));
}

// Takes alternating keys and values: {"a", 1, "b", 2} gives {"a":1,"b":2}. An odd count is
// refused, pairs with a non-string key are dropped, and a repeated key keeps its last value.
std::optional<nlohmann::json> NewContext(const std::vector<nlohmann::json>& key_values) {
  if (key_values.size() % 2 != 0) {
    LogWarning("NewContext received odd number of variables");
    return std::nullopt;
  }
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i + 1 < key_values.size(); i += 2) {
    if (!key_values[i].is_string()) continue;
    out[key_values[i].get<std::string>()] = key_values[i + 1];
  }
  return out;
}

}  // namespace sv::commands
