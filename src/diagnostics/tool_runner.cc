/*
 * Finds the report's host tools at fixed paths and runs them through the process runner, turning
 * each outcome into the report's text. Find takes the first executable path from the caller's
 * overrides or the built-in table. Run builds the child's argv, environment and limits from the
 * options fixed at construction, then maps a start failure, timeout, cancellation, error output or
 * truncation to a message.
 */
#include "diagnostics/tool_runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

namespace sv::diagnostics {

const std::map<std::string, std::vector<std::string>>& DefaultToolPaths() {
  // The map is allocated once and never deleted, so the returned reference stays valid even during
  // static destruction.
  static const auto* paths = new std::map<std::string, std::vector<std::string>>{
      {"top", {"/usr/bin/top", "/bin/top"}},
      {"iotop", {"/usr/bin/iotop", "/usr/sbin/iotop", "/bin/iotop", "/sbin/iotop"}},
      {"iostat", {"/usr/bin/iostat", "/usr/sbin/iostat", "/bin/iostat", "/sbin/iostat"}},
      {"ss", {"/usr/bin/ss", "/usr/sbin/ss", "/bin/ss", "/sbin/ss"}},
      {"ipset", {"/usr/sbin/ipset", "/usr/bin/ipset", "/bin/ipset"}},
      {"journalctl", {"/usr/bin/journalctl", "/bin/journalctl"}},
  };
  return *paths;
}

std::vector<std::string> ToolEnvironment(std::string_view agent_path) {
  std::string path = agent_path.empty() ? "/usr/bin:/usr/sbin:/bin:/sbin" : std::string(agent_path);
  return {"PATH=" + path, "LANG=C", "TERM=dumb", "TZ=UTC"};
}

ToolRunner::ToolRunner(ProcessRunner& runner, FileSystem& fs, ToolRunnerOptions options)
    : runner_(runner), fs_(fs), options_(std::move(options)) {
  // The agent's PATH is read once here, so later changes to it do not reach the tools.
  if (options_.env.empty()) {
    const char* path = std::getenv("PATH");
    options_.env = ToolEnvironment(path == nullptr ? "" : path);
  }
}

std::string ToolRunner::Find(const std::string& tool) const {
  const std::vector<std::string>* paths = nullptr;
  // A tool listed in the options uses only that list; the built-in paths are not tried after it.
  if (auto it = options_.paths.find(tool); it != options_.paths.end()) {
    paths = &it->second;
  } else if (auto d = DefaultToolPaths().find(tool); d != DefaultToolPaths().end()) {
    paths = &d->second;
  }
  if (paths == nullptr) return {};
  for (const std::string& p : *paths) {
    // Flags 0 follow symbolic links, so a link to an executable file is accepted; any one of the
    // three execute bits is enough.
    auto st = fs_.FstatAt(AT_FDCWD, p, 0);
    if (st.ok() && S_ISREG(st.value().st_mode) && (st.value().st_mode & 0111) != 0) return p;
  }
  return {};
}

std::string ToolRunner::Run(const std::string& tool, const std::vector<std::string>& args,
                            const Context& ctx) const {
  const std::string path = Find(tool);
  if (path.empty()) return "couldn't find " + tool + " binary";
  ProcessSpec request;
  request.argv.push_back(path);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = options_.env;
  request.timeout = options_.time_limit;
  request.stdout_cap = options_.output_cap;
  request.stderr_cap = 64 * 1024;
  auto result = runner_.Run(request, ctx);
  const std::string prefix = "error executing " + path + ": ";
  if (!result.ok()) {
    return prefix + result.error().code + " " + result.error().details + "\n";
  }
  const ProcessResult& r = result.value();
  if (r.timed_out) {
    return prefix + "timed out after " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(options_.time_limit).count()) +
           " s\n";
  }
  if (r.cancelled) return prefix + "the report's time ran out\n";
  // Error output wins even when the tool exited 0, and its stdout is then dropped; the exit code
  // is not looked at.
  if (!r.stderr_data.empty()) return prefix + r.stderr_data + "\n";
  std::string out = r.stdout_data;
  if (r.stdout_truncated) {
    out += "\n[output cut at " + std::to_string(options_.output_cap) + " of " +
           std::to_string(r.stdout_total) + " bytes]\n";
  }
  return out;
}

}  // namespace sv::diagnostics
