/*
 * Formats log entries as single JSON lines and routes them to one process-wide sink held in a
 * SharedSlot; the sink starts as a standard-error sink that passes warnings and worse. Log loads
 * the current sink, asks Enabled before building the entry, then calls Write. LogFatal writes
 * without asking Enabled and exits with status 1. InstallLogSink replaces the sink, and a null
 * argument puts back the standard-error sink.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/shared_slot.h"

namespace sv {
namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r is the reentrant form, needed because Log may run on any thread; the UTC result has
  // whole seconds and a Z, 20 characters in the 32-byte buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Until the agent installs its own sink: warnings and worse to standard error.
class StderrSink final : public LogSink {
 public:
  // Lower numbers are more severe, so this passes warning, error, fatal and panic.
  bool Enabled(LogLevel level) const override { return level <= LogLevel::kWarning; }
  void Write(const LogEntry& entry) override {
    std::string line = FormatLogLine(entry, NowRfc3339());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

SharedSlot<LogSink>& SinkSlot() {
  // A function-local static is built once on first use, even if the first calls race.
  static SharedSlot<LogSink> slot{std::make_shared<StderrSink>()};
  return slot;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
      return "panic";
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FormatLogLine(const LogEntry& entry, std::string_view time_rfc3339) {
  std::string out = "{\"level\":";
  AppendQuoted(out, LogLevelName(entry.level));
  out += ",\"msg\":";
  AppendQuoted(out, entry.msg);
  for (const auto& f : entry.fields) {
    out.push_back(',');
    AppendQuoted(out, f.key);
    out.push_back(':');
    // Literal fields go in unquoted: LogField("n", 3) gives "n":3, and LogField("n", "3") gives
    // "n":"3".
    if (f.is_literal) {
      out += f.value;
    } else {
      AppendQuoted(out, f.value);
    }
  }
  out += ",\"time\":";
  AppendQuoted(out, time_rfc3339);
  out.push_back('}');
  return out;
}

void InstallLogSink(std::shared_ptr<LogSink> sink) {
  SinkSlot().store(sink ? std::move(sink) : std::make_shared<StderrSink>());
}

std::shared_ptr<LogSink> CurrentLogSink() { return SinkSlot().load(); }

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  auto sink = SinkSlot().load();
  // Enabled is asked first so a filtered entry never copies its message and fields.
  if (!sink->Enabled(level)) return;
  sink->Write(LogEntry{level, std::string(msg), std::vector<LogField>(fields)});
}

void LogFatal(std::string_view msg, std::initializer_list<LogField> f) {
  auto sink = SinkSlot().load();
  sink->Write(LogEntry{LogLevel::kFatal, std::string(msg), std::vector<LogField>(f)});
  std::exit(1);
}

}  // namespace sv
