// Process registry refresh cost: starts N children (copies of sleep running as nobody), then
// times a bare read of the /proc files a record needs for every process, a first refresh (new
// records, one binary hashed) and a steady-state refresh, with the CPU time of each beside the
// wall time, and the content reads the cache let through.
//   process_refresh_bench [children, default 500]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "monitor/process_registry.h"
#include "os/proc_reader.h"

namespace {

double Seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Span {
  double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  void Print(const char* what, size_t n) const {
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    std::printf("%-22s wall %8.3f s  cpu %8.3f s  per process %7.1f us wall %7.1f us cpu\n", what,
                wall, cpu, wall / static_cast<double>(n) * 1e6, cpu / static_cast<double>(n) * 1e6);
  }
};

// The files a record reads, read directly.
void BareRead(int pid) {
  char path[64], buf[102400];
  const char* files[] = {"stat", "status", "cmdline"};
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat st {};
  (void)::stat(path, &st);
  for (const char* f : files) {
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, f);
    FILE* fp = std::fopen(path, "re");
    if (fp == nullptr) continue;
    (void)std::fread(buf, 1, sizeof buf, fp);
    std::fclose(fp);
  }
  for (const char* l : {"exe", "cwd"}) {
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, l);
    (void)::readlink(path, buf, sizeof buf);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::usleep(500000);  // let the children reach exec

  sv::os::ProcReader reader(sv::SystemClock(), "");
  auto pids = reader.ListPids();
  const size_t total = pids.ok() ? pids.value().size() : 0;
  std::printf("%zu processes (%d started)\n", total, n);
  {
    Span s;
    for (int pid : pids.value()) BareRead(pid);
    s.Print("bare /proc read", total);
  }
  {
    // The same records without hashing: the /proc reading alone, beside the bare read.
    sv::monitor::ProcessRegistry unhashed(sv::SystemClock(), reader, sv::monitor::NameLookups{});
    sv::monitor::RegistryOptions off;
    off.resolve_process_hash = false;
    off.hydrate_state_from_stat = false;
    unhashed.SetOptions(off);
    Span s;
    auto summary = unhashed.Refresh();
    s.Print("first refresh, no hash", static_cast<size_t>(summary.total_processes));
  }
  sv::monitor::ProcessRegistry registry(sv::SystemClock(), reader, sv::monitor::NameLookups{});
  {
    Span s;
    auto summary = registry.Refresh();
    s.Print("first refresh", static_cast<size_t>(summary.total_processes));
  }
  {
    Span s;
    auto summary = registry.Refresh();
    s.Print("steady refresh", static_cast<size_t>(summary.total_processes));
  }
  std::printf("content reads %llu for %zu records\n",
              static_cast<unsigned long long>(registry.cache().Reads()), registry.Size());
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return 0;
}
