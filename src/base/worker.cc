/*
 * Runs a caller's body on its own named thread, under a child cancel context and inside the
 * recovery net, and records whether the body returned and whether it panicked. State lives on the
 * heap, so the running thread's pointer to it survives moves of the Worker. Stop cancels only that
 * child context and Join waits for the thread. The destructor and move assignment do both before
 * the state is dropped.
 */
#include "base/worker.h"

#include <pthread.h>

#include "base/panic.h"

namespace sv {

Worker Worker::Start(std::string name, std::function<void(const Context&)> body,
                     const Context& parent) {
  Worker w;
  w.state_ = std::make_unique<State>();
  State* s = w.state_.get();
  s->name = std::move(name);
  s->ctx = parent.WithCancel();
  s->thread = std::thread([s, body = std::move(body)] {
    // Thread names are limited to 15 bytes; they only help debugging.
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
    bool ok = RunWithRecovery(s->name, [&] { body(s->ctx); });
    // These release stores pair with the acquire loads in Finished and Panicked. panicked is
    // written first, so a reader that sees finished also sees the right panic flag.
    s->panicked.store(!ok, std::memory_order_release);
    s->finished.store(true, std::memory_order_release);
  });
  return w;
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    Stop();
    Join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Worker::~Worker() {
  Stop();
  Join();
}

void Worker::Stop() {
  if (state_) state_->ctx.Cancel();
}

void Worker::Join() {
  if (state_ && state_->thread.joinable()) state_->thread.join();
}

bool Worker::Finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

bool Worker::Panicked() const { return state_ && state_->panicked.load(std::memory_order_acquire); }

const std::string& Worker::name() const {
  static const std::string kEmpty;
  // A default or moved-from Worker has no state and returns a shared empty name.
  return state_ ? state_->name : kEmpty;
}

}  // namespace sv
