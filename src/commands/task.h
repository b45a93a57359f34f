// The command model: command packages received from the cloud (or the local command queue),
// the commands in them, and the responses their handlers emit.
//
// DecodeTaskPackage reads a package member by member with kind checks; a command's `trace` is
// kept as the exact bytes received and also parsed into a Trace (errors there are ignored). Each
// command gets an echo copy for its responses in which secrets (MAC keys, storage secret key and
// agent token) are replaced by a fixed redaction text.
//
// Responses are built with NewTaskResponse/AddTaskResponseItem and written with their ToJson in
// the member order the cloud reads.
//
// Thread safety: plain values; one owner at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "cloud/envelope.h"
#include "core/config.h"
#include "file/agent_file.h"

namespace sv::commands {

// The redaction text of secrets in echoed commands (44 characters, Base64-shaped).
inline constexpr std::string_view kRedacted = "//REDACTED//REDACTED/+/REDACTED//REDACTED//=";
inline constexpr std::string_view kUnsafeEchoReplacement =
    R"({"redacted":"xattr_mac present, command could not be safely echoed"})";
inline constexpr std::string_view kCommandResultNamespace = "command_result";

// The error code of a package or command that cannot be decoded.
inline constexpr std::string_view kTaskDecodeError = "json_decode_error";

struct Constraint {
  std::string op;  // "operator"
  std::string attr;
  std::string rsoperand;
};

struct TaskFile {
  bool force = false;
  bool force_disk_reporting = false;
  std::vector<Constraint> constraints;
  std::string directory;
  std::string path;
  std::string encoded_path;
  std::string sha256;
  std::string user;
  std::optional<uint32_t> uid;
  int64_t size = 0;
  std::string type;
  std::optional<int32_t> pid;
  std::string executable;
  std::string executable_sha256;
  bool executable_ctime_correlation = false;
  std::string process_sha256;
  std::string process_cmdline_regex;
  std::string process_cwd;
  std::string process_username;
  int32_t process_retries = 0;
  // Set by handlers from the command settings; not a JSON member.
  int64_t size_limit = 0;

  void ToJson(JsonWriter& w) const;
};
Result<TaskFile> DecodeTaskFile(const nlohmann::json& v);

struct Directive {
  TaskFile target;
  std::string source_url;
  std::string source_sha256;
  std::string context;  // raw JSON, empty when absent
  std::string upload_url;
  std::string settings;  // raw JSON, empty when absent

  bool IsEmpty() const;
  void ToJson(JsonWriter& w) const;
};
Result<Directive> DecodeDirective(const nlohmann::json& v);

struct FileCommandSettings {
  bool retain_state = false;
  int64_t max_file_size_bytes = 0;
};
Result<FileCommandSettings> DecodeFileCommandSettings(const nlohmann::json& settings);

struct TaskObj {
  std::string raw_trace;  // exact bytes received; empty when absent
  std::string task;
  std::optional<nlohmann::json> settings;  // an object when present
  std::vector<Directive> directives;

  // Not serialised.
  Trace trace;
  std::string echo;            // the command as received, secrets redacted
  std::string internal_trace;  // "<trace id>-<name>" once registered

  // Writes trace (raw), task, settings, directives.
  void ToJson(JsonWriter& w) const;
};

struct MetaData {
  int64_t poll_delay_secs = 0;
  int64_t poll_limit = 0;
};

struct TaskPackage {
  std::vector<TaskObj> commands;
  MetaData metadata;
};

// A decoded package, or the commands decoded before the first error together with that error.
struct DecodedPackage {
  TaskPackage package;
  Status status;
};
DecodedPackage DecodeTaskPackage(std::string_view text);

// Decodes one command from its JSON text (trace kept raw, echo copy made, trace parsed).
Result<TaskObj> DecodeTaskObj(std::string_view text);

// The echo copy of a command's JSON text: MAC keys and storage secrets redacted.
std::string RedactCommandForEcho(std::string_view command_json);

// The registration answer's commands (each the JSON text received) as one package for the
// command processor; a command that cannot be decoded is logged, counted
// ("tasks_poll_json_failed") and left out, so it cannot take the others with it.
TaskPackage PackageFromLoginCommands(const std::vector<std::string>& commands);
// The same commands reduced to what start-up reads (ExtractStartupSettingsFromLoginCommands).
std::vector<LoginCommand> LoginCommandsFromPackage(const TaskPackage& package);

// Parses a raw trace into its record; an unreadable trace gives an empty record.
Trace ParseTrace(std::string_view raw_trace);

// A command started by the agent itself: the name, a new trace id and the raw trace {"id":..}.
TaskObj NewTask(std::string_view name);

struct TaskItemContext {
  std::set<std::string> span_id;
  std::set<std::string> tags;
  std::string error;
  std::optional<uint32_t> prior_uid;
  std::optional<uint32_t> prior_gid;
  std::optional<uint32_t> prior_mode;

  bool IsEmpty() const;
  TaskItemContext& WithError(std::string_view error);
  TaskItemContext& WithTag(std::string_view tag);
  TaskItemContext& WithPriorOwnership(uint32_t uid, uint32_t gid, uint32_t mode);
  void ToJson(JsonWriter& w) const;
};

struct TaskResponseItem {
  int64_t timestamp = 0;
  bool success = false;
  std::optional<file::AgentFile> file;
  std::shared_ptr<const file::PriorAgentFileState> previous;
  std::string process;        // raw JSON, empty when absent
  std::string process_debug;  // raw JSON, empty when absent
  std::string error;
  std::optional<Directive> directive;
  TaskItemContext context;
  std::string deposit;     // raw JSON
  std::string activation;  // raw JSON

  void ToJson(JsonWriter& w) const;
};

struct TaskResponse {
  int64_t timestamp = 0;
  std::string task;
  std::string raw_trace;
  std::string command;  // echo copy (raw JSON), omitted when empty
  std::vector<TaskResponseItem> items;
  bool complete = false;
  bool terminated = false;
  std::optional<nlohmann::json> context;  // an object of any values
  std::string completed_directory;
  std::string current_scan_statistics;  // raw JSON, omitted when empty
  std::string scan_statistics;          // raw JSON, omitted when empty

  // Not serialised.
  std::string upload_namespace = std::string(kCommandResultNamespace);
  Trace trace;
  bool send_to_cloud = true;
  std::optional<MonoTime> first_item_time;

  void ToJson(JsonWriter& w) const;
  // True when there are items and either their count reached `limit` or a positive `interval`
  // has passed since the first item was added.
  bool ShouldFlush(int64_t limit, Duration interval, const Clock& clock) const;
};

TaskResponse NewTaskResponse(const TaskObj& command, const Clock& clock);

// Appends an item stamped with the corrected time. A current file with neither a path nor a
// SHA-256 is dropped and the item becomes unsuccessful (a meant-to-succeed item gets the error
// "caught_agent_exception" and a context with error "agent_object empty").
void AddTaskResponseItem(TaskResponse& response, bool success, const Directive* directive,
                         const file::AgentFile* current,
                         std::shared_ptr<const file::PriorAgentFileState> prior,
                         std::string_view error, const TaskItemContext* context,
                         const Clock& clock);

// A response context from key/value pairs; non-string keys are skipped; an odd number of
// arguments logs a warning and gives no context.
std::optional<nlohmann::json> NewContext(const std::vector<nlohmann::json>& key_values);

}  // namespace sv::commands
