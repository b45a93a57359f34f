// Temporary blocks and flood scans: how many blocks per second reach the real `nft`, and what a
// flood-monitor pass over a large connection table costs next to reading that table once.
// Runs inside a private network namespace of its own (needs root); never touches the host's
// firewall. CPU time includes the children (the `nft` runs).
//   flood_block_bench [addresses, default 2000] [sockets, default 100000]
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "firewall/block_manager.h"
#include "firewall/firewall.h"
#include "firewall/flood_monitor.h"
#include "os/line_scanner.h"
#include "os/process_runner.h"

namespace {

using namespace sv;
using namespace sv::firewall;

// Uses the monotonic clock, so a wall-clock change during a run cannot shift a measured span.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Own CPU plus that of waited-for children.
double Cpu() {
  // RUSAGE_CHILDREN covers only children that have been waited for, so each `nft` run counts once
  // it has been reaped.
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
}

// Timing starts when the object is built. Print reports time since then, with the rate as n
// divided by wall seconds, and returns the wall time so callers can keep the best round.
struct Span {
  double wall0 = Now(), cpu0 = Cpu();
  double Print(const char* what, size_t n, const char* unit) const {
    const double wall = Now() - wall0, cpu = Cpu() - cpu0;
    std::printf("%-34s wall %8.3f s  cpu %8.3f s  %10.0f %s/s (wall)\n", what, wall, cpu,
                static_cast<double>(n) / wall, unit);
    return wall;
  }
};

std::string Address(size_t i) {
  return "100." + std::to_string(64 + i / 65536 % 64) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

// Writes a file in the layout of /proc/net/tcp: a header, then one state-01 line per socket, with
// the remote address as byte-reversed hex.
void WriteTable(const std::string& path, size_t sockets) {
  std::ofstream out(path);
  out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  char line[256];
  for (size_t i = 0; i < sockets; ++i) {
    // 200 connections per source: busy, below the default threshold.
    unsigned src = 0x64400000u + static_cast<unsigned>(i / 200);
    unsigned rev = (src >> 24) | ((src >> 8) & 0xff00) | ((src << 8) & 0xff0000) | (src << 24);
    // The remote port is 1024 + i % 60000 in hex, and the inode column is 100000 + i, so lines
    // differ even when they share a source.
    std::snprintf(line, sizeof(line),
                  "%6zu: 0100000A:01BB %08X:%04zX 01 00000000:00000000 00:00000000 00000000     "
                  "0        0 %zu 1 0000000000000000 20 4 30 10 -1\n",
                  i, rev, 1024 + i % 60000, 100000 + i);
    out << line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t addresses = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t sockets = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
  // A fresh, empty network namespace keeps every `nft` call below away from the host's ruleset.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  Clock& clock = SystemClock();
  Context ctx;
  Firewall firewall(SystemProcessRunner(), clock);
  HostAddressCache host(clock);
  TempSets sets(firewall, [&] { return *host.Get(); });
  // The nft set and its block rules must exist before TempSets is told about the set; both use a
  // 300-second timeout.
  if (!firewall.nft().CreateSet(ctx, "sv.10.bench.1.0", 300, false, false).ok() ||
      !firewall.nft().EnsureRulesForAction(ctx, "sv.10.bench.1.0", false, "block").ok()) {
    std::fprintf(stderr, "cannot create the nft set\n");
    return 1;
  }
  sets.Register("sv.10.bench.1.0", 300, false, "block", false);
  FirewallConfig config;
  config.enabled = true;
  config.temp_blocking.enabled = true;
  TempBlockingTier tier;
  tier.ipv4 = {"bench"};
  // Every Handle call below passes a hit count equal to this threshold.
  tier.thresholds = {{"hits", 1}};
  config.temp_blocking.tiers = {tier};
  // The config lambda captures by reference, so it returns the current value of config at each
  // call.
  BlockManager manager(
      sets, host, [&] { return config; }, clock);

  std::printf("temporary blocks into nft\n");
  // The single-address phases are capped at 500 calls.
  const size_t singles = std::min<size_t>(addresses, 500);
  {
    Span s;
    int blocked = 0;
    for (size_t i = 0; i < singles; ++i)
      blocked += manager.Handle(ctx, {Address(i)}, {{"hits", 1}});
    s.Print("one visitor per call", static_cast<size_t>(blocked), "blocks");
  }
  {
    Span s;
    int blocked = 0;
    for (size_t i = 0; i < singles; ++i)
      blocked += manager.Handle(ctx, {Address(i)}, {{"hits", 1}});
    s.Print("same visitors again (cache)", static_cast<size_t>(blocked), "blocks");
  }
  {
    Span s;
    int blocked = 0;
    // The offset of 100000 keeps these addresses apart from the 500 used by the single-address
    // phases.
    for (size_t begin = 0; begin < addresses; begin += 1000) {
      std::vector<std::string> group;
      for (size_t i = begin; i < std::min(addresses, begin + 1000); ++i) {
        group.push_back(Address(100000 + i));
      }
      blocked += manager.Handle(ctx, group, {{"hits", 1}});
    }
    s.Print("1000 addresses per call", static_cast<size_t>(blocked), "blocks");
  }

  char tmpl[] = "/tmp/sv_flood_bench.XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/net");
  WriteTable(root + "/net/tcp", sockets);
  // A tcp6 file holding only a header gives the monitor no IPv6 sockets.
  std::ofstream(root + "/net/tcp6") << "  sl  local_address remote_address st\n";
  std::printf("flood pass over %zu sockets (%ju bytes)\n", sockets,
              static_cast<uintmax_t>(std::filesystem::file_size(root + "/net/tcp")));
  FloodMonitorDeps deps;
  deps.temp_sets = &sets;
  deps.host = &host;
  deps.clock = &clock;
  deps.config = [&] { return config; };
  // Points the monitor at the generated tree, so it reads root + "/net/tcp".
  deps.proc_root = root;
  FloodMonitor monitor(std::move(deps));
  double best_read = 1e9, best_pass = 1e9;
  // Five rounds; only the fastest time of each kind feeds the ratio printed after the loop.
  for (int round = 0; round < 5; ++round) {
    {
      Span s;
      size_t bytes = 0;
      // The callback returns true to keep reading and sums line lengths, so every line is actually
      // visited.
      auto r = ScanFileLines(root + "/net/tcp", 64 * 1024, [&](std::string_view line) {
        bytes += line.size();
        return true;
      });
      if (!r.ok()) return 1;
      best_read = std::min(best_read, s.Print("read the table once", sockets, "lines"));
    }
    {
      Span s;
      size_t keys = monitor.CountEstablished(ctx).size();
      best_pass = std::min(best_pass, s.Print("flood count pass", sockets, "lines"));
      // Expects one key per source; for example, 100000 sockets give 500 keys and 100001 give 501.
      if (keys != (sockets + 199) / 200) std::printf("unexpected key count %zu\n", keys);
    }
  }
  std::printf("best pass / best read: %.2f\n", best_pass / best_read);
  std::filesystem::remove_all(root);
  return 0;
}
