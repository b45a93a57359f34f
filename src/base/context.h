// Context: cancellation with an optional deadline, shaped like Go's context. The run context of
// the agent, command contexts and per-request deadlines are all Contexts. Copies share state;
// a child made by WithCancel/WithTimeout/WithDeadline ends when its parent ends or when it is
// cancelled itself, never the other way round.
//
// A deadline does not fire the stop token by itself: blocking waits fold the deadline in through
// WaitUntil/Sleep, which every timed wait in the agent uses.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace sv {

inline constexpr std::string_view kContextCanceled = "context_canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context_deadline_exceeded";

class Context {
 public:
  // A context that is never cancelled and has no deadline, on the system clock.
  Context();
  static Context Background(const Clock& clock);

  Context WithCancel() const;
  // The child's deadline is the earlier of the parent's and now + d.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(MonoTime deadline) const;

  // Cancels this context and every child made from it. Idempotent.
  void Cancel() const;
  bool Cancelled() const { return state_->source.stop_requested(); }
  // Cancelled or past the deadline.
  bool Done() const;
  // Ok while running; otherwise "context_canceled" or "context_deadline_exceeded".
  Status Err() const;

  std::stop_token StopToken() const { return state_->source.get_token(); }
  std::optional<MonoTime> Deadline() const { return state_->deadline; }
  const Clock& clock() const { return *state_->clock; }

  // Waits on `cv` until ready(), the context ends, or `until` (capped by the deadline). Returns
  // ready(). `lock` is held on entry and exit.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 MonoTime until, const std::function<bool()>& ready) const;
  // Sleeps for d; false when the context ended first.
  bool Sleep(Duration d) const;

 private:
  struct State {
    std::stop_source source;
    std::optional<MonoTime> deadline;
    const Clock* clock = nullptr;
    std::shared_ptr<State> parent;  // kept alive so the link below stays valid
    std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context Child(std::optional<MonoTime> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace sv
