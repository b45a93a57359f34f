// Bulk-load cost of the nftables backend: loads N addresses into a fresh interval set through
// NftBackend::AddIPsToSet, side by side with one plain `nft -f -` of the same list as a single
// statement, inside a network namespace the bench creates for itself (the host's tables are
// never touched). Reports wall time and CPU time, the agent's own and its children's (nft), and
// the number of nft processes the load ran.
//   firewall_load_bench [N ...]            (default: 100000 1000000)
//   SV_BENCH_TTL=<seconds> adds a timeout to every element.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "firewall/firewall.h"
#include "firewall/firewall_error.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace {

using sv::firewall::Firewall;

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

struct Usage {
  double wall = 0, self_cpu = 0, child_cpu = 0;
  long child_max_rss_kb = 0;
  static Usage Now() {
    Usage u;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    u.wall = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    u.self_cpu = Seconds(self.ru_utime) + Seconds(self.ru_stime);
    u.child_cpu = Seconds(children.ru_utime) + Seconds(children.ru_stime);
    u.child_max_rss_kb = children.ru_maxrss;
    return u;
  }
};

void Report(const char* what, size_t n, const Usage& a, const Usage& b, long runs) {
  std::printf(
      "%-8s N=%-8zu wall %7.2f s  cpu agent %6.2f s  cpu nft %6.2f s  nft runs %ld  "
      "nft max rss so far %ld MB\n",
      what, n, b.wall - a.wall, b.self_cpu - a.self_cpu, b.child_cpu - a.child_cpu, runs,
      b.child_max_rss_kb / 1024);
}

bool Nft(const std::string& script) {
  sv::ProcessSpec request;
  request.argv = {"/usr/sbin/nft", "-f", "-"};
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  request.stdin_data = script;
  sv::Result<sv::ProcessResult> r = sv::SystemProcessRunner().Run(request, sv::Context());
  if (!r.ok() || !r.value().Succeeded()) {
    std::fprintf(stderr, "nft failed: %s\n", r.ok() ? r.value().stderr_data.c_str() : "start");
    return false;
  }
  return true;
}

std::vector<std::string> Addresses(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::to_string(10 + (i >> 24) % 200) + "." + std::to_string((i >> 16) & 255) +
                  "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string& netns = sv::firewall::testing::EnterPrivateNetworkNamespace();
  if (!netns.empty()) {
    std::fprintf(stderr, "%s\n", netns.c_str());
    return 1;
  }
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};
  const char* ttl_env = std::getenv("SV_BENCH_TTL");
  const int64_t ttl = ttl_env != nullptr ? std::atoll(ttl_env) : 0;
  const std::string timeout = ttl > 0 ? " timeout " + std::to_string(ttl) + "s" : "";
  std::printf("ttl %lld s\n", static_cast<long long>(ttl));

  for (size_t n : sizes) {
    std::vector<std::string> list = Addresses(n);

    // One plain nft -f of the whole list as a single statement.
    std::string plain = "add element inet sorvel_agent plain {";
    for (size_t i = 0; i < list.size(); ++i) {
      plain += i == 0 ? " " : ", ";
      plain += list[i];
      plain += timeout;
    }
    plain += " }\n";
    if (!Nft("flush ruleset\nadd table inet sorvel_agent\nadd set inet sorvel_agent plain { type "
             "ipv4_addr ; flags interval,timeout ; }\n")) {
      return 1;
    }
    Usage a = Usage::Now();
    if (!Nft(plain)) return 1;
    Usage b = Usage::Now();
    Report("plain", n, a, b, 1);
    plain.clear();
    plain.shrink_to_fit();

    // The agent's load.
    if (!Nft("flush ruleset\n")) return 1;
    Firewall firewall(sv::SystemProcessRunner(), sv::SystemClock());
    firewall.SetCommandTimeout(std::chrono::seconds(300));
    sv::Context ctx;
    if (!firewall.nft().CreateSet(ctx, "sv.10.bench.1.0", ttl, false, false).ok()) return 1;
    long before = firewall.CommandMetricsSnapshot()["nft"].count;
    a = Usage::Now();
    sv::Status st = firewall.nft().AddIPsToSet(ctx, "sv.10.bench.1.0", list, ttl, false, false);
    b = Usage::Now();
    if (!st.ok()) {
      std::fprintf(stderr, "load failed: %s\n", sv::firewall::ErrorMessage(st.error()).c_str());
      return 1;
    }
    Report("agent", n, a, b, firewall.CommandMetricsSnapshot()["nft"].count - before);
  }
  Nft("flush ruleset\n");
  return 0;
}
