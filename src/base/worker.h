// Worker: a named background thread of the agent, Go's goroutine with its context.
//
//   Worker w = Worker::Start("Collator", [&](const Context& ctx) { ... }, run_ctx);
//   ...
//   w.Stop();   // cancels the worker's context (a child of `parent`)
//   w.Join();   // waits for the body to return
//
// The body runs inside the recovery net (panic.h): an exception escaping it is logged as a panic
// and reported; the worker is not restarted and the process keeps running. The destructor stops
// and joins. Workers are movable; a moved-from or default Worker does nothing.
//
// Thread safety: Stop may be called from any thread; Join and destruction from one owner thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"

namespace sv {

class Worker {
 public:
  Worker() = default;
  static Worker Start(std::string name, std::function<void(const Context&)> body,
                      const Context& parent);
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  ~Worker();

  void Stop();
  void Join();
  // The body has returned (normally or by panic).
  bool Finished() const;
  // The body panicked.
  bool Panicked() const;
  const std::string& name() const;

 private:
  struct State {
    std::string name;
    Context ctx;
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
    std::thread thread;
  };
  std::unique_ptr<State> state_;
};

}  // namespace sv
