/*
 * Implements the agent's log sink: the mapping from settings to levels, the plain-text layout, and
 * AgentLogger. AgentLogger writes each entry under its mutex, to the opened file or to standard
 * error, and then passes the entry to the installed hook. OpenLocked is the one place that sets
 * the file, its inode and the layout; Init calls it at start-up, and CheckRotate calls it again
 * once the path stops naming the recorded inode. A thread-local flag keeps the hook from being
 * re-entered by entries that it logs itself.
 */
#include "core/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace sv {
namespace {

// Set while the hook runs on this thread, so that what the hook logs is not hooked again.
thread_local bool in_hook = false;

bool NeedsQuoting(std::string_view v) {
  // An empty value is quoted so that it shows as "" instead of leaving nothing after the '='.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
          c == '+')) {
      return true;
    }
  }
  return false;
}

void AppendPlainValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out += v;
    return;
  }
  out.push_back('"');
  // Quotes and backslashes are escaped, and a newline becomes a backslash followed by n; every
  // other character, tabs included, is copied unchanged.
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

LogLevel LogLevelFromSetting(int64_t setting) {
  switch (setting) {
    case 0:
    case 1:
      return LogLevel::kPanic;
    case 2:
      return LogLevel::kFatal;
    case 3:
      return LogLevel::kError;
    case 4:
      return LogLevel::kWarning;
    case 5:
      return LogLevel::kInfo;
    case 6:
      return LogLevel::kDebug;
    case 7:
      return LogLevel::kTrace;
    default:
      return LogLevel::kError;
  }
}

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The formatted text is 20 characters in UTC with whole seconds, well within the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatPlainLogLine(const LogEntry& entry, std::string_view time_rfc3339) {
  std::string out = "time=\"";
  out += time_rfc3339;
  out += "\" level=";
  out += LogLevelName(entry.level);
  out += " msg=";
  AppendPlainValue(out, entry.msg);
  for (const auto& f : entry.fields) {
    out.push_back(' ');
    out += f.key;
    out.push_back('=');
    AppendPlainValue(out, f.value);
  }
  return out;
}

AgentLogger::AgentLogger() = default;

AgentLogger::~AgentLogger() {
  MutexLock lock(mu_);
  CloseLocked();
}

void AgentLogger::CloseLocked() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  inode_ = 0;
}

Status AgentLogger::OpenLocked(const std::string& path) {
  // Closing first means every failure below leaves file_ null and the plain layout in place, so
  // output goes to standard error; path_ still records the requested path.
  CloseLocked();
  path_ = path;
  json_layout_ = false;
  if (path == "-") return Status::Ok();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    return MakeAgentError("log_open_failed", "open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return MakeAgentError("log_open_failed", "stat " + path + ": " + std::strerror(err));
  }
  // A zero inode is treated as a failure; inode_ holds zero only while no file is open.
  if (st.st_ino == 0) {
    ::close(fd);
    return MakeAgentError("log_open_failed", "failed to get inode for " + path);
  }
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    return MakeAgentError("log_open_failed", "fdopen " + path);
  }
  inode_ = st.st_ino;
  json_layout_ = true;
  return Status::Ok();
}

Status AgentLogger::Init(const std::string& path) {
  MutexLock lock(mu_);
  return OpenLocked(path);
}

bool AgentLogger::CheckRotate() {
  MutexLock lock(mu_);
  // On standard error there is no file to compare against, so nothing is reopened; after a failed
  // open, later calls keep returning false.
  if (!file_) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (st.st_ino == inode_) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  OpenLocked(path_).IgnoreError();  // on failure we are on standard error, as at start-up
  return true;
}

void AgentLogger::InstallHook(std::shared_ptr<LogHook> hook) {
  std::shared_ptr<LogHook> none;
  hook_.compare_exchange_strong(none, std::move(hook));
}

void AgentLogger::Write(const LogEntry& entry) {
  std::string time = Rfc3339Now();
  {
    MutexLock lock(mu_);
    // The time is taken before the lock, but formatting happens under it because OpenLocked may
    // switch the layout.
    std::string line = json_layout_ ? FormatLogLine(entry, time) : FormatPlainLogLine(entry, time);
    line.push_back('\n');
    FILE* out = file_ ? file_ : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    // Each line is flushed at once, so it has reached the file before the hook runs.
    std::fflush(out);
  }
  // The hook runs after the lock is released, so a hook that logs can call Write again without
  // deadlock; in_hook then lets that inner entry be written but not hooked.
  auto hook = hook_.load();
  if (hook && !in_hook) {
    in_hook = true;
    hook->Fire(entry);
    in_hook = false;
  }
}

std::string AgentLogger::path() const {
  MutexLock lock(mu_);
  return path_;
}

ino_t AgentLogger::inode() const {
  MutexLock lock(mu_);
  return inode_;
}

}  // namespace sv
