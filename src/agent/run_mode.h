// The process-wide run mode and upgrade target. The agent object owns one RunModeState and hands
// a reference to whoever may change it (the exit, kill and upgrade command handlers); the
// supervision loop reads it once a second.
//
// Thread safety: every member may be called from any thread.
#pragma once
#include <atomic>
#include <string>
#include <utility>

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
  // The upgrade command's hand-off: stores `path` and moves the mode from kRunning to kUpgrade.
  // False, with nothing changed, when the mode was no longer kRunning (a stop, a kill or
  // another upgrade came first).
  bool RequestUpgrade(std::string path) {
    std::lock_guard lock(mu_);
    int running = static_cast<int>(RunMode::kRunning);
    if (mode_.load(std::memory_order_acquire) != running) return false;
    std::string previous = std::exchange(upgrade_target_, std::move(path));
    if (mode_.compare_exchange_strong(running, static_cast<int>(RunMode::kUpgrade),
                                      std::memory_order_acq_rel)) {
      return true;
    }
    upgrade_target_ = std::move(previous);
    return false;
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
