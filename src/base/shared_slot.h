// SharedSlot<T>: a shared_ptr that many threads read and a few replace whole — the settings
// snapshot, the installed sinks, the publishing target.
//
// Readers copy the pointer under a short mutex and then use the immutable value without any
// lock. (std::atomic<std::shared_ptr> would do the same, but GCC 12's version hides its internal
// lock from ThreadSanitizer, which then reports races that are not there.)
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace sv {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> initial) : value_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> v) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(v));
    }
    // `old` is released outside the lock: its destructor may do real work.
  }
  // Stores `desired` only while the slot still holds `expected`; true when it did.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::lock_guard lock(mu_);
    if (value_ != expected) {
      expected = value_;
      return false;
    }
    value_ = std::move(desired);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace sv
