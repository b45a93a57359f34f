/*
 * Each Context holds a shared State with a stop_source, an optional deadline and a clock pointer.
 * A child gets a new State tied to its parent's stop_source by a stop_callback, so a cancel flows
 * down to children but never up. Deadlines never fire the stop_source; Done compares them with the
 * clock, and WaitUntil uses them to cap how long it waits.
 */
#include "base/context.h"

#include <algorithm>

namespace sv {

Context::Context() : Context(Background(SystemClock())) {}

Context Context::Background(const Clock& clock) {
  auto state = std::make_shared<State>();
  state->clock = &clock;
  return Context(std::move(state));
}

Context Context::Child(std::optional<MonoTime> deadline) const {
  auto state = std::make_shared<State>();
  state->clock = state_->clock;
  state->parent = state_;
  state->deadline = state_->deadline;
  // The child keeps the earlier deadline: with the parent's at 10 s, a request for 5 s gives 5 s,
  // while a request for 20 s keeps 10 s.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  // The callback captures a copy of the child's stop_source rather than the State. If the parent
  // is already stopped, the stop_callback runs at once and the child starts cancelled.
  std::stop_source child = state->source;
  state->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(),
      std::function<void()>([child]() mutable { child.request_stop(); }));
  return Context(std::move(state));
}

Context Context::WithCancel() const { return Child(std::nullopt); }
Context Context::WithTimeout(Duration d) const { return Child(clock().MonotonicNow() + d); }
Context Context::WithDeadline(MonoTime deadline) const { return Child(deadline); }

void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const {
  return Cancelled() || (state_->deadline && clock().MonotonicNow() >= *state_->deadline);
}

Status Context::Err() const {
  if (Cancelled()) return MakeAgentError(kContextCanceled, "context canceled");
  if (Done()) return MakeAgentError(kContextDeadlineExceeded, "context deadline exceeded");
  return Status::Ok();
}

bool Context::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                        MonoTime until, const std::function<bool()>& ready) const {
  if (state_->deadline) until = std::min(until, *state_->deadline);
  return clock().WaitUntil(lock, cv, until, StopToken(), ready);
}

bool Context::Sleep(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = clock().MonotonicNow() + d;
  WaitUntil(lock, cv, until, [] { return false; });
  // Once until has passed, the sleep counts as complete even if the context has also ended. It is
  // false only when the context ended before until.
  return !Done() || clock().MonotonicNow() >= until;
}

}  // namespace sv
