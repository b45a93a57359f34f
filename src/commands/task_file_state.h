// TaskFileState: the current state of a file named by a command's directive, with the identity
// checks the file commands rely on (owner, size, SHA-256), so a command never acts on a file
// that is not the one the cloud meant.
//
// Thread safety: pure apart from the file system and the builder, which is thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "core/settings.h"
#include "file/file_state.h"

namespace sv::commands {

struct TaskFileStateResult {
  file::AgentFile current;
  std::shared_ptr<file::PriorAgentFileState> prior;
  Status status;
};

// `settings` gives `max_file_size_bytes` and the file-open options.
TaskFileStateResult TaskFileState(const Context& ctx, const file::FileStateBuilder& builder,
                                  const SorvelSettings& settings, const std::string& path,
                                  const TaskFile& task_file);

}  // namespace sv::commands
