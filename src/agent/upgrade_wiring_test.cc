/*
 * Checks that RunModeState accepts an upgrade only from the running mode, and that
 * CloseDescriptorsOnExec flags a pipe's ends but leaves standard error alone.
 */
#include "agent/upgrade_wiring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/run_mode.h"

namespace sv {
namespace {

TEST(RunModeUpgradeTest, OnlyARunningAgentTakesTheUpgrade) {
  const struct {
    RunMode before;
    bool taken;
  } cases[] = {
      {RunMode::kRunning, true},
      {RunMode::kShutdown, false},
      {RunMode::kKill, false},
      {RunMode::kUpgrade, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    RunModeState state;
    // An earlier target is set first so the refusing cases can show it is kept, not overwritten.
    state.SetUpgradeTarget("/earlier");
    state.Set(c.before);
    EXPECT_EQ(state.RequestUpgrade("/var/cache/sorvel-agent/sorvel-agent-x/sorvel-agent"), c.taken);
    EXPECT_EQ(state.Get(), c.taken ? RunMode::kUpgrade : c.before);
    EXPECT_EQ(state.UpgradeTarget(),
              c.taken ? "/var/cache/sorvel-agent/sorvel-agent-x/sorvel-agent" : "/earlier");
  }
}

TEST(UpgradeExecTest, DescriptorsAboveStandardErrorCloseOnExec) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // plain pipe(2): not close-on-exec
  ASSERT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  CloseDescriptorsOnExec();
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  // Descriptor 2 must keep its flag clear, because the helper starts at 3.
  EXPECT_EQ(::fcntl(2, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Only passes where /proc/self/exe resolves to a path shorter than the 4096-byte buffer.
  EXPECT_EQ(RunningExecutablePath().empty(), false);
}

}  // namespace
}  // namespace sv
