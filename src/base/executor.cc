#include "base/executor.h"

#include "base/panic.h"

namespace sv {

Executor::Executor(std::string name, size_t threads, size_t queue_capacity)
    : name_(std::move(name)), queue_(queue_capacity) {
  // The pool drains the queue until it is closed; its own context is never cancelled so that
  // Shutdown runs every queued task.
  Context background = Context::Background(SystemClock());
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.push_back(Worker::Start(
        name_,
        [this](const Context& ctx) {
          while (auto task = queue_.Receive(ctx)) RunWithRecovery(name_, *task);
        },
        background));
  }
}

Executor::~Executor() { Shutdown(); }

bool Executor::TrySubmit(Task task) { return queue_.TrySend(std::move(task)); }

bool Executor::Submit(Task task, const Context& ctx) { return queue_.Send(std::move(task), ctx); }

void Executor::Shutdown() {
  queue_.Close();
  for (auto& w : workers_) w.Join();
}

}  // namespace sv
