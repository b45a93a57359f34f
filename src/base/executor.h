// Executor: a fixed pool of worker threads fed by a bounded queue, for per-event work. A flood of
// events never means a flood of threads: when the queue is full TrySubmit drops the task (the
// caller counts it) and Submit waits for room.
//
// Every task runs inside the recovery net (panic.h): a task that throws is reported as a panic
// and the pool thread goes on with the next task. Shutdown stops accepting, runs the tasks already
// queued and joins the pool; the destructor shuts down.
//
// Thread safety: Submit/TrySubmit/Pending from any thread; Shutdown from one owner thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/worker.h"

namespace sv {

class Executor {
 public:
  using Task = std::function<void()>;

  // REQUIRES: threads > 0, queue_capacity > 0.
  Executor(std::string name, size_t threads, size_t queue_capacity);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False when the queue is full or the executor is shut down; the task is dropped.
  bool TrySubmit(Task task);
  // Waits for room; false when shut down or the context ended first.
  bool Submit(Task task, const Context& ctx);
  // Tasks queued and not yet started.
  size_t Pending() const { return queue_.Len(); }
  size_t Threads() const { return workers_.size(); }

  void Shutdown();

 private:
  std::string name_;
  Channel<Task> queue_;
  std::vector<Worker> workers_;
};

}  // namespace sv
