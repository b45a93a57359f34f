// The structured log: a message, a level and named fields ("error", "task", "path", ...).
// Levels are numbered as the settings number them: 0/1 panic, 2 fatal, 3 error, 4 warning,
// 5 info, 6 debug, 7 trace. A fatal entry ends the process with status 1 after it is written.
//
// Code logs through the free functions below; where the entries go is decided by the LogSink
// installed at start-up (the log file, forwarding hooks). Until one is installed, entries at or
// above the threshold are written to standard error as JSON lines.
//
// Thread safety: logging may happen from any thread; installing a sink replaces it atomically.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv {

enum class LogLevel : int {
  kPanic = 1,
  kFatal = 2,
  kError = 3,
  kWarning = 4,
  kInfo = 5,
  kDebug = 6,
  kTrace = 7,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LogLevelName(LogLevel level);

// One named field. Numbers and booleans are written as JSON numbers and booleans.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  LogField(std::string_view k, int64_t v) : key(k), value(std::to_string(v)), is_literal(true) {}
  LogField(std::string_view k, int v) : key(k), value(std::to_string(v)), is_literal(true) {}
  LogField(std::string_view k, uint64_t v) : key(k), value(std::to_string(v)), is_literal(true) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), is_literal(true) {}
  // An error value: written as its code, and reported as an exception rather than a message.
  LogField(std::string_view k, const AgentError& e) : key(k), value(e.code), is_error(true) {}
  std::string key;
  std::string value;
  bool is_literal = false;  // written unquoted (numbers, booleans)
  bool is_error = false;
};

struct LogEntry {
  LogLevel level;
  std::string msg;
  std::vector<LogField> fields;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether entries at `level` are wanted at all; checked before an entry is built.
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(const LogEntry& entry) = 0;
};

void InstallLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> CurrentLogSink();

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});
inline void LogError(std::string_view msg, std::initializer_list<LogField> f = {}) {
  Log(LogLevel::kError, msg, f);
}
inline void LogWarning(std::string_view msg, std::initializer_list<LogField> f = {}) {
  Log(LogLevel::kWarning, msg, f);
}
inline void LogInfo(std::string_view msg, std::initializer_list<LogField> f = {}) {
  Log(LogLevel::kInfo, msg, f);
}
inline void LogDebug(std::string_view msg, std::initializer_list<LogField> f = {}) {
  Log(LogLevel::kDebug, msg, f);
}
inline void LogTrace(std::string_view msg, std::initializer_list<LogField> f = {}) {
  Log(LogLevel::kTrace, msg, f);
}
// Writes the entry, then ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view msg, std::initializer_list<LogField> f = {});

// Formats an entry as one JSON line (no newline): {"level":..,"msg":..,<fields>,"time":..}.
std::string FormatLogLine(const LogEntry& entry, std::string_view time_rfc3339);

}  // namespace sv
