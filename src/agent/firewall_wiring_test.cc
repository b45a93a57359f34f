// The firewall as the agent wires it: the settings command's `firewall` group applied through the
// controller onto the real `nft`, the reply on failure, the heartbeat's snapshot, the wipe, and a
// peer on a veth pair whose traffic the applied list drops. Everything runs inside network
// namespaces this test process creates (the host's tables are never seen).
#include "agent/firewall_wiring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/fake_clock.h"
#include "base/log.h"
#include "cloud/publisher.h"
#include "cloud/s3_client.h"
#include "cloud/sigv4.h"
#include "commands/task_settings.h"
#include "core/settings_store.h"
#include "firewall/firewall_error.h"
#include "firewall/test_tools.h"

namespace sv {
namespace {

// Serves address lists from memory by URL, so the tests download nothing; an unknown URL fails
// like a 404 response.
class MemoryListSource final : public firewall::AddressListSource {
 public:
  explicit MemoryListSource(std::map<std::string, std::string> bodies)
      : bodies_(std::move(bodies)) {}
  Status Fetch(const Context&, const std::string& url,
               const std::function<Status(std::string_view)>& on_chunk) override {
    auto it = bodies_.find(url);
    if (it == bodies_.end()) return MakeAgentError("download", "unexpected status code 404");
    // The whole body goes out as a single chunk, and the chunk callback's status becomes the fetch
    // result.
    return on_chunk(it->second);
  }

 private:
  std::map<std::string, std::string> bodies_;
};

// A fixed PATH and the C locale keep the tool output stable; if the tool cannot be run, a
// default-constructed result is returned instead of an error.
ProcessResult RunTool(const std::vector<std::string>& argv, const std::string& stdin_data = "") {
  ProcessSpec request;
  request.argv = argv;
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  // Standard input is set only when there is data to send.
  if (!stdin_data.empty()) request.stdin_data = stdin_data;
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  return r.ok() ? r.value() : ProcessResult{};
}

std::string Ruleset() { return RunTool({"/usr/sbin/nft", "list", "ruleset"}).stdout_data; }

// Builds an add directive for the "bad-bots" list at priority 10; the assertions expect its set to
// be named sv.10.bad-bots.<version>.
nlohmann::json AddDirective(const std::string& version, const std::string& url,
                            const std::string& sha) {
  return {{"directive", "add"}, {"key", "bad-bots"}, {"family", "ipv4"},  {"version", version},
          {"priority", 10},     {"action", "block"}, {"source_url", url}, {"source_sha256", sha}};
}

// Keeps the warnings logged while it is installed.
class WarningCapture final : public LogSink {
 public:
  // Only warnings reach Write, so info lines such as the backend selection are never captured.
  bool Enabled(LogLevel level) const override { return level == LogLevel::kWarning; }
  void Write(const LogEntry& entry) override {
    std::lock_guard lock(mu_);
    std::string line = entry.msg;
    // Lines look like "msg key=value ...", the shape the failure test compares against.
    for (const LogField& f : entry.fields) line += " " + f.key + "=" + f.value;
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A comment line, a single address, a /24 and a blank line, so the list parser must skip both the
// comment and the blank line.
const std::string kList = "# bad bots\n203.0.113.2\n198.51.100.0/24\n\n";

class FirewallWiringTest : public ::testing::Test {
 protected:
  // The namespace is entered once for the whole suite; a non-empty reason means it could not be
  // entered, and every test then skips.
  static void SetUpTestSuite() {
    netns_reason_ = firewall::testing::EnterPrivateNetworkNamespace();
  }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // Flushing gives each test an empty ruleset inside the private namespace.
    RunTool({"/usr/sbin/nft", "flush", "ruleset"});
  }

  std::unique_ptr<FirewallWiring> Make() {
    FirewallWiring::Options options;
    options.lists = std::make_unique<MemoryListSource>(
        std::map<std::string, std::string>{{"http://lists/bad", kList}});
    // A default Context as the lifetime never ends, so no apply is cut short.
    auto w = std::make_unique<FirewallWiring>(SystemProcessRunner(), clock_, Context(),
                                              std::move(options));
    return w;
  }

  static inline std::string netns_reason_;
  FakeClock clock_;
};

TEST_F(FirewallWiringTest, TheSettingsGroupDrivesTheFirewallAndTheHeartbeatReportsIt) {
  auto wiring = Make();
  wiring->Start("");
  SettingsStore store;
  commands::TaskSettingsDeps deps;
  deps.store = &store;
  // Routes the firewall group through ApplyGroup, as the settings command does in the agent.
  deps.group_hooks["firewall"] = [&](const nlohmann::json& g) { return wiring->ApplyGroup(g); };

  nlohmann::json group = {
      {"enabled", true},
      {"state_hash", "h1"},
      {"temporary_blocking", {{"block_cache_capacity", 500}}},
      {"directives",
       nlohmann::json::array({AddDirective("1.0", "http://lists/bad", Sha256Hex(kList))})}};
  commands::SettingsOutcome ok = commands::TaskSettings::Apply(deps, {{"firewall", group}});
  EXPECT_TRUE(ok.complete) << ok.cause;
  // The temporary-block caches follow the configuration.
  EXPECT_EQ(wiring->blocks().block_cache().GetCapacity(), 500);
  std::string rules = Ruleset();
  // The drop rule names the set built from the priority, key and version.
  EXPECT_NE(rules.find("ip saddr @sv.10.bad-bots.1.0 drop"), std::string::npos) << rules;
  EXPECT_NE(rules.find("198.51.100.0/24"), std::string::npos) << rules;
  const std::string in_force =
      "\"lists\":[{\"priority\":10,\"key\":\"bad-bots\",\"action\":\"block\",\"family\":"
      "\"ipv4\",\"metrics\":false,\"version\":\"1.0\"}]";
  // After a successful apply, the heartbeat carries the list in force and the payload's state
  // hash.
  EXPECT_EQ(wiring->HeartbeatJson(), "{\"enabled\":true,\"capable\":true,\"timed_out\":false," +
                                         in_force + ",\"state_hash\":\"h1\"}");

  // A new version whose list does not match its hash: the reply says why, the old list keeps
  // protecting, and the failed payload's hash is never reported.
  group["state_hash"] = "h2";
  // The failed payload also asks for capacity 600; the assertion below expects the caches to
  // follow the controller's configuration rather than this payload.
  group["temporary_blocking"]["block_cache_capacity"] = 600;
  group["directives"] =
      nlohmann::json::array({AddDirective("1.1", "http://lists/bad", std::string(64, '0'))});
  auto warnings = std::make_shared<WarningCapture>();
  // The capture sink is installed only around the failed apply, and the previous sink is restored
  // before any assertion.
  std::shared_ptr<LogSink> previous = CurrentLogSink();
  InstallLogSink(warnings);
  commands::SettingsOutcome failed = commands::TaskSettings::Apply(deps, {{"firewall", group}});
  InstallLogSink(previous);
  std::vector<std::string> logged = warnings->Lines();
  ASSERT_FALSE(logged.empty());
  // The last warning is the wiring's own log line, carrying the same cause the reply gives.
  EXPECT_EQ(logged.back(), "Firewall config failure error=" + failed.cause);
  EXPECT_FALSE(failed.complete);
  EXPECT_EQ(failed.error, "firewall_config_failed");
  // rfind with position 0 returning 0 is a prefix check on the cause.
  EXPECT_EQ(failed.cause.rfind("failed to apply directives: add bad-bots: source: sha256 "
                               "mismatch: expected 0000",
                               0),
            0u)
      << failed.cause;
  EXPECT_EQ(wiring->blocks().block_cache().GetCapacity(),
            wiring->controller().CurrentConfig().temp_blocking.block_cache_capacity);
  // After the failure, the heartbeat still lists version 1.0 but carries no state hash at all.
  EXPECT_EQ(wiring->HeartbeatJson(),
            "{\"enabled\":true,\"capable\":true,\"timed_out\":false," + in_force + "}");
  EXPECT_NE(Ruleset().find("ip saddr @sv.10.bad-bots.1.0 drop"), std::string::npos);

  // Disabling wipes everything the agent made, and nothing else.
  RunTool({"/usr/sbin/nft", "add", "table", "ip", "theirs"});
  EXPECT_TRUE(commands::TaskSettings::Apply(deps, {{"firewall", {{"enabled", false}}}}).complete);
  rules = Ruleset();
  EXPECT_EQ(rules.find("sorvel_agent"), std::string::npos) << rules;
  EXPECT_NE(rules.find("table ip theirs"), std::string::npos);
  // A disabled firewall reports null lists.
  EXPECT_EQ(wiring->HeartbeatJson(),
            "{\"enabled\":false,\"capable\":true,\"timed_out\":false,\"lists\":null}");
}

// Stores every object it is given.
class CapturingS3 : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& input, const Context&) override {
    std::lock_guard l(mu);
    puts.push_back(input);
    return Status::Ok();
  }
  // Presigning just returns a fixed URL built from the key; only PutObject is recorded.
  Result<PresignedRequest> PresignPutObject(const std::string& key, std::chrono::seconds) override {
    return PresignedRequest{"http://x/" + key, "PUT", {}};
  }
  std::mutex mu;
  std::vector<PutObjectInput> puts;
};

TEST_F(FirewallWiringTest, ATickRepairsTheChainPublishesMetricsAndTheDebugReportShowsThem) {
  auto wiring = Make();
  wiring->Start("");
  nlohmann::json directive = AddDirective("1.0", "http://lists/bad", Sha256Hex(kList));
  // Metrics on the directive make the firewall keep per-element counters for it.
  directive["metrics"] = true;
  ASSERT_TRUE(wiring
                  ->ApplyGroup({{"enabled", true},
                                {"truncate_limit", 1},
                                {"directives", nlohmann::json::array({directive})}})
                  .ok());
  // The kernel counted traffic from one listed address; someone flushed the agent's chain.
  RunTool({"/usr/sbin/nft", "delete", "element", "inet", "sorvel_agent", "sv.10.bad-bots.1.0",
           "{ 203.0.113.2 }"});
  RunTool({"/usr/sbin/nft", "add", "element", "inet", "sorvel_agent", "sv.10.bad-bots.1.0",
           "{ 203.0.113.2 counter packets 7 bytes 420 }"});
  // Flushing the input chain removes the drop rule, which the tick must restore.
  RunTool({"/usr/sbin/nft", "flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});

  auto s3 = std::make_shared<CapturingS3>();
  Publisher publisher(clock_);
  // The key owner fixes the object key prefix checked below, firewall/ent-1/agent-9/.
  publisher.Install({s3, false, "tok", "sess", KeyOwner{"ent-1", "agent-9"}});
  // The loopback rule is checked at most every 30 s.
  clock_.Advance(std::chrono::seconds(30));
  wiring->Tick(Context(), &publisher);

  std::string rules = Ruleset();
  EXPECT_NE(rules.find("iifname \"lo\" return"), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip saddr @sv.10.bad-bots.1.0 drop"), std::string::npos) << rules;
  ASSERT_EQ(s3->puts.size(), 1u);
  EXPECT_EQ(s3->puts[0].key.rfind("firewall/ent-1/agent-9/", 0), 0u) << s3->puts[0].key;
  nlohmann::json body = nlohmann::json::parse(s3->puts[0].body);
  // The batch holds a single item: the counted address with its packet count and list key.
  ASSERT_EQ(body["items"].size(), 1u);
  EXPECT_EQ(body["items"][0]["entry"], "203.0.113.2");
  EXPECT_EQ(body["items"][0]["packets"], 7);
  EXPECT_EQ(body["items"][0]["key"], "bad-bots");

  // The flood report passed here appears as the debug report's flood_report member, with num_scans
  // 1.
  nlohmann::json debug = nlohmann::json::parse(wiring->DebugJson(firewall::FloodReport{1}));
  EXPECT_EQ(debug["internal"]["metrics"]["previous_entry_count"], 1);
  EXPECT_EQ(debug["full"]["backends"][0]["sets"][0]["name"], "sv.10.bad-bots.1.0");
  // Two elements: the address and the /24 from kList.
  EXPECT_EQ(debug["full"]["backends"][0]["sets"][0]["elements"].size(), 2u);
  EXPECT_EQ(debug["flood_report"]["num_scans"], 1);
}

TEST_F(FirewallWiringTest, StartUpReappliesTheStoredGroup) {
  auto wiring = Make();
  nlohmann::json group = {
      {"enabled", true},
      {"directives",
       nlohmann::json::array({AddDirective("2.0", "http://lists/bad", Sha256Hex(kList))})}};
  // The stored group is passed as the JSON text the settings record keeps.
  wiring->Start(group.dump());
  EXPECT_NE(Ruleset().find("ip saddr @sv.10.bad-bots.2.0 drop"), std::string::npos);
  EXPECT_TRUE(wiring->controller().CurrentConfig().enabled);
  // A stored value that is not a group changes nothing.
  auto other = Make();
  // A separate wiring is given malformed JSON, so its configuration stays disabled.
  other->Start("[1,2");
  EXPECT_FALSE(other->controller().CurrentConfig().enabled);
}

// A second namespace joined by a veth pair: the peer holds 203.0.113.2 and 203.0.113.3, this
// side 203.0.113.1.
class Peer {
 public:
  Peer() {
    // The namespace is created on a throwaway thread so that the test thread's namespace does not
    // change; the open descriptor keeps the namespace alive after that thread exits.
    std::thread([this] {
      if (unshare(CLONE_NEWNET) == 0) fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string Path() const {
    // A /proc path to the descriptor, usable wherever a namespace path is expected, as in ip's
    // netns argument.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
  }
  // Runs `argv` inside the peer's namespace.
  ProcessResult Exec(const std::vector<std::string>& argv) {
    ProcessResult r;
    // RunTool's child process inherits the namespace of the thread that InPeer moved into it.
    InPeer([&] { r = RunTool(argv); });
    return r;
  }
  // Whether a TCP connection from `source` to `to`:`port` is accepted within `wait`.
  bool Connects(const std::string& source, const std::string& to, int port, int wait_ms) {
    int s = -1;
    // A socket stays in the namespace it was created in, so the bind and connect below act inside
    // the peer's namespace even though they run on the calling thread.
    InPeer([&] { s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
    if (s < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
    bool connected = false;
    // Binding to the source picks which of the peer's two addresses sends the connection.
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0) {
      int rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      if (rc == 0) {
        connected = true;
      } else if (errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        connected = poll(&p, 1, wait_ms) == 1 &&
                    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(s);
    return connected;
  }

 private:
  template <typename F>
  void InPeer(F f) {
    std::thread([&] {
      // If setns fails, f is never run, so callers see their initial values.
      if (setns(fd_, CLONE_NEWNET) == 0) f();
    }).join();
  }
  int fd_ = -1;
};

// A listening socket on this side, on a port the kernel picks.
struct Listener {
  // Binding to port 0 lets the kernel pick a port; port stays 0 on any failure, which the test
  // asserts against.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit Listener(const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST_F(FirewallWiringTest, AListedPeerIsDroppedWhileAnotherAddressAndLoopbackStillConnect) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  // Creates the veth pair and moves the sv-peer end into the peer's namespace by its path.
  ASSERT_EQ(RunTool({"/usr/sbin/ip", "link", "add", "sv-host", "type", "veth", "peer", "name",
                     "sv-peer", "netns", peer.Path()})
                .exit_code,
            0);
  ASSERT_EQ(RunTool({"/usr/sbin/ip", "addr", "add", "203.0.113.1/24", "dev", "sv-host"}).exit_code,
            0);
  ASSERT_EQ(RunTool({"/usr/sbin/ip", "link", "set", "sv-host", "up"}).exit_code, 0);
  // Loopback must be up in this namespace for the loopback check at the end.
  ASSERT_EQ(RunTool({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code, 0);
  for (const char* a : {"203.0.113.2/24", "203.0.113.3/24"}) {
    ASSERT_EQ(peer.Exec({"/usr/sbin/ip", "addr", "add", a, "dev", "sv-peer"}).exit_code, 0);
  }
  ASSERT_EQ(peer.Exec({"/usr/sbin/ip", "link", "set", "sv-peer", "up"}).exit_code, 0);
  Listener listener("0.0.0.0");
  ASSERT_GT(listener.port, 0);
  // Before any list, both peer addresses get through (the link may take a moment to come up).
  bool up = false;
  // Up to 50 attempts of 100 ms each give the link about 5 s to come up.
  for (int i = 0; i < 50 && !up; ++i)
    up = peer.Connects("203.0.113.2", "203.0.113.1", listener.port, 100);
  ASSERT_TRUE(up);

  auto wiring = Make();
  wiring->Start("");
  Status st = wiring->ApplyGroup(
      {{"enabled", true},
       {"directives",
        nlohmann::json::array({AddDirective("1.0", "http://lists/bad", Sha256Hex(kList))})}});
  ASSERT_TRUE(st.ok()) << st.error().details;

  EXPECT_FALSE(peer.Connects("203.0.113.2", "203.0.113.1", listener.port, 500));
  EXPECT_TRUE(peer.Connects("203.0.113.3", "203.0.113.1", listener.port, 2000));
  // The host's own loopback traffic still flows.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_port = htons(static_cast<uint16_t>(listener.port));
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&lo), sizeof(lo)), 0);
  close(s);

  // Removing the list lets the peer in again.
  ASSERT_TRUE(wiring
                  ->ApplyGroup({{"directives", nlohmann::json::array({{{"directive", "remove"},
                                                                       {"key", "bad-bots"},
                                                                       {"family", ""}}})}})
                  .ok());
  EXPECT_TRUE(peer.Connects("203.0.113.2", "203.0.113.1", listener.port, 2000));
}

}  // namespace
}  // namespace sv
