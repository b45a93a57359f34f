/*
 * Parses /proc texts for the diagnostics report and walks processes through an os::ProcReader.
 * PhpProcesses lists pids and reads each maps file. It keeps only processes that map a path
 * containing "php", then adds the split cmdline and an age taken from the /proc directory's
 * modification time. Descriptors classifies the link targets under <pid>/fd by prefix.
 */
#include "diagnostics/proc_sections.h"

#include <algorithm>
#include <set>

namespace sv::diagnostics {

std::vector<std::string> PhpLibrariesFromMaps(std::string_view maps) {
  std::vector<std::string> libs;
  // The views point into `maps`, which outlives this function.
  std::set<std::string_view> seen;
  size_t start = 0;
  while (start < maps.size()) {
    size_t nl = maps.find('\n', start);
    std::string_view line =
        maps.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? maps.size() : nl + 1;
    // Fields are separated by runs of blanks; the sixth is the mapped path.
    size_t pos = 0;
    std::string_view field;
    int index = 0;
    // After this loop, `field` is the last token read. index reaches 6 only when the line has a
    // sixth token, so anonymous mappings with five fields are skipped. A token ends at the first
    // blank, so a path containing a space yields only its first part.
    while (pos < line.size() && index < 6) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      if (pos >= line.size()) break;
      size_t end = pos;
      while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
      field = line.substr(pos, end - pos);
      ++index;
      pos = end;
    }
    if (index == 6 && field.find("php") != std::string_view::npos && seen.insert(field).second) {
      libs.emplace_back(field);
    }
  }
  return libs;
}

std::vector<std::string> SplitCmdline(std::string_view cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::vector<std::string> args;
  if (cmdline.empty()) return args;
  size_t start = 0;
  for (;;) {
    size_t z = cmdline.find('\0', start);
    args.emplace_back(cmdline.substr(start, z == std::string_view::npos ? z : z - start));
    if (z == std::string_view::npos) break;
    start = z + 1;
  }
  return args;
}

Result<std::map<int, PhpProcess>> PhpProcesses(os::ProcReader& proc, int64_t now_unix_s,
                                               const Context& ctx) {
  auto pids = proc.ListPids();
  if (!pids.ok()) return pids.error();
  std::map<int, PhpProcess> out;
  for (int pid : pids.value()) {
    // Both checks end the walk but keep the processes gathered so far.
    if (ctx.Done()) break;
    if (out.size() >= kMaxPhpProcesses) break;
    const std::string dir = std::to_string(pid);
    auto maps = proc.ReadFile(dir + "/maps", kMapsReadLimit);
    if (!maps.ok()) continue;  // the process ended, or it is a kernel thread
    std::vector<std::string> libs = PhpLibrariesFromMaps(maps.value());
    if (libs.empty()) continue;
    PhpProcess p;
    p.lib = std::move(libs);
    if (auto cmd = proc.ReadFile(dir + "/cmdline", kCmdlineReadLimit); cmd.ok()) {
      p.cmdline = SplitCmdline(cmd.value());
    }
    if (auto st = proc.Stat(dir, false); st.ok()) {
      // Clamped to 0, so a directory time later than now_unix_s never gives a negative age.
      p.runtime_s = std::max<int64_t>(0, now_unix_s - st.value().st_mtim.tv_sec);
    }
    out.emplace(pid, std::move(p));
  }
  return out;
}

Result<DescriptorReport> Descriptors(os::ProcReader& proc, std::string_view pid) {
  auto links = proc.ListLinks(std::string(pid) + "/fd");
  if (!links.ok()) return links.error();
  DescriptorReport r;
  for (const auto& link : links.value()) {
    // total counts every descriptor, including targets that match none of the kinds below, such as
    // pipes.
    ++r.total;
    const std::string& t = link.target;
    // The kernel shows a memfd as "/memfd:<name> (deleted)" (older kernels without the slash):
    // it is neither a file of the file system nor to be counted twice.
    if (t.starts_with("socket:")) {
      ++r.sockets;
    } else if (t.starts_with("memfd:") || t.starts_with("/memfd:")) {
      ++r.memfds;
    } else if (t.starts_with("/")) {
      ++r.files;
    }
    // Targets past the cap are still counted, just not listed.
    if (r.open_files.size() < kMaxOpenFiles) r.open_files.push_back(t);
  }
  return r;
}

}  // namespace sv::diagnostics
