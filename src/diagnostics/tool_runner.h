// ToolRunner: runs the host's standard tools (top, ss, journalctl, ...) for the diagnostics report
// through the agent's child-process runner. Each tool is looked up at fixed paths, in order (never
// through PATH), and run without a shell with exactly the environment
//   PATH=<the agent's PATH, or /usr/bin:/usr/sbin:/bin:/sbin when empty>, LANG=C, TERM=dumb, TZ=UTC
// under a time limit that kills its process group, and with its output capped.
//
// The value of a run is the text the report shows:
//   - "couldn't find <name> binary" when no path holds an executable file;
//   - "error executing <path>: <stderr>\n" when the tool wrote on its error stream;
//   - "error executing <path>: <what happened>\n" when it could not start or ran past its limit
//     (a tool that hangs must not look like one that answered);
//   - otherwise its standard output (cut at the cap, with a closing note saying so).
//
// Thread safety: Run may be called from any number of threads at once. The runner and the file
// system must outlive the ToolRunner.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "os/file_system.h"
#include "os/process_runner.h"

namespace sv::diagnostics {

inline constexpr Duration kToolTimeLimit = std::chrono::seconds(30);
inline constexpr size_t kToolOutputCap = 1 << 20;

// The fixed lookup paths of every tool the report runs, by tool name.
const std::map<std::string, std::vector<std::string>>& DefaultToolPaths();

// "PATH=" + `agent_path` (or the default list when empty), "LANG=C", "TERM=dumb", "TZ=UTC".
std::vector<std::string> ToolEnvironment(std::string_view agent_path);

struct ToolRunnerOptions {
  Duration time_limit = kToolTimeLimit;
  size_t output_cap = kToolOutputCap;
  // Tool name to paths tried in order; tools absent here use DefaultToolPaths().
  std::map<std::string, std::vector<std::string>> paths;
  // The child's environment; empty: ToolEnvironment of the agent's own PATH.
  std::vector<std::string> env;
};

class ToolRunner {
 public:
  ToolRunner(ProcessRunner& runner, FileSystem& fs, ToolRunnerOptions options = {});

  // The first lookup path of `tool` that names an executable regular file, or "".
  std::string Find(const std::string& tool) const;

  // Runs `tool` with `args` (after its path) and returns the report's text for it. Waits at most
  // the time limit (or until `ctx` ends).
  std::string Run(const std::string& tool, const std::vector<std::string>& args,
                  const Context& ctx) const;

 private:
  ProcessRunner& runner_;
  FileSystem& fs_;
  ToolRunnerOptions options_;
};

}  // namespace sv::diagnostics
