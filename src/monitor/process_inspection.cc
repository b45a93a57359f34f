/*
 * Gathers a detailed snapshot of one running process from its proc files, read through the
 * registry's ProcReader, and writes it as JSON. InspectPid looks the pid up in the registry and
 * hands the record to InspectSummary. InspectSummary first checks that the process is still the
 * instance the record describes, then fills each section in a fixed order and stores each step's
 * duration in stats. It sleeps for the CPU sample and inspects children recursively up to
 * child_depth levels. A section whose file cannot be read or parsed keeps its default value
 * instead of failing the inspection.
 */
#include "monitor/process_inspection.h"

#include <unistd.h>

#include <charconv>

namespace sv::monitor {
namespace {

// Each InspectSummary call derives its context from the one it is given with this timeout, and the
// child inspections use that context.
constexpr Duration kInspectionLimit = std::chrono::seconds(60);

template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "", "12x" or a value out of range gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> SocketInode(std::string_view target) {
  if (!target.starts_with("socket:[") || !target.ends_with("]")) return std::nullopt;
  // The 8-byte prefix and the closing bracket are cut off, so "socket:[4321]" gives 4321 and
  // "socket:[]" gives nullopt.
  return Number<uint64_t>(target.substr(8, target.size() - 9));
}

// Runs one step and records its duration in microseconds under "<name>_us".
template <typename F>
void Timed(const Clock& clock, ProcessInspection& out, const std::string& name, F&& step) {
  const MonoTime t0 = clock.MonotonicNow();
  step();
  out.stats[name + "_us"] =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.MonotonicNow() - t0).count();
}

void WriteLimit(JsonWriter& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.Key(key);
  if (v.has_value()) {
    w.Uint(*v);
  } else {
    // A missing limit is written as -1.
    w.Int(-1);  // unlimited, as the kernel's RLIM_INFINITY reads through a signed value
  }
}

}  // namespace

// Some members are fixed: cpu_affinity is always an empty array and io_nice is always 0.
// memory_maps holds at most one grouped entry, and children are keyed by their pid as text and
// written recursively.
void ProcessInspection::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("pid", pid);
  w.Key("summary");
  summary.ToJson(w);
  w.Member("threads", threads);
  w.Key("cpu_affinity");
  w.BeginArray();
  w.EndArray();
  w.Member("cpu_sample", cpu_sample);
  w.Member("cpu_average", cpu_average);
  w.Member("memory_percent", memory_percent);
  w.Key("memory_info");
  w.BeginObject();
  w.Member("rss", memory.vm_rss);
  w.Member("vms", memory.vm_size);
  w.Member("hwm", memory.vm_hwm);
  w.Member("data", memory.vm_data);
  w.Member("stack", memory.vm_stack);
  w.Member("locked", memory.vm_locked);
  w.Member("swap", memory.vm_swap);
  w.EndObject();
  w.Key("memory_maps");
  w.BeginArray();
  if (memory_maps.has_value()) {
    const os::MemoryRollup& m = *memory_maps;
    w.BeginObject();
    w.Member("path", "[grouped]");
    w.Member("rss", m.rss);
    // The grouped entry's size is rss plus swap, not a mapping size.
    w.Member("size", m.rss + m.swap);
    w.Member("pss", m.pss);
    w.Member("sharedClean", m.shared_clean);
    w.Member("sharedDirty", m.shared_dirty);
    w.Member("privateClean", m.private_clean);
    w.Member("privateDirty", m.private_dirty);
    w.Member("referenced", m.referenced);
    w.Member("anonymous", m.anonymous);
    w.Member("swap", m.swap);
    w.EndObject();
  }
  w.EndArray();
  w.Key("connections");
  w.BeginArray();
  for (const Socket& s : connections) {
    w.BeginObject();
    w.Member("fd", s.fd);
    w.Member("inode", s.inode);
    w.Member("pid", pid);
    w.EndObject();
  }
  w.EndArray();
  w.Key("open_files");
  w.BeginArray();
  for (const OpenFile& f : open_files) {
    w.BeginObject();
    w.Member("path", f.path);
    w.Member("fd", f.fd);
    w.EndObject();
  }
  w.EndArray();
  w.Member("io_nice", 0);
  w.Key("io_counters");
  w.BeginObject();
  // Missing I/O counters are written as zeros.
  const os::ProcessIo io = io_counters.value_or(os::ProcessIo{});
  w.Member("readCount", io.syscr);
  w.Member("writeCount", io.syscw);
  w.Member("readBytes", io.rchar);
  w.Member("writeBytes", io.wchar);
  w.Member("diskReadBytes", io.read_bytes);
  w.Member("diskWriteBytes", io.write_bytes);
  w.EndObject();
  w.Key("rlimit_usage");
  w.BeginArray();
  for (const Rlimit& r : rlimit_usage) {
    w.BeginObject();
    w.Member("resource", r.resource);
    WriteLimit(w, "soft", r.soft);
    WriteLimit(w, "hard", r.hard);
    w.Key("used");
    // A limit whose usage is unknown reports 0 used.
    w.Uint(r.used.value_or(0));
    w.EndObject();
  }
  w.EndArray();
  w.Key("stats");
  w.BeginObject();
  for (const auto& [k, v] : stats) w.Member(k, v);
  w.EndObject();
  w.Key("children");
  w.BeginObject();
  for (const auto& [child_pid, child] : children) {
    w.Key(std::to_string(child_pid));
    child.ToJson(w);
  }
  w.EndObject();
  w.EndObject();
}

std::string ProcessInspection::ToJsonText() const {
  JsonWriter w;
  ToJson(w);
  return w.Take();
}

Result<ProcessInspection> InspectPid(const Context& ctx, ProcessRegistry& registry, int pid,
                                     const InspectOptions& options) {
  ASSIGN_OR_RETURN(ProcessSummary record, registry.ProcessStateForPid(pid, false));
  // A registry record of a process that is no longer running fails as not found without reading
  // any file.
  if (!record.running) return MakeAgentError(kProcessNotFound, "pid " + std::to_string(pid));
  return InspectSummary(ctx, registry, record, options);
}

Result<ProcessInspection> InspectSummary(const Context& parent, ProcessRegistry& registry,
                                         const ProcessSummary& record,
                                         const InspectOptions& options) {
  const Context ctx = parent.WithTimeout(kInspectionLimit);
  const Clock& clock = ctx.clock();
  os::ProcReader& reader = registry.reader();
  // Paths are relative to the reader's root, for example "1234/stat".
  const std::string dir = std::to_string(record.pid) + "/";
  const MonoTime started = clock.MonotonicNow();
  const double hz = static_cast<double>(registry.ticks_per_second());

  // Returns the process's user plus system CPU time in seconds; for example, 150 + 50 ticks at 100
  // ticks per second is 2.0 s. It gives nullopt when stat cannot be read or parsed, or when its
  // start time differs from the record's, meaning the pid now belongs to another process.
  auto cpu_seconds = [&]() -> std::optional<double> {
    auto text = reader.ReadFile(dir + "stat", ProcessRegistry::kStatBytes);
    if (!text.ok()) return std::nullopt;
    auto st = os::ParseProcessStat(text.value());
    if (!st.ok() || st.value().start_time_ticks != record.start_ticks) return std::nullopt;
    return static_cast<double>(st.value().utime_ticks + st.value().stime_ticks) / hz;
  };
  // Opening: the process must still be the instance the record describes.
  const std::optional<double> cpu_at_start = cpu_seconds();
  // The first CPU reading also serves as the identity check; any failure here ends the inspection
  // as not found.
  if (!cpu_at_start.has_value()) {
    return MakeAgentError(kProcessNotFound, "pid " + std::to_string(record.pid));
  }

  ProcessInspection out;
  out.pid = record.pid;
  out.summary = record;
  // status is parsed once and shared by the threads, memory, memory_percent and rlimit steps;
  // those sections keep their defaults when it is missing.
  auto status_text = reader.ReadFile(dir + "status", ProcessRegistry::kStatusBytes);
  std::optional<os::ProcessStatus> status;
  if (status_text.ok()) {
    auto parsed = os::ParseProcessStatus(status_text.value());
    if (parsed.ok()) status = parsed.value();
  }
  Timed(clock, out, "threads", [&] {
    if (status) out.threads = status->threads;
  });
  // The fd links are listed once and reused by the connections step and by the open-files limit
  // below.
  std::vector<os::ProcReader::Link> fds;
  Timed(clock, out, "open_files", [&] {
    auto links = reader.ListLinks(dir + "fd");
    if (links.ok()) fds = std::move(links).value();
    for (const auto& l : fds) {
      auto fd = Number<int>(l.name);
      // Only targets starting with "/" count as files. Socket links go to connections, and other
      // targets such as pipes are skipped.
      if (fd && !l.target.empty() && l.target.front() == '/')
        out.open_files.push_back({l.target, *fd});
    }
  });
  // ionice and cpu_affinity do no work, but timing them still puts their keys into stats.
  Timed(clock, out, "ionice", [] {});
  Timed(clock, out, "io_counters", [&] {
    auto text = reader.ReadFile(dir + "io", 4096);
    if (text.ok()) out.io_counters = os::ParseProcessIo(text.value());
  });
  Timed(clock, out, "connections", [&] {
    for (const auto& l : fds) {
      auto fd = Number<int>(l.name);
      if (auto inode = SocketInode(l.target); fd && inode) out.connections.push_back({*fd, *inode});
    }
  });
  out.stats["connections_count"] = static_cast<int64_t>(out.connections.size());
  Timed(clock, out, "memory_percent", [&] {
    auto text = reader.ReadFile("meminfo", 8192);
    if (!text.ok() || !status) return;
    auto mem = os::ParseMeminfo(text.value());
    // The total > 0 check avoids dividing by zero. For example, vm_rss 512000 over a total of
    // 8192000 gives 6.25.
    if (mem.ok() && mem.value().total > 0) {
      out.memory_percent =
          static_cast<double>(status->vm_rss) / static_cast<double>(mem.value().total) * 100.0;
    }
  });
  Timed(clock, out, "memory_info", [&] {
    if (status) out.memory = *status;
  });
  Timed(clock, out, "memory_maps", [&] {
    auto text = reader.ReadFile(dir + "smaps_rollup", 8192);
    if (text.ok() && !text.value().empty()) out.memory_maps = os::ParseSmapsRollup(text.value());
  });
  // This count is 1 or 0, since at most one grouped entry exists.
  out.stats["memory_maps_count"] = out.memory_maps.has_value() ? 1 : 0;
  Timed(clock, out, "cpu_affinity", [] {});
  const Duration sample = options.cpu_sample;
  // The rate is CPU time gained divided by the measured elapsed time, not the nominal sample. For
  // example, 0.5 s of CPU over 1 s gives 50, and with several busy threads it can exceed 100. If
  // the process has gone or been replaced by the second reading, cpu_sample keeps its default.
  Timed(clock, out, "cpu_sample", [&] {
    const MonoTime t0 = clock.MonotonicNow();
    ctx.Sleep(sample);
    const double elapsed = std::chrono::duration<double>(clock.MonotonicNow() - t0).count();
    const std::optional<double> cpu_now = cpu_seconds();
    if (cpu_now && elapsed > 0) out.cpu_sample = (*cpu_now - *cpu_at_start) / elapsed * 100.0;
  });
  Timed(clock, out, "cpu_average", [&] {
    // The average is the first CPU reading divided by the process's wall-clock age; for example,
    // 30 s of CPU over 120 s of age gives 25. An age of 0 or less leaves cpu_average at its
    // default.
    const double age_s = static_cast<double>(clock.WallNowMs() - record.start_ms) / 1000.0;
    if (age_s > 0) out.cpu_average = *cpu_at_start / age_s * 100.0;
  });
  Timed(clock, out, "rlimit_usage", [&] {
    auto text = reader.ReadFile(dir + "limits", 8192);
    if (!text.ok()) return;
    for (const os::ResourceLimit& l : os::ParseLimits(text.value())) {
      ProcessInspection::Rlimit r{l.resource, l.soft, l.hard, std::nullopt};
      // Only the listed resources get a usage. The open-files count includes every fd link, not
      // only the files kept in open_files.
      if (l.resource == "Max open files") r.used = fds.size();
      if (l.resource == "Max address space" && status) r.used = status->vm_size;
      if (l.resource == "Max resident set" && status) r.used = status->vm_rss;
      if (l.resource == "Max data size" && status) r.used = status->vm_data;
      if (l.resource == "Max stack size" && status) r.used = status->vm_stack;
      if (l.resource == "Max locked memory" && status) r.used = status->vm_locked;
      out.rlimit_usage.push_back(std::move(r));
    }
  });
  Timed(clock, out, "children", [&] {
    // Children are not inspected once child_depth reaches 0 or the context has ended; each level
    // passes child_depth − 1 to the next.
    if (options.child_depth <= 0 || ctx.Done()) return;
    // The children list is read from the task entry whose id equals the pid.
    auto text = reader.ReadFile(dir + "task/" + std::to_string(record.pid) + "/children", 65536);
    if (!text.ok()) return;
    // Every child keeps the same cpu_sample and sleeps for it in turn, so the time taken grows
    // with the number of children. A child that fails, for example because it has exited, is left
    // out.
    const InspectOptions deeper{options.cpu_sample, options.child_depth - 1};
    for (int child : os::ParseChildren(text.value())) {
      if (ctx.Done()) break;
      auto inspected = InspectPid(ctx, registry, child, deeper);
      if (inspected.ok()) out.children.emplace(child, std::move(inspected).value());
    }
    out.stats["children_count"] = static_cast<int64_t>(out.children.size());
  });
  const int64_t total_us =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.MonotonicNow() - started).count();
  const int64_t sample_us = std::chrono::duration_cast<std::chrono::microseconds>(sample).count();
  out.stats["total_us"] = total_us;
  // The totals include the children's time and the sleep. The "real" totals subtract the nominal
  // sample; for example, 1,250,000 µs total with a 1 s sample gives 250,000 µs, or 250 ms.
  out.stats["total_real_us"] = total_us - sample_us;
  out.stats["total_real_ms"] = (total_us - sample_us) / 1000;
  // Only a successful inspection is recorded in the registry.
  registry.RecordLastInspection(record.pid);
  return out;
}

}  // namespace sv::monitor
