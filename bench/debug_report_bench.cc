// Builds the diagnostics report of this host with every optional section (no CPU profile) a few
// times and prints, per run, its size and the wall and CPU time it took, then the process's peak
// resident memory. Real tools, real /proc, real log files; the agent's own parts are left out
// (their sections are small JSON values handed in by the wiring).
//
//   scripts/build.sh bench --target debug_report_bench
//   build/bench/bench/debug_report_bench [runs]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "cloud/heartbeat.h"
#include "diagnostics/debug_report.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sv;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  cloud::ProcHealthProbe probe(SystemClock(), "", nullptr, nullptr);
  cloud::AgentComms comms(SystemClock());
  os::ProcReader proc(SystemClock(), "");
  diagnostics::ToolRunner tools(SystemProcessRunner(), RealFileSystem());
  auto settings = std::make_shared<SorvelSettings>();
  CheckSetDefault(*settings);
  settings->config.path = "/etc/sorvel-agent.conf";

  diagnostics::DebugReportSources s;
  s.clock = &SystemClock();
  s.probe = &probe;
  s.comms = &comms;
  s.start = SystemClock().MonotonicNow();
  s.tools = &tools;
  s.proc = &proc;
  s.fs = &RealFileSystem();
  s.log_file = [] { return std::string("/var/log/sorvel-agent.log"); };
  s.settings = [settings] { return std::shared_ptr<const SorvelSettings>(settings); };
  s.scan_bases = [] { return std::vector<std::string>{"/home/", "/var/www/"}; };

  diagnostics::DebugReportRequest req;
  req.raw_trace = R"({"id":"bench"})";
  req.settings = diagnostics::DebugSettings::All();
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::string report = diagnostics::BuildDebugReport(s, req, Context::Background(SystemClock()));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %d: %zu bytes, %.3f s wall, %.3f s CPU (this process; tools run apart)\n",
                i + 1, report.size(), wall, CpuSeconds() - cpu0);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  rusage kids{};
  getrusage(RUSAGE_CHILDREN, &kids);
  std::printf("peak RSS %.1f MiB; children CPU %.3f s\n", ru.ru_maxrss / 1024.0,
              kids.ru_utime.tv_sec + kids.ru_utime.tv_usec / 1e6 + kids.ru_stime.tv_sec +
                  kids.ru_stime.tv_usec / 1e6);
  return 0;
}
