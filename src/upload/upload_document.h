// The object-storage form of an uploaded file: a JSON description of what was uploaded
// (UploadPayload) and the raw file content, joined as a two-part document with CRLF line ends,
// published under "upload/<enterprise>/<agent>/<sha256>-<trace id>".
//
// Thread safety: plain values and pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "commands/task.h"
#include "file/agent_file.h"

namespace sv::upload {

inline constexpr std::string_view kBoundary = "--sorvel-boundary-marker";

// The JSON part. `@timestamp` and `agent` stay at their zero values.
struct UploadPayload {
  std::string raw_trace;  // the command's trace as received
  commands::Directive directive;
  std::optional<file::AgentFile> current;
  std::shared_ptr<const file::PriorAgentFileState> previous;

  // Members in order: @timestamp, trace, agent, task ("upload"), complete (true), directive,
  // file (omitted when absent), previous (omitted when absent).
  void ToJson(JsonWriter& w) const;
};

// The two-part document: the payload's JSON, then the raw content.
std::string BuildUploadDocument(std::string_view payload_json, std::string_view content);

// "upload/<enterprise>/<agent>/<sha256>-<trace id>".
std::string UploadObjectKey(std::string_view enterprise_id, std::string_view agent_id,
                            std::string_view sha256, std::string_view trace_id);

}  // namespace sv::upload
