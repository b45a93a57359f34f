// CounterCapture (tests): records every counter posted while it lives, through the process's
// counter sink, so a test can assert how often a named counter was posted.
//
// Thread safety: counters may be posted from any thread; one capture at a time per process.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv {

class CounterCapture {
 public:
  CounterCapture() {
    InstallCounterSink([this](std::string_view c) {
      std::lock_guard l(mu_);
      names_.emplace_back(c);
    });
  }
  ~CounterCapture() { InstallCounterSink(nullptr); }
  CounterCapture(const CounterCapture&) = delete;
  CounterCapture& operator=(const CounterCapture&) = delete;

  int Count(std::string_view name) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace sv
