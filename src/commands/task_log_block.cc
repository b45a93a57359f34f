/*
 * Implements the log and block handlers with one loop that a Wording struct fills with each
 * command's log texts and status. For each directive, a positive max_file_size_bytes from the
 * command overrides the target's size limit. The injected state function then checks the file, and
 * the record gets the new status. Log sets the status directly; block calls the reset function
 * when one is given. One response item is added per directive. A failure adds an unsuccessful item
 * and moves on to the next directive.
 */
#include "commands/task_log_block.h"

#include <memory>
#include <utility>

#include "base/log.h"

namespace sv::commands {
namespace {

// Returns 0 when the command has no settings or they fail to decode. Zero leaves each directive's
// own size limit in force.
int64_t MaxFileSizeOf(const TaskObj& command) {
  if (!command.settings.has_value()) return 0;
  auto s = DecodeFileCommandSettings(*command.settings);
  return s.ok() ? s.value().max_file_size_bytes : 0;
}

// Snapshots the record before its status changes, so the prior state keeps the old status. An
// empty record gives no prior.
std::shared_ptr<file::PriorAgentFileState> PriorOf(const file::AgentFile& f) {
  if (f.IsEmpty()) return nullptr;
  auto p = std::make_shared<file::PriorAgentFileState>();
  p->path = f.path;
  p->status = f.status;
  p->hash = f.hash;
  p->size = f.size;
  return p;
}

void AddFailure(TaskResponse& response, const Directive& directive, const file::AgentFile* record,
                std::shared_ptr<const file::PriorAgentFileState> prior, const AgentError& error,
                const Clock& clock) {
  TaskItemContext item_ctx;
  item_ctx.WithError(error.details);
  // An empty record is passed as null, so the failure item carries no file.
  const file::AgentFile* rec = record != nullptr && !record->IsEmpty() ? record : nullptr;
  AddTaskResponseItem(response, false, &directive, rec, std::move(prior), error.code, &item_ctx,
                      clock);
}

// The words one command logs; the steps are the same for both.
struct Wording {
  std::string_view task;
  std::string_view instructed;
  std::string_view failed;
  std::string_view succeeded;
  std::string_view status;
};
constexpr Wording kLog{"log", "agent instructed to set file to log", "error logging file",
                       "set log status success and report to S3", "logging"};
constexpr Wording kBlock{"block", "agent instructed to set file to block", "error blocking file",
                         "success blocking file", "blocking"};

TaskResponse Handle(const Context& ctx, const FileStateFn& state, const StatusResetFn* reset,
                    const TaskObj& command, const Wording& w, const Clock& clock) {
  TaskResponse response = NewTaskResponse(command, clock);
  const int64_t max_size = MaxFileSizeOf(command);
  for (const Directive& d : command.directives) {
    LogTrace(w.instructed,
             {{"task", w.task}, {"traceid", command.trace.id}, {"file", d.target.path}});
    TaskFile target = d.target;
    // TaskFileState still prefers the directive's exact size over this limit.
    if (max_size > 0) target.size_limit = max_size;
    TaskFileStateResult r = state(ctx, target.path, target);
    if (!r.status.ok()) {
      LogTrace(w.failed, {{"task", w.task},
                          {"traceid", command.trace.id},
                          {"file", d.target.path},
                          {"error", r.status.error().code}});
      AddFailure(response, d, &r.current, std::move(r.prior), r.status.error(), clock);
      continue;
    }
    // Taken before the status is set, so the item reports the state the file had before.
    std::shared_ptr<file::PriorAgentFileState> prior = PriorOf(r.current);
    file::AgentFile current = std::move(r.current);
    if (reset != nullptr) {
      if (Status s = (*reset)(current, w.status); !s.ok()) {
        // A failed reset reports neither file nor prior state, because the record may be half
        // changed.
        AddFailure(response, d, nullptr, nullptr, s.error(), clock);
        continue;
      }
    } else {
      current.status = std::string(w.status);
    }
    LogTrace(w.succeeded,
             {{"task", w.task}, {"traceid", command.trace.id}, {"file", d.target.path}});
    AddTaskResponseItem(response, true, &d, &current, std::move(prior), "", nullptr, clock);
  }
  return response;
}

}  // namespace

TaskResponse HandleLog(const Context& ctx, const FileStateFn& state, const TaskObj& command,
                       const Clock& clock) {
  LogTrace("log handler", {{"task", "log"}, {"traceid", command.trace.id}});
  return Handle(ctx, state, nullptr, command, kLog, clock);
}

TaskResponse HandleBlock(const Context& ctx, const FileStateFn& state, const StatusResetFn& reset,
                         const TaskObj& command, const Clock& clock) {
  // An empty std::function becomes null, so block then sets the status directly, as log does.
  return Handle(ctx, state, reset ? &reset : nullptr, command, kBlock, clock);
}

}  // namespace sv::commands
