// Cleanup: runs a callable when it leaves scope, Go's defer.
//
//   int fd = open(...);
//   Cleanup close_fd([&] { close(fd); });
//   ...
//   close_fd.Cancel();  // keep the descriptor after all
//
// Thread safety: none needed (a scoped value owned by one thread).
#pragma once

#include <optional>
#include <utility>

namespace sv {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(Cleanup&& other) noexcept : f_(std::move(other.f_)) { other.f_.reset(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (f_) (*f_)();
  }
  // The callable will not run.
  void Cancel() && { f_.reset(); }
  void Cancel() & { f_.reset(); }
  // Runs the callable now instead of at scope exit.
  void Invoke() {
    if (f_) {
      auto f = std::move(*f_);
      f_.reset();
      f();
    }
  }

 private:
  std::optional<F> f_;
};

}  // namespace sv
