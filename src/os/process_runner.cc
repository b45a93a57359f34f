#include "os/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "os/unique_fd.h"

namespace sv {
namespace {

constexpr const char* kSearchPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                       "/usr/bin",        "/sbin",          "/bin"};

std::string ErrnoText(int err) { return std::strerror(err); }

Result<std::string> ResolveProgram(const std::string& name) {
  if (name.empty()) return NewAgentError("process_start_failed", "empty program name");
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : kSearchPath) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return NewAgentError("process_start_failed", "program not found: " + name);
}

// Child side, between fork and exec: only async-signal-safe calls. Reports errno through
// `err_fd` (close-on-exec, so a successful exec closes it and the parent reads nothing).
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, const char* dir,
                            int in_fd, int out_fd, int err_out_fd, int err_fd) {
  auto fail = [err_fd](int stage) {
    int report[2] = {stage, errno};
    ssize_t ignored = write(err_fd, report, sizeof(report));
    (void)ignored;
    _exit(127);
  };
  if (setpgid(0, 0) != 0) fail(1);
  sigset_t none;
  sigemptyset(&none);
  // The agent blocks its signals; the child must start with a clean mask and default actions.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_out_fd, 2) < 0) fail(2);
  if (dir && chdir(dir) != 0) fail(3);
  // Close everything else except the error pipe (close-on-exec already).
  int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
  if (max_fd < 0 || max_fd > 1 << 20) max_fd = 1 << 20;
  if (err_fd > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(err_fd - 1), 0u) != 0) {
    for (int fd = 3; fd < err_fd; ++fd) close(fd);
  }
  if (syscall(SYS_close_range, static_cast<unsigned>(err_fd + 1), ~0u, 0u) != 0) {
    for (int fd = err_fd + 1; fd < max_fd; ++fd) close(fd);
  }
  execve(path, argv, envp);
  fail(4);
  _exit(127);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return NewAgentError("process_start_failed", "pipe: " + ErrnoText(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads what is available from `fd` into `out` up to `cap`, discarding the rest, or hands it to
// `sink` when there is one (`sink_stopped` is set when the sink refuses more). False at EOF, on an
// error or once the sink refused.
bool Drain(int fd, std::string& out, size_t cap, uint64_t& total, bool& truncated,
           const std::function<bool(std::string_view)>& sink, bool& sink_stopped) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      if (sink) {
        if (!sink(std::string_view(buf, static_cast<size_t>(n)))) {
          sink_stopped = true;
          return false;
        }
        continue;
      }
      size_t room = out.size() < cap ? cap - out.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      out.append(buf, take);
      if (take < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static RealProcessRunner runner;
  return runner;
}

Result<ProcessResult> RealProcessRunner::Run(const ProcessSpec& proc_job, const Context& ctx) {
  if (proc_job.argv.empty()) return NewAgentError("process_start_failed", "no program given");
  ASSIGN_OR_RETURN(std::string path, ResolveProgram(proc_job.argv[0]));

  // Everything the child needs is built before fork: the child may not allocate.
  std::vector<char*> argv;
  for (const auto& a : proc_job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : proc_job.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ASSIGN_OR_RETURN(Pipe out, MakePipe());
  ASSIGN_OR_RETURN(Pipe err, MakePipe());
  ASSIGN_OR_RETURN(Pipe status, MakePipe());
  UniqueFd in_child, in_parent;
  if (proc_job.stdin_data) {
    // A socket pair rather than a pipe, so that writing to a child that stopped reading gives
    // EPIPE through MSG_NOSIGNAL instead of a SIGPIPE.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return NewAgentError("process_start_failed", "socketpair: " + ErrnoText(errno));
    }
    in_child.reset(sv[0]);
    in_parent.reset(sv[1]);
    shutdown(in_child.get(), SHUT_WR);
  } else {
    in_child.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_child.valid()) {
      return NewAgentError("process_start_failed", "/dev/null: " + ErrnoText(errno));
    }
  }
  // The wake-up: a stop request on the context, or a hand-moved clock, writes to this eventfd.
  UniqueFd cancel_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd.valid()) {
    return NewAgentError("process_start_failed", "eventfd: " + ErrnoText(errno));
  }
  const char* dir = proc_job.working_dir ? proc_job.working_dir->c_str() : nullptr;

  pid_t pid = fork();
  if (pid < 0) return NewAgentError("process_start_failed", "fork: " + ErrnoText(errno));
  if (pid == 0) {
    ExecChild(path.c_str(), argv.data(), envp.data(), dir, in_child.get(), out.write.get(),
              proc_job.stderr_to_stdout ? out.write.get() : err.write.get(), status.write.get());
  }
  // Also set from the parent, so the group exists before any kill(-pid) below.
  setpgid(pid, pid);
  in_child.reset();
  out.write.reset();
  err.write.reset();
  status.write.reset();

  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = read(status.read.get(), report, sizeof(report));
  } while (got < 0 && errno == EINTR);
  if (got == sizeof(report)) {
    int wstatus;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    static const char* kStages[] = {"", "setpgid", "dup2", "chdir", "exec"};
    int stage = report[0] >= 1 && report[0] <= 4 ? report[0] : 0;
    return NewAgentError("process_start_failed",
                         std::string(kStages[stage]) + " " + path + ": " + ErrnoText(report[1]));
  }

  UniqueFd pid_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  auto wake = [fd = cancel_fd.get()] {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof(one));
    (void)ignored;
  };
  std::stop_callback on_cancel(ctx.StopToken(), wake);
  AdvanceWatch clock_moved = ctx.clock().WatchAdvance(wake);

  fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
  if (in_parent.valid()) fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  const Clock& clock = ctx.clock();
  std::optional<MonoTime> deadline;
  if (proc_job.timeout > Duration::zero()) deadline = clock.MonotonicNow() + proc_job.timeout;
  size_t stdin_sent = 0;
  bool child_exited = false;
  bool killed = false;
  // Once the child is gone or killed, a descendant that left its group (setsid) may still hold
  // the pipes: give the output a short real-time grace, then stop reading.
  constexpr auto kDrainGrace = std::chrono::seconds(1);
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  auto kill_group = [&] {
    kill(-pid, SIGKILL);
    killed = true;
    if (!drain_until) drain_until = std::chrono::steady_clock::now() + kDrainGrace;
  };
  if (in_parent.valid() && proc_job.stdin_data->empty()) in_parent.reset();

  while (out.read.valid() || err.read.valid() || (!child_exited && pid_fd.valid())) {
    pollfd fds[5];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out.read.valid()) out_i = n, fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) err_i = n, fds[n++] = {err.read.get(), POLLIN, 0};
    if (in_parent.valid()) in_i = n, fds[n++] = {in_parent.get(), POLLOUT, 0};
    if (!child_exited && pid_fd.valid()) pid_i = n, fds[n++] = {pid_fd.get(), POLLIN, 0};
    int cancel_i = -1;
    if (!killed) cancel_i = n, fds[n++] = {cancel_fd.get(), POLLIN, 0};

    int timeout_ms = -1;
    if (drain_until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count());
    } else if (!killed) {
      std::optional<MonoTime> limit = deadline;
      if (auto d = ctx.Deadline(); d && (!limit || *d < *limit)) limit = d;
      if (limit) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - clock.MonotonicNow());
        timeout_ms =
            static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
      }
    }
    int ready = poll(fds, n, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      kill_group();
      break;
    }
    if (!killed) {
      MonoTime now = clock.MonotonicNow();
      if (deadline && now >= *deadline) {
        result.timed_out = true;
        kill_group();
      } else if (ctx.Done()) {
        result.cancelled = true;
        kill_group();
      }
    }
    if (ready <= 0) continue;
    bool sink_stopped = false;
    if (out_i >= 0 && fds[out_i].revents != 0 &&
        !Drain(out.read.get(), result.stdout_data, proc_job.stdout_cap, result.stdout_total,
               result.stdout_truncated, proc_job.stdout_sink, sink_stopped)) {
      out.read.reset();
    }
    if (err_i >= 0 && fds[err_i].revents != 0 && !sink_stopped &&
        !Drain(err.read.get(), result.stderr_data, proc_job.stderr_cap, result.stderr_total,
               result.stderr_truncated, proc_job.stderr_sink, sink_stopped)) {
      err.read.reset();
    }
    if (sink_stopped) {
      result.stopped = true;
      out.read.reset();
      err.read.reset();
      if (!killed) kill_group();
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const std::string& data = *proc_job.stdin_data;
      ssize_t w = send(in_parent.get(), data.data() + stdin_sent, data.size() - stdin_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) stdin_sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_sent == data.size()) {
        in_parent.reset();  // EOF for the child (or it stopped reading)
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      child_exited = true;
      // Stragglers of the child's group would keep the pipes open forever.
      if (!killed) kill(-pid, SIGKILL);
      if (!drain_until) drain_until = std::chrono::steady_clock::now() + kDrainGrace;
    }
    if (cancel_i >= 0 && fds[cancel_i].revents != 0) {
      uint64_t count;
      ssize_t ignored = read(cancel_fd.get(), &count, sizeof(count));
      (void)ignored;
    }
  }
  if (!killed && !child_exited) kill(-pid, SIGKILL);

  int wstatus = 0;
  pid_t w;
  do {
    w = waitpid(pid, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return NewAgentError("process_wait_failed", "waitpid: " + ErrnoText(errno));
  if (WIFEXITED(wstatus)) {
    result.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.term_signal = WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace sv
