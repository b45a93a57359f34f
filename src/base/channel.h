// Channel<T>: a bounded FIFO queue between workers, shaped like a Go channel.
//
// - Send blocks while the queue is full; it returns false when the channel is closed (before or
//   while waiting) or the context ends. A send after Close fails; it never crashes.
// - TrySend never blocks: it drops the item (returns false) when full or closed.
// - Receive blocks while empty; it returns nullopt when the channel is closed and drained, or the
//   context ends. Items queued before Close are still delivered.
// - Close is idempotent and wakes every blocked sender and receiver.
// - Capacity 0 makes a signal channel: nothing is ever queued (Send waits until close or the
//   context ends and then fails); it is only closed, and receivers see the close.
//
// Wait sets (wait_set.h) subscribe a Waker that is woken on every change of state.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/waker.h"

namespace sv {

// `full` is length == capacity, so a capacity-0 signal channel always reports full.
struct ChannelStats {
  size_t length = 0;
  size_t capacity = 0;
  bool full = false;
};

enum class ChannelPoll { kItem, kEmpty, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T v, const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() >= capacity_) {
      ctx.WaitUntil(lock, not_full_, MonoTime::max(),
                    [&] { return closed_ || queue_.size() < capacity_; });
    }
    if (closed_ || queue_.size() >= capacity_) return false;
    PushLocked(std::move(v));
    return true;
  }

  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    PushLocked(std::move(v));
    return true;
  }

  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !closed_) {
      ctx.WaitUntil(lock, not_empty_, MonoTime::max(), [&] { return closed_ || !queue_.empty(); });
    }
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Like TryReceive, but tells "closed and drained" apart from "empty for now".
  ChannelPoll Poll(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      out = PopLocked();
      return ChannelPoll::kItem;
    }
    return closed_ ? ChannelPoll::kClosed : ChannelPoll::kEmpty;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    empty_.notify_all();
    WakeLocked();
  }

  // Waits until the queue is empty, or the channel is closed, or the context ends; true when
  // the queue is empty.
  bool WaitEmpty(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.WaitUntil(lock, empty_, MonoTime::max(), [&] { return closed_ || queue_.empty(); });
    return queue_.empty();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Cap() const { return capacity_; }
  ChannelStats Stats() const {
    std::lock_guard lock(mu_);
    return {queue_.size(), capacity_, queue_.size() >= capacity_};
  }

  // The waker is woken on every send, receive and close until it is unsubscribed.
  void Subscribe(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mu_);
    wakers_.push_back(std::move(waker));
  }
  void Unsubscribe(const Waker* waker) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [&](const std::shared_ptr<Waker>& w) { return w.get() == waker; });
  }

 private:
  void PushLocked(T v) {
    queue_.push_back(std::move(v));
    not_empty_.notify_one();
    WakeLocked();
  }
  T PopLocked() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    if (queue_.empty()) empty_.notify_all();
    WakeLocked();
    return v;
  }
  void WakeLocked() {
    for (auto& w : wakers_) w->Wake();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any empty_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace sv
