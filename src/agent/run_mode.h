// The process-wide run mode and upgrade target. The agent object owns one RunModeState and hands
// a reference to whoever may change it (the exit, kill and upgrade command handlers); the
// supervision loop reads it once a second.
//
// Thread safety: every member may be called from any thread.
#pragma once
#include <atomic>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv {

enum class RunMode : int {
  kRunning = 0,
  kKill = 1,
  kShutdown = 2,
  kUpgrade = 3,
};

class RunModeState {
 public:
  RunMode Get() const { return static_cast<RunMode>(mode_.load(std::memory_order_acquire)); }
  void Set(RunMode mode) { mode_.store(static_cast<int>(mode), std::memory_order_release); }

  // The upgrade command stores the new binary's path before it sets kUpgrade.
  void SetUpgradeTarget(std::string path) {
    MutexLock lock(mu_);
    upgrade_target_ = std::move(path);
  }
  std::string UpgradeTarget() const {
    MutexLock lock(mu_);
    return upgrade_target_;
  }

 private:
  std::atomic<int> mode_{0};
  mutable Mutex mu_;
  std::string upgrade_target_ GUARDED_BY(mu_);
};

}  // namespace sv
