// Bulk-load cost on the firewalld backend: N addresses loaded through one `add` directive (the
// settings group as the cloud sends it: list download from memory, hash check, set, load, rules
// through firewalld's direct interface), side by side with one plain `ipset restore` of the same
// list, in the same run. firewalld (iptables backend) runs inside mount and network namespaces
// the bench creates for itself, on a private bus; the host's firewall is never touched. Reports
// wall time and CPU time, the agent's own and its children's (ipset, iptables, firewall-cmd and
// firewalld's own iptables runs are not children of this process: firewalld is, so its CPU is
// counted once it exits; the figures therefore also give firewalld's CPU after it stops).
//   firewalld_load_bench [N ...]            (default: 100000)
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cloud/sigv4.h"
#include "firewall/firewall.h"
#include "firewall/firewall_controller.h"
#include "firewall/firewall_error.h"
#include "firewall/firewalld_test_support.h"
#include "firewall/managed_sets.h"

namespace {

using sv::firewall::testing::FirewalldForTest;
using sv::firewall::testing::ToolText;

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

struct Usage {
  double wall = 0, self_cpu = 0, child_cpu = 0;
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
    return u;
  }
};

void Report(const char* what, size_t n, const Usage& a, const Usage& b, const std::string& runs) {
  std::printf("%-9s N=%-8zu wall %7.2f s  cpu agent %6.2f s  cpu children %6.2f s  %s\n", what, n,
              b.wall - a.wall, b.self_cpu - a.self_cpu, b.child_cpu - a.child_cpu, runs.c_str());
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

class MemoryList final : public sv::firewall::AddressListSource {
 public:
  std::string body;
  sv::Status Fetch(const sv::Context&, const std::string&,
                   const std::function<sv::Status(std::string_view)>& on_chunk) override {
    std::string_view all = body;
    for (size_t at = 0; at < all.size(); at += 65536) {
      if (sv::Status st = on_chunk(all.substr(at, 65536)); !st.ok()) return st;
    }
    return sv::Status::Ok();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string& why = FirewalldForTest::EnterNamespaces();
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000};

  FirewalldForTest fw;
  for (size_t n : sizes) {
    std::vector<std::string> list = Addresses(n);
    std::string script;
    for (const std::string& ip : list) script += "add plain " + ip + " timeout 0\n";

    // One plain ipset restore of the whole list.
    if (std::string e = fw.Start(); !e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      return 1;
    }
    ToolText({"/usr/sbin/ipset", "create", "plain", "hash:net", "family", "inet", "timeout", "0",
              "maxelem", "16777216", "counters"});
    sv::ProcessSpec restore;
    restore.argv = {"/usr/sbin/ipset", "restore", "--exist"};
    restore.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
    restore.stdin_data = script;
    Usage a = Usage::Now();
    sv::Result<sv::ProcessResult> r = sv::SystemProcessRunner().Run(restore, sv::Context());
    Usage b = Usage::Now();
    if (!r.ok() || !r.value().Succeeded()) {
      std::fprintf(stderr, "ipset restore failed\n");
      return 1;
    }
    Report("restore", n, a, b, "ipset runs 1");
    ToolText({"/usr/sbin/ipset", "destroy", "plain"});

    // The same list through one directive, firewalld the active backend (nft made unusable).
    std::string body;
    for (const std::string& ip : list) body += ip + "\n";
    sv::RealClock clock;
    sv::firewall::FirewallOptions options;
    options.nft_binary = "/nonexistent/nft";
    sv::firewall::Firewall firewall(sv::SystemProcessRunner(), clock, options);
    firewall.SetCommandTimeout(std::chrono::seconds(300));
    if (firewall.PreferredBackend() != "firewalld") {
      std::fprintf(stderr, "firewalld backend not selected: %s\n",
                   firewall.PreferredBackend().c_str());
      return 1;
    }
    sv::firewall::ManagedSets managed(firewall);
    MemoryList lists;
    lists.body = body;
    sv::firewall::FirewallController controller(firewall, managed, lists);
    nlohmann::json payload = {{"enabled", true},
                              {"directives",
                               {{{"directive", "add"},
                                 {"key", "bench"},
                                 {"family", "ipv4"},
                                 {"action", "block"},
                                 {"version", "1.0"},
                                 {"priority", 10},
                                 {"source_url", "http://lists/bench"},
                                 {"source_sha256", sv::Sha256Hex(body)}}}}};
    std::map<std::string, sv::firewall::CommandMetrics> before = firewall.CommandMetricsSnapshot();
    a = Usage::Now();
    sv::Status st = controller.ReceiveFirewallConfig(sv::Context(), &payload);
    b = Usage::Now();
    if (!st.ok()) {
      std::fprintf(stderr, "directive failed: %s\n",
                   sv::firewall::ErrorMessage(st.error()).c_str());
      return 1;
    }
    std::string runs;
    for (const auto& [name, m] : firewall.CommandMetricsSnapshot()) {
      runs += name + " runs " + std::to_string(m.count - before[name].count) + "  ";
    }
    Report("directive", n, a, b, runs);
    std::string entries = ToolText({"/usr/sbin/ipset", "list", "-terse", "sv.10.bench.1.0"});
    std::printf("set header: %s\n", entries.c_str());
  }
  fw.Stop();
  return 0;
}
