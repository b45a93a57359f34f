// The agent's log: JSON lines in the log file (or plain text on standard error for "-" or when
// the file cannot be opened), a level threshold from the settings, and one hook that every
// written entry passes through (forwarding to the cloud, the log monitor, error reports and the
// "error"/"warn" counters are attached there).
//
// AgentLogger is installed as the process's LogSink (src/base/log.h). Writes are serialised by
// one mutex; thresholds are atomics so settings changes never block a logging thread. The hook
// is never re-entered: an entry logged while the hook runs on the same thread is written to the
// file but not handed to the hook again.
//
// Reopening after rotation (CheckRotate) is called by the supervision loop every 10 minutes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/shared_slot.h"
#include "base/thread_annotations.h"

namespace sv {

// Receives every entry the logger writes, after it is written.
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual void Fire(const LogEntry& entry) = 0;
};

// Settings numbering (0/1 panic .. 7 trace, anything else error) to a level.
LogLevel LogLevelFromSetting(int64_t setting);

class AgentLogger final : public LogSink {
 public:
  AgentLogger();
  ~AgentLogger() override;

  // Opens `path` for appending (created 0644) with the JSON layout and records its inode; "-"
  // selects standard error with the plain-text layout. When the file cannot be opened output
  // falls back to standard error and the error is returned.
  Status Init(const std::string& path);
  // Reopens the file when the path no longer exists or names another inode (external rotation).
  // Any other stat failure leaves things as they are. Returns true when it reopened.
  bool CheckRotate();

  void SetThreshold(LogLevel level) { threshold_.store(static_cast<int>(level)); }
  LogLevel Threshold() const { return static_cast<LogLevel>(threshold_.load()); }
  // Installs the hook on the first call only; later calls are ignored.
  void InstallHook(std::shared_ptr<LogHook> hook);

  bool Enabled(LogLevel level) const override {
    return static_cast<int>(level) <= threshold_.load();
  }
  void Write(const LogEntry& entry) override;

  std::string path() const;
  ino_t inode() const;

 private:
  Status OpenLocked(const std::string& path) REQUIRES(mu_);
  void CloseLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  FILE* file_ GUARDED_BY(mu_) = nullptr;  // null means standard error
  bool json_layout_ = false;
  ino_t inode_ = 0;
  std::atomic<int> threshold_{static_cast<int>(LogLevel::kWarning)};
  SharedSlot<LogHook> hook_;  // set once
};

// The plain-text layout used on standard error: time="..." level=... msg="..." key=value ...
std::string FormatPlainLogLine(const LogEntry& entry, std::string_view time_rfc3339);
// RFC 3339 with seconds and the local zone offset of UTC ("Z").
std::string Rfc3339Now();

}  // namespace sv
