/*
 * Registers the operations commands in a dispatch table. Each entry is a factory that builds a
 * fresh OpsHandler per command. That handler runs its body with an emit function, which forwards
 * each response to the command's queue. Every factory and every body holds a shared_ptr to the
 * same deps, so the deps live as long as any table entry or handler does.
 */
#include "agent/ops_commands.h"

#include <utility>

#include "agent/run_mode.h"
#include "base/log.h"

namespace sv {
namespace {

using commands::TaskObj;
using commands::TaskResponse;
using Body = std::function<void(const Context&, TaskObj&, const commands::EmitFn&)>;

class OpsHandler final : public commands::TaskHandler {
 public:
  OpsHandler(const Clock& clock, Body body) : clock_(clock), body_(std::move(body)) {}
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) override {
    // The receiver drains the queue until the handler closes it: a response is handed over even
    // after the command was cancelled.
    body_(ctx, task,
          [&](TaskResponse r) { responses.Send(std::move(r), Context::Background(clock_)); });
  }

 private:
  const Clock& clock_;
  Body body_;
};

// Copies the deps pointer and the body into the factory. Each call dereferences deps->clock, which
// must be non-null by then.
commands::HandlerFactory Factory(const std::shared_ptr<const OpsCommandDeps>& deps, Body body) {
  return
      [deps, body = std::move(body)] { return std::make_unique<OpsHandler>(*deps->clock, body); };
}

// When no run-mode state was given, the request is logged as a warning and dropped. Otherwise the
// int is cast directly to RunMode.
commands::SetRunModeFn SetMode(const std::shared_ptr<const OpsCommandDeps>& deps) {
  return [deps](int mode) {
    if (deps->run_mode == nullptr) {
      LogWarning("run mode change ignored", {{"runmode", std::to_string(mode)}});
      return;
    }
    deps->run_mode->Set(static_cast<RunMode>(mode));
  };
}

}  // namespace

void AddOpsCommands(commands::DispatchTable& t, std::shared_ptr<const OpsCommandDeps> deps) {
  // "log", "block" and "upload" emit the one response their handler returns. "debug", "exit",
  // "kill" and "stop_sync" receive emit and decide for themselves how many responses to send.
  t["log"] = Factory(deps, [deps](const Context& ctx, TaskObj& task, const commands::EmitFn& emit) {
    emit(commands::HandleLog(ctx, deps->file_state, task, *deps->clock));
  });
  t["block"] =
      Factory(deps, [deps](const Context& ctx, TaskObj& task, const commands::EmitFn& emit) {
        emit(commands::HandleBlock(ctx, deps->file_state, deps->status_reset, task, *deps->clock));
      });
  t["debug"] = Factory(deps, [deps](const Context& ctx, TaskObj& task,
                                    const commands::EmitFn& emit) {
    commands::HandleDebug(ctx, task, deps->debug_report, deps->running_tasks, emit, *deps->clock);
  });
  // "exit" and "kill" ignore the command's context; their run-mode change goes through SetMode.
  t["exit"] = Factory(deps, [deps](const Context&, TaskObj& task, const commands::EmitFn& emit) {
    commands::HandleExit(task, SetMode(deps), emit, *deps->clock);
  });
  t["kill"] = Factory(deps, [deps](const Context&, TaskObj& task, const commands::EmitFn& emit) {
    commands::HandleKill(task, SetMode(deps), emit, *deps->clock);
  });
  t["stop_sync"] =
      Factory(deps, [deps](const Context& ctx, TaskObj& task, const commands::EmitFn& emit) {
        commands::HandleStopSync(ctx, task, deps->terminate_syncs, emit, *deps->clock);
      });
  t["upload"] =
      Factory(deps, [deps](const Context& ctx, TaskObj& task, const commands::EmitFn& emit) {
        emit(upload::HandleUpload(ctx, deps->upload, task, *deps->clock));
      });
}

}  // namespace sv
