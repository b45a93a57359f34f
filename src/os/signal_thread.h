// The agent's one signal thread. BlockAgentSignals() blocks SIGINT, SIGTERM, SIGQUIT, SIGHUP and
// SIGUSR1 in the calling thread and ignores SIGPIPE; main calls it before any thread starts, so
// every thread inherits the mask and the signals wait for the signal thread alone.
//
// The signal thread reads them (signalfd) and:
// - SIGINT/SIGTERM/SIGQUIT: cancels the current run context. The stop is remembered: a run
//   context installed later (after a reload) is cancelled at once.
// - SIGHUP/SIGUSR1: offers the signal number to the notification channel (capacity 1) without
//   blocking; a signal arriving while one is still pending is dropped, as with Go's os/signal.
// Stop() ends the thread; the destructor stops it.
//
// Thread safety: SetRunContext, StopReceived and Stop may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "os/unique_fd.h"

namespace sv {

// Blocks the agent's signals in the calling thread (inherited by threads it starts).
void BlockAgentSignals();

class SignalThread {
 public:
  // `notifications` receives SIGHUP and SIGUSR1; it must outlive the thread.
  static Result<std::unique_ptr<SignalThread>> Start(Context run_ctx,
                                                     std::shared_ptr<Channel<int>> notifications);
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Replaces the context that a stop signal cancels.
  void SetRunContext(Context ctx);
  // A stop signal has been received; its number (0 when none).
  int StopReceived() const { return stop_signal_.load(std::memory_order_acquire); }
  void Stop();

 private:
  SignalThread() = default;
  void Run();

  std::mutex mu_;
  Context run_ctx_;
  std::shared_ptr<Channel<int>> notifications_;
  std::atomic<int> stop_signal_{0};
  UniqueFd signal_fd_;
  UniqueFd wake_fd_;  // eventfd that ends the thread
  std::thread thread_;
};

}  // namespace sv
