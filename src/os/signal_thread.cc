/*
 * Handles the agent's signals on one dedicated thread. The signals that BlockAgentSignals blocks
 * are read from a non-blocking signalfd, and an eventfd lets Stop wake the poll loop. Start
 * creates both descriptors before the thread begins. Stop signals cancel run_ctx_ under mu_, the
 * same lock SetRunContext holds, and stop_signal_ keeps the signal number for contexts installed
 * later.
 */
#include "os/signal_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/panic.h"

namespace sv {
namespace {

sigset_t AgentSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockAgentSignals() {
  sigset_t set = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes a pipe or socket must give EPIPE, not end the agent.
  signal(SIGPIPE, SIG_IGN);
}

Result<std::unique_ptr<SignalThread>> SignalThread::Start(
    Context run_ctx, std::shared_ptr<Channel<int>> notifications) {
  std::unique_ptr<SignalThread> t(new SignalThread());
  t->run_ctx_ = std::move(run_ctx);
  t->notifications_ = std::move(notifications);
  sigset_t set = AgentSignals();
  t->signal_fd_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!t->signal_fd_.valid()) return NewAgentError("signal_setup_failed", std::strerror(errno));
  t->wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!t->wake_fd_.valid()) return NewAgentError("signal_setup_failed", std::strerror(errno));
  SignalThread* self = t.get();
  // The thread holds a raw pointer; the destructor's Stop joins the thread before the object is
  // freed.
  t->thread_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "signals");
    RunWithRecovery("signals", [self] { self->Run(); });
  });
  return t;
}

SignalThread::~SignalThread() { Stop(); }

void SignalThread::SetRunContext(Context ctx) {
  std::lock_guard lock(mu_);
  run_ctx_ = std::move(ctx);
  // This check runs under mu_ and Run stores stop_signal_ before taking mu_. So either this check
  // sees the stop, or Run cancels the new context once it gets the lock; the new context ends
  // either way.
  if (StopReceived() != 0) run_ctx_.Cancel();
}

void SignalThread::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  while (write(wake_fd_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void SignalThread::Run() {
  pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LogError("signal wait failed", {{"error", std::strerror(errno)}});
      return;
    }
    // The wake descriptor wins: once Stop writes it, unread signals are left and the thread
    // returns.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    // Reads until the non-blocking signalfd runs dry, so several queued signals are handled per
    // wake.
    while (read(signal_fd_.get(), &info, sizeof(info)) == sizeof(info)) {
      int signo = static_cast<int>(info.ssi_signo);
      switch (signo) {
        case SIGINT:
        case SIGTERM:
        case SIGQUIT: {
          stop_signal_.store(signo, std::memory_order_release);
          std::lock_guard lock(mu_);
          run_ctx_.Cancel();
          break;
        }
        default:
          if (notifications_) notifications_->TrySend(signo);
          break;
      }
    }
  }
}

}  // namespace sv
