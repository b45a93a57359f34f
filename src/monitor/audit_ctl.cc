/*
 * Runs auditctl with a fixed environment, time limit and output cap, and turns each failure into
 * an AgentError that is counted and carries the combined output as its text. The executable is
 * searched for again on every run, among the configured candidates. Status parses "-s" output into
 * a key-to-value map, and IsRunning reads "pid" from that map. Watch rules are added, replaced and
 * deleted under options_.key.
 */
#include "monitor/audit_ctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "os/fs.h"

namespace sv::monitor {
namespace {

// ASCII letters, digits and underscore only.
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// RE2's \s without the newline (lines are split first).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The order matters: a timeout or a cancellation is reported in place of whatever exit code or
// signal came with it.
std::string Describe(const ProcessResult& r) {
  if (r.timed_out) return "time limit exceeded";
  if (r.cancelled) return "context canceled";
  if (r.term_signal != 0) return "signal: " + std::to_string(r.term_signal);
  return "exit status " + std::to_string(r.exit_code);
}

// The error with its plain text as details (they reach the heartbeat's `raw_status`), counted.
AgentError Fail(std::string_view code, std::string text) {
  PostCounter(code);
  return MakeAgentError(code, std::move(text));
}

}  // namespace

// For each line, the first word directly followed by blanks becomes the key, and the rest of the
// line after those blanks becomes the value. "enabled 1" gives {"enabled","1"}. A word followed by
// other characters is skipped, so "x=0 y" gives key "0". A later line with the same key overwrites
// the earlier one.
std::map<std::string, std::string> ParseAuditStatus(std::string_view output) {
  std::map<std::string, std::string> out;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    size_t i = 0;
    while (i < line.size()) {
      if (!IsWordChar(line[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && IsWordChar(line[j])) ++j;
      if (j < line.size() && IsBlank(line[j])) {
        size_t v = j;
        while (v < line.size() && IsBlank(line[v])) ++v;
        out[std::string(line.substr(i, j - i))] = std::string(line.substr(v));
        break;
      }
      i = j;
    }
  }
  return out;
}

AuditCtl::AuditCtl(ProcessRunner& runner, AuditCtlOptions options)
    : runner_(runner), options_(std::move(options)) {}

// Candidates are checked in order, and the first path that FstatAt accepts is used.
Result<std::string> AuditCtl::Executable() const {
  for (const std::string& p : options_.candidates) {
    if (FstatAt(AT_FDCWD, p.c_str(), 0).ok()) return p;
  }
  return Fail("auditctl_not_found", "auditctl executable not found");
}

Result<std::string> AuditCtl::Run(const std::vector<std::string>& args, const Context& ctx) const {
  auto exe = Executable();
  if (!exe.ok()) return exe.error();
  ProcessSpec request;
  request.argv.push_back(exe.value());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  // Uses the PATH option, else the process's own non-empty PATH, else kDefaultAuditPath. The
  // environment holds only these four variables. LANG=C keeps auditctl's messages untranslated,
  // which the substring checks in AddWatchRule depend on.
  std::string path = options_.path_env;
  if (path.empty()) {
    const char* own = std::getenv("PATH");
    path = own && *own ? own : kDefaultAuditPath;
  }
  request.env = {"PATH=" + path, "LANG=C", "TERM=dumb", "TZ=UTC"};
  request.timeout = options_.timeout;
  request.stdout_cap = options_.output_cap;
  // Merging stderr into stdout puts auditctl's messages into stdout_data, and from there into the
  // error text.
  request.stderr_to_stdout = true;
  auto run = runner_.Run(request, ctx);
  if (!run.ok()) return Fail("auditctl_failed", run.error().details + ": ");
  const ProcessResult& r = run.value();
  // For example "exit status 1: " followed by the output.
  if (!r.Succeeded()) return Fail("auditctl_failed", Describe(r) + ": " + r.stdout_data);
  return r.stdout_data;
}

Result<std::map<std::string, std::string>> AuditCtl::Status(const Context& ctx) const {
  auto out = Run({"-s"}, ctx);
  if (!out.ok()) return out.error();
  return ParseAuditStatus(out.value());
}

Result<std::string> AuditCtl::Rules(const Context& ctx) const { return Run({"-l"}, ctx); }

// The path must be absolute. A path that exists but is not a directory is refused, while a path
// that cannot be stat'ed is passed on to auditctl. Any existing watch is removed first, and a "no
// such file or directory" reply to that removal is tolerated. Both message checks ignore case.
sv::Status AuditCtl::AddWatchRule(const std::string& path, const Context& ctx) const {
  if (path.empty() || path.front() != '/') {
    return Fail("absolute_path_required", "absolute path required");
  }
  if (auto st = FstatAt(AT_FDCWD, path.c_str(), 0); st.ok() && !S_ISDIR(st.value().st_mode)) {
    return Fail("target_not_directory", "target path must be a directory");
  }
  auto removed = Run({"-W", path, "-p", "wa", "-k", options_.key}, ctx);
  if (!removed.ok() &&
      Lower(removed.error().details).find("no such file or directory") == std::string::npos) {
    return removed.error();
  }
  auto added = Run({"-w", path, "-p", "w", "-k", options_.key}, ctx);
  // auditctl says "Rule exists" for a watch already in place.
  if (!added.ok() && Lower(added.error().details).find("rule exists") == std::string::npos) {
    return added.error();
  }
  return sv::Status::Ok();
}

sv::Status AuditCtl::DeleteAllWatchRules(const Context& ctx) const {
  auto out = Run({"-D", "-k", options_.key}, ctx);
  if (!out.ok()) return out.error();
  return sv::Status::Ok();
}

// A status without "pid", or with a pid that is not a positive number, counts as not running.
Result<bool> AuditCtl::IsRunning(const Context& ctx) const {
  auto status = Status(ctx);
  if (!status.ok()) return status.error();
  auto it = status.value().find("pid");
  if (it == status.value().end()) return false;
  return std::atoll(it->second.c_str()) > 0;
}

}  // namespace sv::monitor
