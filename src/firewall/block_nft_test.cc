// Temporary blocks and the flood monitor against the real `nft`, inside a private network
// namespace per test process. A second namespace joined by a veth pair plays the remote client
// (198.51.100.2) that floods this side (203.0.113.1) with real TCP connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fake_clock.h"
#include "firewall/block_manager.h"
#include "firewall/firewall.h"
#include "firewall/flood_monitor.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"
#include "os/unique_fd.h"

namespace sv::firewall {
namespace {

using std::chrono::seconds;

// Runs a tool with a fixed PATH, a 60 s limit and a 64 MiB stdout cap. It returns the runner's
// result without judging the exit status.
Result<ProcessResult> Run(std::vector<std::string> argv) {
  ProcessSpec request;
  request.argv = std::move(argv);
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"};
  request.timeout = seconds(60);
  request.stdout_cap = 64 << 20;
  return SystemProcessRunner().Run(request, Context());
}

void MustRun(std::vector<std::string> argv) {
  std::string line;
  // The command line is joined before argv is moved away, so failure messages can still show it.
  for (const std::string& a : argv) line += a + " ";
  Result<ProcessResult> r = Run(std::move(argv));
  ASSERT_TRUE(r.ok()) << line;
  ASSERT_TRUE(r.value().Succeeded()) << line << r.value().stderr_data;
}

// Element to its timeout (seconds) in a set of the agent's table.
std::map<std::string, int64_t> SetElements(const std::string& set) {
  // Parses nft's JSON listing. An element given as a bare string has no timeout of its own and
  // maps to 0. An object element carries "val" and an optional "timeout".
  std::map<std::string, int64_t> out;
  Result<ProcessResult> r =
      Run({"/usr/sbin/nft", "-j", "list", "set", "inet", "sorvel_agent", set});
  if (!r.ok() || !r.value().Succeeded()) {
    ADD_FAILURE() << "nft list set " << set << " failed";
    return out;
  }
  nlohmann::json doc = nlohmann::json::parse(r.value().stdout_data);
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const auto& e : item["set"]["elem"]) {
      if (e.is_string()) {
        out[e.get<std::string>()] = 0;
      } else if (e.contains("elem")) {
        const auto& inner = e["elem"];
        // A value that is not a string is kept as its JSON text.
        std::string val =
            inner["val"].is_string() ? inner["val"].get<std::string>() : inner["val"].dump();
        out[val] = inner.value("timeout", int64_t{0});
      }
    }
  }
  return out;
}

// Polls every 10 ms until the file exists, or gives up once the limit has passed.
bool WaitForFile(const std::string& path, seconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a real peer process
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  // Only the first line is read; the peer writes one value per file.
  std::getline(in, s);
  return s;
}

// Writing the file is the signal: the peer script waits only for the file to exist.
void Touch(const std::string& path) { std::ofstream(path) << "1\n"; }

// A listening TCP socket on every address of the namespace, on a port the kernel picks.
std::pair<UniqueFd, int> Listen() {
  // A zeroed sockaddr binds the any address with port 0, so the kernel chooses the port.
  // getsockname then reads it back. The backlog of 1024 leaves room for the 251 connections the
  // peer holds.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd.get(), 1024);
  socklen_t len = sizeof(addr);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::move(fd), ntohs(addr.sin_port)};
}

// Connects from this namespace's own loopback, which the block rules must not catch.
bool ConnectLoopback(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// The peer: in its own network namespace, waits for its end of the veth pair, opens N
// connections and holds them, then on request tries one more and says whether it got through.
constexpr const char* kPeerScript = R"(
import os, socket, subprocess, sys, time
d, server, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def put(name, text):
    with open(d + '/' + name + '.tmp', 'w') as f: f.write(text)
    os.rename(d + '/' + name + '.tmp', d + '/' + name)
def wait(name):
    end = time.time() + 60
    while not os.path.exists(d + '/' + name):
        if time.time() > end: sys.exit(3)
        time.sleep(0.01)
put('pid', str(os.getpid()))
wait('veth')
for cmd in (['link', 'set', 'lo', 'up'], ['addr', 'add', '198.51.100.2/24', 'dev', 'veth1'],
            ['link', 'set', 'veth1', 'up'], ['route', 'add', '203.0.113.0/24', 'dev', 'veth1']):
    subprocess.run(['/usr/sbin/ip'] + cmd, check=True)
held = [socket.create_connection((server, port), timeout=10) for _ in range(n)]
put('connected', str(len(held)))
wait('probe')
try:
    socket.create_connection((server, port), timeout=2).close(); result = 'open'
except OSError:
    result = 'blocked'
put('probed', result)
wait('done')
)";

class BlockNftTest : public ::testing::Test {
 protected:
  // Enters the namespace once for the whole suite. An empty reason means success; otherwise every
  // test is skipped with that reason.
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // Each test starts from an empty ruleset in the private namespace.
    MustRun({"/usr/sbin/nft", "flush", "ruleset"});
    // The loopback device starts down in a new namespace; later connects and address reads need it
    // up.
    MustRun({"/usr/sbin/ip", "link", "set", "lo", "up"});
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_);
    // The registry places blocks through the real Firewall and reads host addresses from host_.
    sets_ = std::make_unique<TempSets>(*firewall_, [this] { return *host_.Get(); });
  }

  void MakeTempSet(const std::string& set, bool ipv6, int64_t ttl) {
    // Creates the set in the kernel and adds its drop rules, then registers the same TTL so the
    // registry and the kernel agree.
    ASSERT_TRUE(firewall_->nft().CreateSet(ctx_, set, ttl, ipv6, false).ok());
    ASSERT_TRUE(firewall_->nft().EnsureRulesForAction(ctx_, set, ipv6, "block").ok());
    sets_->Register(set, ttl, ipv6, "block", false);
  }

  static inline std::string netns_reason_;
  FakeClock clock_;
  Context ctx_;
  HostAddressCache host_{clock_};
  std::unique_ptr<Firewall> firewall_;
  std::unique_ptr<TempSets> sets_;
};

TEST_F(BlockNftTest, VisitorsLandInTheirFamilysSetWithTheSetTimeout) {
  MakeTempSet("sv.10.rasp.1.0", false, 600);
  MakeTempSet("sv.10.rasp6.1.0", true, 1200);
  FirewallConfig config;
  config.enabled = true;
  config.temp_blocking.enabled = true;
  TempBlockingTier tier;
  tier.ipv4 = {"rasp"};
  tier.ipv6 = {"rasp6"};
  tier.thresholds = {{"rasp_hits", 1}};
  config.temp_blocking.tiers = {tier};
  BlockManager manager(
      *sets_, host_, [&] { return config; }, clock_);

  // The mapped address goes to the IPv4 set and the IPv6 address to the IPv6 set. Loopback and
  // private addresses are excluded, so 2 are blocked.
  EXPECT_EQ(manager.Handle(ctx_, {"::ffff:203.0.113.7", "2001:db8::7", "127.0.0.1", "10.0.0.1"},
                           {{"rasp_hits", 1}}),
            2);
  // Each element took its set's own timeout, which nft lists as the set's and not per element.
  EXPECT_EQ(SetElements("sv.10.rasp.1.0"), (std::map<std::string, int64_t>{{"203.0.113.7", 0}}));
  EXPECT_EQ(SetElements("sv.10.rasp6.1.0"), (std::map<std::string, int64_t>{{"2001:db8::7", 0}}));
  // The timeouts live on the sets themselves: 600 and 1200 as created.
  EXPECT_EQ(firewall_->nft().SetTTL(ctx_, "sv.10.rasp.1.0", false).value(), 600);
  EXPECT_EQ(firewall_->nft().SetTTL(ctx_, "sv.10.rasp6.1.0", true).value(), 1200);
}

TEST_F(BlockNftTest, APeerFloodingAPortIsBlockedFiveMinutesThenFifteen) {
  // The set's own timeout is 3600 s; the flood monitor's elements below carry shorter timeouts of
  // their own.
  MakeTempSet("sv.10.flood.1.0", false, 3600);
  auto [listener, port] = Listen();
  ASSERT_TRUE(listener.valid());

  testing::ToolDir scratch;
  const std::string& d = scratch.path();
  // Starts as an empty result so the thread has something to overwrite.
  Result<ProcessResult> peer_result = ProcessResult{};
  std::thread peer([&] {
    ProcessSpec request;
    // unshare -n runs the peer in a fresh network namespace. It is passed the scratch directory,
    // the server address, the port and 251 connections to hold.
    request.argv = {
        "/usr/bin/unshare",   "-n", "/usr/bin/python3", "-c", kPeerScript, d, "203.0.113.1",
        std::to_string(port), "251"};
    request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"};
    request.timeout = seconds(120);
    peer_result = SystemProcessRunner().Run(request, Context());
  });
  // On every way out of the test, including a failed ASSERT, this tells the peer it is done and
  // joins the thread. Without the join, a joinable std::thread destroyed here would terminate the
  // process.
  struct Joiner {
    std::thread& t;
    std::string done;
    ~Joiner() {
      Touch(done);
      t.join();
    }
  } joiner{peer, d + "/done"};

  // The peer's pid names its namespace, which is needed to move one veth end into it.
  ASSERT_TRUE(WaitForFile(d + "/pid", seconds(30)));
  const std::string pid = ReadFile(d + "/pid");
  // Creates the pair and moves veth1 straight into the peer's namespace by pid.
  MustRun({"/usr/sbin/ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
           pid});
  MustRun({"/usr/sbin/ip", "addr", "add", "203.0.113.1/24", "dev", "veth0"});
  MustRun({"/usr/sbin/ip", "link", "set", "veth0", "up"});
  MustRun({"/usr/sbin/ip", "route", "add", "198.51.100.0/24", "dev", "veth0"});
  // Tells the peer its end exists, so it can configure the link and connect.
  Touch(d + "/veth");
  ASSERT_TRUE(WaitForFile(d + "/connected", seconds(60)));
  // All 251 connections are held before scanning, and 251 is past the tier's threshold of 100
  // concurrent.
  ASSERT_EQ(ReadFile(d + "/connected"), "251");

  FirewallConfig config;
  config.enabled = true;
  config.flood_protection.enabled = true;
  config.flood_protection.mode = "block";
  TempBlockingTier tier;
  tier.ipv4 = {"flood"};
  tier.thresholds = {{"flood_concurrent", 100}};
  config.flood_protection.tiers = {tier};
  config = Normalized(config);
  std::vector<MetricsEntry> published;
  FloodMonitorDeps deps;
  deps.temp_sets = sets_.get();
  deps.host = &host_;
  deps.clock = &clock_;
  deps.config = [&] { return config; };
  deps.proc_root = "/proc/thread-self";  // this thread's namespace
  deps.publish = [&](std::vector<MetricsEntry> r) {
    published.insert(published.end(), r.begin(), r.end());
  };
  FloodMonitor monitor(std::move(deps));

  // One scan places the peer with a 300 s element timeout rather than the set's 3600 s, and
  // publishes one entry counting its 251 connections.
  monitor.Scan(ctx_, config.flood_protection);
  EXPECT_EQ(SetElements("sv.10.flood.1.0"),
            (std::map<std::string, int64_t>{{"198.51.100.2", 300}}));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].packets, 251);

  // The peer's new connection attempt must now fail within its 2 s timeout.
  Touch(d + "/probe");
  ASSERT_TRUE(WaitForFile(d + "/probed", seconds(30)));
  EXPECT_EQ(ReadFile(d + "/probed"), "blocked");
  EXPECT_TRUE(ConnectLoopback(port));  // the host's own traffic still flows

  // The kernel lets the element go after its timeout; the next offence lasts 15 minutes.
  MustRun({"/usr/sbin/nft", "delete", "element", "inet", "sorvel_agent", "sv.10.flood.1.0",
           "{ 198.51.100.2 }"});
  clock_.Advance(seconds(301));
  monitor.Scan(ctx_, config.flood_protection);
  EXPECT_EQ(SetElements("sv.10.flood.1.0"),
            (std::map<std::string, int64_t>{{"198.51.100.2", 900}}));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].timeout_sec, 900);
}

}  // namespace
}  // namespace sv::firewall
