// sorvel-agent: the security agent for web-hosting servers. All the work is wired in src/agent.
#include <string>
#include <vector>

#include "agent/agent.h"
#include "os/allocator.h"
#include "os/signal_thread.h"

int main(int argc, char** argv, char** envp) {
  // Before any thread exists, so every thread inherits the mask and only the signal thread
  // sees the agent's signals.
  sv::BlockAgentSignals();
  sv::TuneAllocator();
  sv::SorvelAgent agent({std::vector<std::string>(argv, argv + argc), envp, nullptr});
  return agent.Run();
}
