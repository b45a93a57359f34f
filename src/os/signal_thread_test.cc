#include "os/signal_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace sv {
namespace {

// Every signal test runs in a forked child, so the signals' mask and the signals themselves never
// reach the test runner. The child reports through its exit status.
int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(SignalThreadTest, StopSignalsCancelTheRunContextAndLaterOnes) {
  for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signo));
    int rc = RunInChild([signo] {
      BlockAgentSignals();
      auto notifications = std::make_shared<Channel<int>>(1);
      Context root;
      Context run = root.WithCancel();
      auto started = SignalThread::Start(run, notifications);
      if (!started.ok()) return 1;
      auto& t = started.value();
      kill(getpid(), signo);
      if (!run.Sleep(std::chrono::seconds(10))) {
        // cancelled: good
      } else {
        return 2;
      }
      if (t->StopReceived() != signo) return 3;
      if (root.Done()) return 4;
      // A run context installed after the stop (a reload racing with it) ends at once.
      Context next = root.WithCancel();
      t->SetRunContext(next);
      if (!next.Done()) return 5;
      if (notifications->Len() != 0) return 6;
      t->Stop();
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(SignalThreadTest, HupAndUsr1GoToCapacityOneChannel) {
  int rc = RunInChild([] {
    BlockAgentSignals();
    auto notifications = std::make_shared<Channel<int>>(1);
    Context root;
    Context run = root.WithCancel();
    auto started = SignalThread::Start(run, notifications);
    if (!started.ok()) return 1;
    Context wait = root.WithTimeout(std::chrono::seconds(10));
    kill(getpid(), SIGHUP);
    auto first = notifications->Receive(wait);
    if (first != SIGHUP) return 2;
    kill(getpid(), SIGUSR1);
    auto second = notifications->Receive(wait);
    if (second != SIGUSR1) return 3;
    if (run.Done()) return 4;
    // A full channel drops the extra signal rather than blocking the signal thread.
    kill(getpid(), SIGHUP);
    while (notifications->Len() == 0) std::this_thread::yield();
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGTERM);  // still handled: the thread did not block on the full channel
    if (run.Sleep(std::chrono::seconds(10))) return 5;
    if (notifications->Len() != 1) return 6;
    started.value()->Stop();
    started.value()->Stop();  // idempotent
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SignalThreadTest, StopEndsAnIdleThread) {
  int rc = RunInChild([] {
    BlockAgentSignals();
    auto started = SignalThread::Start(Context(), std::make_shared<Channel<int>>(1));
    if (!started.ok()) return 1;
    started.value().reset();  // the destructor stops and joins
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace sv
