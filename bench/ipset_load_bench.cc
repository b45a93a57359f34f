// Bulk-load cost of the ipset backend: an `add` directive of N addresses goes through
// FirewallController::ReceiveFirewallConfig with the ipset backend selected (backend selection,
// live snapshot, the list from memory in 64 KiB pieces, SHA-256, parse, set creation, one
// `ipset restore`, the iptables rules), side by side with one plain `ipset restore` of the same
// list into a set created beforehand, in the same run, inside a network namespace the bench
// creates for itself (root needed; the host's sets and tables are never touched).
//   ipset_load_bench [N ...]            (default: 100000 1000000)
// CPU is user + system; "tools" is every child the phase ran (ipset, iptables), collected by
// the kernel when they were waited for.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cloud/sigv4.h"
#include "firewall/firewall.h"
#include "firewall/firewall_controller.h"
#include "firewall/firewall_error.h"
#include "firewall/managed_sets.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace {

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

void Report(const char* what, size_t n, const Usage& a, const Usage& b, long runs) {
  std::printf(
      "%-6s N=%-8zu wall %7.3f s  cpu agent %6.3f s  cpu tools %6.3f s  (cpu total %6.3f s)  "
      "tool runs %ld\n",
      what, n, b.wall - a.wall, b.self_cpu - a.self_cpu, b.child_cpu - a.child_cpu,
      (b.self_cpu - a.self_cpu) + (b.child_cpu - a.child_cpu), runs);
  std::fflush(stdout);
}

bool Run(std::vector<std::string> argv, std::optional<std::string> stdin_data = std::nullopt) {
  sv::ProcessSpec request;
  request.argv = std::move(argv);
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  request.stdin_data = std::move(stdin_data);
  sv::Result<sv::ProcessResult> r = sv::SystemProcessRunner().Run(request, sv::Context());
  if (!r.ok() || !r.value().Succeeded()) {
    std::fprintf(stderr, "%s failed: %s\n", request.argv[0].c_str(),
                 r.ok() ? r.value().stderr_data.c_str() : "start");
    return false;
  }
  return true;
}

void Clean() {
  for (const char* tool : {"/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
    Run({tool, "-t", "filter", "-F"});
    Run({tool, "-t", "filter", "-X"});
  }
  Run({"/usr/sbin/ipset", "destroy"});
}

class MemoryList final : public sv::firewall::AddressListSource {
 public:
  std::string body;
  sv::Status Fetch(const sv::Context&, const std::string&,
                   const std::function<sv::Status(std::string_view)>& on_chunk) override {
    std::string_view rest = body;
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 64 << 10);
      RETURN_IF_ERROR(on_chunk(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    return sv::Status::Ok();
  }
};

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

  for (size_t n : sizes) {
    std::vector<std::string> list = Addresses(n);

    // One plain ipset restore of the whole list.
    Clean();
    if (!Run({"/usr/sbin/ipset", "create", "plain", "hash:net", "family", "inet", "timeout", "0",
              "maxelem", "16777216"})) {
      return 1;
    }
    std::string script;
    for (const std::string& ip : list) script += "add plain " + ip + " timeout 0\n";
    Usage a = Usage::Now();
    if (!Run({"/usr/sbin/ipset", "restore", "--exist"}, std::move(script))) return 1;
    Usage b = Usage::Now();
    Report("plain", n, a, b, 1);

    // The agent: one directive through the controller.
    Clean();
    MemoryList lists;
    for (const std::string& ip : list) lists.body += ip + "\n";
    nlohmann::json payload = {{"enabled", true},
                              {"directives",
                               {{{"directive", "add"},
                                 {"key", "bench"},
                                 {"family", "ipv4"},
                                 {"action", "block"},
                                 {"version", "1.0"},
                                 {"priority", 10},
                                 {"source_url", "http://lists/bench"},
                                 {"source_sha256", sv::Sha256Hex(lists.body)}}}}};
    sv::firewall::FirewallOptions options;
    options.nft_binary = "/nonexistent/nft";  // the selection falls to ipset
    sv::firewall::Firewall firewall(sv::SystemProcessRunner(), sv::SystemClock(), options);
    sv::firewall::ManagedSets managed(firewall);
    sv::firewall::FirewallController controller(firewall, managed, lists, nullptr);
    sv::Context ctx;
    a = Usage::Now();
    sv::Status st = controller.ReceiveFirewallConfig(ctx, &payload);
    b = Usage::Now();
    if (!st.ok()) {
      std::fprintf(stderr, "directive failed: %s\n",
                   sv::firewall::ErrorMessage(st.error()).c_str());
      return 1;
    }
    if (firewall.PreferredBackend() != "ipset") {
      std::fprintf(stderr, "backend %s, not ipset\n", firewall.PreferredBackend().c_str());
      return 1;
    }
    long runs = 0;
    for (const auto& [name, m] : firewall.CommandMetricsSnapshot()) runs += m.count;
    Report("agent", n, a, b, runs);
  }
  Clean();
  return 0;
}
