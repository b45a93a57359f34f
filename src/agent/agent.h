// SorvelAgent: the one place that builds every part of the agent and wires them together. Run() is
// the whole life of the process: command line, logging, settings and the configuration file,
// the base and state directories, the fingerprint, registration with back-off, the workers of a
// run, the supervision loop (signals, reloads, log rotation, the run mode) and the end the run
// mode asks for (idle "kill" mode, shutdown, or re-executing an upgraded binary).
//
// Signals: main blocks the agent's signals before any thread starts (BlockAgentSignals); the
// agent's signal thread turns SIGINT/SIGTERM/SIGQUIT into the cancellation of the run context
// and hands SIGHUP/SIGUSR1 to the supervision loop.
//
// The agent owns the process-wide run mode and upgrade target (RunModeState) and hands them to
// the command handlers that set them. Every timed wait goes through the Clock given.
//
// Thread safety: Run is called once, from the main thread. run_mode() may be used from any
// thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/run_mode.h"
#include "base/clock.h"
#include "os/file_system.h"

namespace sv {

struct AgentOptions {
  // The whole command line, program name first.
  std::vector<std::string> argv;
  // The environment handed to an upgraded binary (null: this process's environment).
  char** envp = nullptr;
  const Clock* clock = nullptr;  // null: the system clock
  FileSystem* fs = nullptr;      // null: the operating system's file system
};

class SorvelAgent {
 public:
  explicit SorvelAgent(AgentOptions options);
  ~SorvelAgent();
  SorvelAgent(const SorvelAgent&) = delete;
  SorvelAgent& operator=(const SorvelAgent&) = delete;

  // Runs the agent; returns the process's exit status (or never returns in "kill" mode until a
  // stop signal, or when an upgrade replaces the process image).
  int Run();

  RunModeState& run_mode() { return run_mode_; }

 private:
  struct Impl;
  AgentOptions options_;
  RunModeState run_mode_;
};

}  // namespace sv
