/*
 * Measures how much CPU each thread of a process used over a window by differencing the kernel's
 * per-thread tick counters. SampleCpu reads the process stat and then every numeric entry of the
 * task directory. CpuProfileJson subtracts the first sample from the second per thread, orders
 * threads busiest first, and charges the rest of the process delta to threads that ended.
 * ProfileCpu takes the two samples around a sleep and reports the elapsed monotonic time it
 * actually measured.
 */
#include "diagnostics/cpu_profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json_writer.h"
#include "os/proc_stats.h"

namespace sv::diagnostics {
namespace {

// A rate of zero or below gives 0 instead of dividing by zero; for example 250 ticks at 100 per
// second is 250 * 1000 / 100 = 2500 ms.
int64_t TicksToMs(uint64_t ticks, int64_t ticks_per_s) {
  if (ticks_per_s <= 0) return 0;
  return static_cast<int64_t>(ticks * 1000 / static_cast<uint64_t>(ticks_per_s));
}

}  // namespace

Result<CpuSample> SampleCpu(FileSystem& fs, os::ProcReader& proc, std::string_view pid) {
  CpuSample sample;
  auto stat = proc.ReadFile(std::string(pid) + "/stat", 4096);
  if (!stat.ok()) return stat.error();
  auto parsed = os::ParseProcessStat(stat.value());
  if (!parsed.ok()) return parsed.error();
  sample.process_ticks = parsed.value().utime_ticks + parsed.value().stime_ticks;
  const std::string task_dir = proc.Path(std::string(pid) + "/task");
  auto dir = fs.OpenAt(AT_FDCWD, task_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!dir.ok()) return MakeAgentError("proc_read_failed", dir.error().Message());
  auto names = fs.ReadDirectory(dir.value().get(), 100000);
  if (!names.ok()) return MakeAgentError("proc_read_failed", names.error().Message());
  for (const std::string& name : names.value()) {
    int tid = 0;
    // Only names that parse completely as integers are thread ids; any other entry is skipped.
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    auto text = proc.ReadFile(std::string(pid) + "/task/" + name + "/stat", 4096);
    if (!text.ok()) continue;  // the thread ended
    auto t = os::ParseProcessStat(text.value());
    if (!t.ok()) continue;
    sample.threads[tid] = ThreadCpu{t.value().comm, t.value().utime_ticks + t.value().stime_ticks};
  }
  return sample;
}

std::string CpuProfileJson(const CpuSample& before, const CpuSample& after, Duration window,
                           int64_t ticks_per_s) {
  struct Row {
    int tid;
    std::string name;
    uint64_t ticks;
  };
  std::vector<Row> rows;
  uint64_t counted = 0;
  // Rows come only from the second sample: a thread started during the window counts from 0, and
  // one gone by then gets no row.
  for (const auto& [tid, t] : after.threads) {
    uint64_t start = 0;
    if (auto it = before.threads.find(tid); it != before.threads.end()) start = it->second.ticks;
    // A later count smaller than the earlier one gives 0 instead of wrapping the unsigned
    // difference.
    uint64_t used = t.ticks >= start ? t.ticks - start : 0;
    counted += used;
    rows.push_back(Row{tid, t.name, used});
  }
  // stable_sort keeps ascending tid order (the map's order) among threads with equal ticks.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.ticks > b.ticks; });
  const uint64_t process =
      after.process_ticks >= before.process_ticks ? after.process_ticks - before.process_ticks : 0;
  JsonWriter w;
  w.BeginObject();
  w.Member("format", "thread_cpu");
  w.Member("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  w.Member("clock_ticks_per_s", ticks_per_s);
  w.Member("process_cpu_ms", TicksToMs(process, ticks_per_s));
  w.Key("threads");
  w.BeginArray();
  for (const Row& r : rows) {
    w.BeginObject();
    w.Member("tid", static_cast<int64_t>(r.tid));
    w.Member("name", r.name);
    w.Member("cpu_ms", TicksToMs(r.ticks, ticks_per_s));
    w.EndObject();
  }
  w.EndArray();
  // The process delta minus the sum of live thread deltas: process 500 and threads 420 give 80
  // ticks for ended threads, clamped to 0 when the threads add up to more.
  w.Member("ended_threads_cpu_ms",
           TicksToMs(process > counted ? process - counted : 0, ticks_per_s));
  w.EndObject();
  return w.Take();
}

Result<std::string> ProfileCpu(FileSystem& fs, os::ProcReader& proc, Duration window,
                               const Context& ctx) {
  auto before = SampleCpu(fs, proc);
  if (!before.ok()) return before.error();
  const MonoTime start = ctx.clock().MonotonicNow();
  (void)ctx.Sleep(window);  // a cancelled window still gives the profile of the time that passed
  auto after = SampleCpu(fs, proc);
  if (!after.ok()) return after.error();
  // The duration is measured rather than taken from `window`, so a cancelled sleep reports the
  // shorter span.
  return CpuProfileJson(before.value(), after.value(), ctx.clock().MonotonicNow() - start,
                        ::sysconf(_SC_CLK_TCK));
}

}  // namespace sv::diagnostics
