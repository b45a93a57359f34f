// File-change collation cost, two stages, each with its wall and CPU time, its rate and the
// process's peak resident memory:
//   monitor  - a stand-in backup helper prints N changed paths; the file-change monitor streams
//              them into command files of 5000 paths (written, synced and renamed);
//   collator - N file states (N/4 distinct paths, each met four times in a row) go through the
//   run's
//              queue into the collator, which merges them and serialises every batch of 1000
//              as it would publish it.
// Run it once per N in a fresh process: the peak must not grow with N beyond one batch.
//   collator_bench [N, default 100000] [monitor|collator|both]
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "base/worker.h"
#include "collator/file_change_monitor.h"
#include "collator/file_state_collator.h"

namespace {

double Seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Span {
  double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  void Print(const char* what, size_t n) const {
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    std::printf("%-9s %zu entries  wall %7.3f s  cpu %7.3f s  %9.0f entries/s  peak RSS %ld KiB\n",
                what, n, wall, cpu, static_cast<double>(n) / wall, PeakRssKiB());
  }
};

int BenchMonitor(size_t n) {
  char tmpl[] = "/tmp/sv_collator_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/agent/cmdqueue");
  const std::string helper = dir + "/helper";
  std::ofstream(helper) << "#!/bin/sh\necho 'x,1765706400'\nawk 'BEGIN { for (i = 0; i < " << n
                        << "; i++) print \"M:/home/user\" i % 50 \"/public_html/wp-content/"
                           "plugins/p/f\" i \".php\" }'\n";
  chmod(helper.c_str(), 0755);
  sv::collator::FileChangeMonitorDeps d;
  d.clock = &sv::SystemClock();
  d.fs = &sv::RealFileSystem();
  d.runner = &sv::SystemProcessRunner();
  d.helper_path = helper;
  d.agent_dir = [dir] { return dir + "/agent"; };
  sv::collator::FileChangeMonitor m(std::move(d));
  Span span;
  auto r = m.ProcessFileChanges(sv::Context(), 0);
  span.Print("monitor", n);
  const auto st = m.GetFileChangeStatus();
  std::printf("          %lld command files, %lld paths\n", static_cast<long long>(st.enqueued),
              static_cast<long long>(st.total_events));
  std::filesystem::remove_all(dir);
  return r.ok() ? 0 : 1;
}

int BenchCollator(size_t n) {
  std::atomic<size_t> published{0}, bytes{0};
  sv::collator::FileStateCollatorDeps d;
  d.clock = &sv::SystemClock();
  d.limits = [] { return sv::collator::CollatorLimitsFrom(0, 0); };
  d.publish = [&](const sv::Context&, sv::collator::CollatedBatch batch) {
    sv::JsonWriter w;
    sv::collator::CollatableMsgsForCloud msg;
    msg.raw_trace = R"({ "id": "00000000-0000-4000-8000-000000000000"})";
    msg.items = &batch;
    w.Value(msg);
    bytes += w.str().size();
    published += batch.size();
  };
  sv::collator::FileStateCollator col(std::move(d));
  sv::Channel<sv::collator::CollatableItemPtr> queue(100);
  sv::Context run = sv::Context().WithCancel();
  Span span;
  sv::Worker w = sv::Worker::Start(
      "Collator", [&](const sv::Context& ctx) { col.Run(ctx, queue); }, run);
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_shared<sv::scan::CollatableFileState>();
    // Each path four times in a row, as a file written several times in a short period.
    const size_t k = i / 4;
    s->current.path =
        "/home/user" + std::to_string(k % 50) + "/public_html/f" + std::to_string(k) + ".php";
    s->current.size = static_cast<int64_t>(i);
    s->tags = {"fchange"};
    queue.Send(std::move(s), run);
  }
  queue.Close();
  w.Join();
  span.Print("collator", n);
  std::printf("          %zu items published, %zu bytes of JSON\n", published.load(), bytes.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string which = argc > 2 ? argv[2] : "both";
  int rc = 0;
  if (which == "monitor" || which == "both") rc |= BenchMonitor(n);
  if (which == "collator" || which == "both") rc |= BenchCollator(n);
  return rc;
}
