/*
 * Tests the router end to end over real loopback sockets, using a fake clock for the flush and
 * prune timers and a publish function that records each batch as parsed JSON. StartRouter wires in
 * the dependencies and binds both sockets on port 0, Ask and Datagram talk to the bound ports, and
 * Items flattens the published batches. The cases cover the command replies, silent connections
 * that fill the pool, activation roll-up and publishing, timed and end-of-run flushes, and
 * statistics storage and pruning.
 */
#include "waf/zolta_router.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"

namespace sv::waf {
namespace {

using namespace std::chrono_literals;

// A rule set whose ruleset_version is 2.0.0, so a request for 1.0.0 gets the full set and one for
// 2.0.0 gets its own bytes back.
constexpr char kRules[] =
    R"({"version":"3","ruleset_version":"2.0.0","enabled":true,)"
    R"("rules":[{"id":"r1","action":"block","conditions":[{"operator":"eq","value":["x"]}]}]})";

// Waits (real time, for real sockets) until `done` holds; false after 10 seconds.
template <typename F>
bool Eventually(F done) {
  // 1000 checks 10 ms apart make the 10-second limit, with one last check after it.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class ZoltaRouterTest : public ::testing::Test {
 protected:
  void StartRouter(int64_t truncate_limit) {
    ZoltaRouterDeps deps;
    deps.clock = &clock;
    deps.rules = &rules;
    deps.truncate_limit = [truncate_limit] { return truncate_limit; };
    // Counts each time read so a test can tell when the activation worker has taken in a datagram.
    deps.now_ms = [this] {
      ++now_calls;
      return clock.WallNowMs();
    };
    // "/missing.php" makes the file lookup fail, so that activation is published without a "file"
    // member.
    deps.file_state = [this](const Context&, const std::string& path) -> Result<ZoltaFileState> {
      if (path == "/missing.php") return MakeAgentError("file_not_found", "gone");
      return ZoltaFileState{R"({"path":")" + path + R"("})", ""};
    };
    // The publish worker calls this on its own thread, so `published` is guarded by `mu`.
    deps.publish = [this](const ZoltaActivationMsgForCloud& batch, const Context&) {
      JsonWriter w;
      w.Value(batch);
      std::lock_guard lock(mu);
      published.push_back(nlohmann::json::parse(w.str()));
      return Status::Ok();
    };
    ZoltaRouterOptions options;
    // Port 0 lets the kernel choose; the tests read the chosen ports back from the router.
    options.command_address = "127.0.0.1:0";
    options.traffic_address = "127.0.0.1:0";
    // A short I/O timeout makes silent connections time out in well under a second.
    options.io_timeout = 300ms;
    options.stats_prune_interval = prune_interval;
    // One thread and one queue slot: of four silent connections, one is served, one waits and the
    // rest are refused.
    options.connection_threads = 1;
    options.connection_queue = 1;
    router = std::make_unique<ZoltaRouter>(std::move(deps), options);
    workers = router->Start(ctx);
    ASSERT_TRUE(router->WaitListening(10s));
  }
  // Cancelling ends the router's waits and the join waits for every worker; a test that joined
  // already leaves `workers` empty.
  void TearDown() override {
    ctx.Cancel();
    for (Worker& w : workers) w.Join();
  }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const IpAddress a = *router->CommandAddress();
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length), 0);
    // A 10-second receive timeout keeps ReadAll from hanging if the router never closes the
    // connection.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
  }
  // Reads until end of stream or an error, then closes the socket.
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  std::string Ask(std::string_view request) {
    int fd = Connect();
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    return ReadAll(fd);
  }
  void Datagram(std::string_view text) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const IpAddress a = *router->TrafficAddress();
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a.storage),
             a.length);
    ::close(fd);
  }
  std::vector<nlohmann::json> Items() {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> items;
    for (const auto& batch : published) {
      for (const auto& item : batch["items"]) items.push_back(item);
    }
    return items;
  }

  FakeClock clock;
  Context ctx = Context::Background(clock).WithCancel();
  ZoltaRuleStore rules;
  std::mutex mu;
  std::vector<nlohmann::json> published;
  std::unique_ptr<ZoltaRouter> router;
  std::vector<Worker> workers;
  // Statistics pruning reads the time too; tests that count the reads keep it out of the way.
  Duration prune_interval = std::chrono::minutes(5);
  std::atomic<int> now_calls{0};  // the activation worker reads the time once per activation
};

// With no rules loaded the store answers disabled; once loaded, an older version gets the full set
// and the same version is echoed back.
TEST_F(ZoltaRouterTest, CommandPortServesTheRuleSet) {
  StartRouter(1000);
  EXPECT_EQ(Ask(R"({"ruleset_version":"1.0.0"})"), "{\"enabled\": false}");
  auto decoded = DecodeZoltaRules(kRules);
  ASSERT_TRUE(decoded.ok());
  rules.Load(decoded.value());
  const std::string full = Ask(R"({"ruleset_version":"1.0.0"})");
  EXPECT_EQ(nlohmann::json::parse(full)["ruleset_version"], "2.0.0");
  EXPECT_EQ(nlohmann::json::parse(full)["rules"][0]["id"], "r1");
  EXPECT_EQ(Ask(R"({"ruleset_version":"2.0.0"})"), R"({"ruleset_version":"2.0.0"})");
  // Garbage gets no answer: the connection is closed.
  EXPECT_EQ(Ask("\x01\x02garbage"), "");
}

// All four connections end with no reply; the queued one also times out, so time-outs and refusals
// add up to four.
TEST_F(ZoltaRouterTest, SilentOrFloodingCompanionsBlockNobody) {
  CounterCapture counters;
  StartRouter(1000);
  // Modules that connect and say nothing: one holds the only connection thread until its
  // time-out, one more waits in the queue, the others are closed at once.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(Connect());
  for (int fd : silent) EXPECT_EQ(ReadAll(fd), "");
  ASSERT_TRUE(Eventually([&] {
    return counters.Count("zolta_command_timeout") + counters.Count("zolta_command_busy") == 4;
  }));
  EXPECT_GE(counters.Count("zolta_command_timeout"), 1);
  EXPECT_GE(counters.Count("zolta_command_busy"), 2);
  // A module that asks now is answered.
  EXPECT_EQ(Ask("{}"), "{\"enabled\": false}");
}

// Two r1 datagrams share the key r1:args:v, giving it count 2; the HELLO datagram is ignored,
// "ACT{not json" is a bad activation and the 2005-byte one is too large; the r2 key makes two
// keys, over the limit of 1, which hands everything over in one batch.
TEST_F(ZoltaRouterTest, ActivationsAreRolledUpAndPublished) {
  CounterCapture counters;
  StartRouter(1);  // more than one key stored hands the roll-up over
  Datagram(
      R"(ACT{"path":"/var/www/a.php","url":"/a","rule":{"id":"r1","matches":[{"attribute":"args","value":"v"}]}})");
  Datagram("HELLO{\"rule\":{\"id\":\"ignored\"}}");
  Datagram("ACT{not json");
  Datagram("ACT{\"rule\":{\"id\":\"r1\",\"matches\":[{\"attribute\":\"args\",\"value\":\"v\"}]}}");
  Datagram("ACT" + std::string(2000, ' ') + "{}");
  Datagram(R"(ACT{"path":"/missing.php","rule":{"id":"r2"}})");
  ASSERT_TRUE(Eventually([&] { return Items().size() == 2; }));
  std::map<std::string, nlohmann::json> by_key;
  for (const auto& item : Items()) by_key[item["activation"]["sample_key"]] = item;
  ASSERT_EQ(by_key.count("r1:args:v"), 1u);
  ASSERT_EQ(by_key.count("r2:missing:matches"), 1u);
  const auto& r1 = by_key["r1:args:v"];
  EXPECT_EQ(r1["activation"]["count"], 2);
  // The fake clock does not move, so the roll-up's start equals the current time.
  EXPECT_EQ(r1["activation"]["start"], clock.WallNowMs());
  EXPECT_EQ(r1["file"]["path"], "/var/www/a.php");
  EXPECT_FALSE(by_key["r2:missing:matches"].contains("file"));
  EXPECT_EQ(counters.Count("zolta_bad_activation"), 1);
  EXPECT_EQ(counters.Count("zolta_datagram_too_large"), 1);
  std::lock_guard lock(mu);
  for (const auto& batch : published) EXPECT_EQ(batch["event"]["module"], "zolta");
}

TEST_F(ZoltaRouterTest, RollUpsAreFlushedOnTimeAndWhenTheRunEnds) {
  // A very long prune interval keeps the statistics worker from reading the time, so `now_calls`
  // counts only activations.
  prune_interval = std::chrono::hours(1000000);
  StartRouter(1000);
  Datagram(R"(ACT{"rule":{"id":"r5"}})");
  // The roll-up is flushed 180 seconds after its first activation.
  ASSERT_TRUE(Eventually([&] {
    // Each check moves the fake clock 181 seconds, past the 180-second flush deadline the
    // activation worker is waiting on.
    clock.Advance(181s);
    return Items().size() == 1;
  }));
  EXPECT_EQ(Items()[0]["activation"]["sample_key"], "r5:missing:matches");

  const int before = now_calls.load();
  Datagram(R"(ACT{"rule":{"id":"r6"}})");
  // One more time read means r6 is in the roll-up, so only the end-of-run flush can publish it.
  ASSERT_TRUE(Eventually([&] { return now_calls.load() == before + 1; }));
  // What is stored when the run ends still goes out.
  ctx.Cancel();
  for (Worker& w : workers) w.Join();
  workers.clear();
  ASSERT_EQ(Items().size(), 2u);
  EXPECT_EQ(Items()[1]["activation"]["sample_key"], "r6:missing:matches");
}

TEST_F(ZoltaRouterTest, StatisticsAreStoredAndPruned) {
  StartRouter(1000);
  Datagram("STATS{\"proc\":12,\"requests\":5,\"enabled\":true}");
  // A non-numeric proc fails to decode and is not stored.
  Datagram("STATS{\"proc\":\"bad\"}");
  ASSERT_TRUE(Eventually([&] { return rules.Stats().count(12) == 1; }));
  EXPECT_EQ(rules.Stats().at(12).requests, 5);
  EXPECT_EQ(rules.Stats().at(12).received_ms, clock.WallNowMs());
  // Older than 30 minutes at a 5-minute pass: gone.
  ASSERT_TRUE(Eventually([&] {
    // Each 6-minute step passes a 5-minute prune deadline; after enough steps the 30-minute cutoff
    // passes the stored arrival time.
    clock.Advance(6min);
    return rules.Stats().empty();
  }));
}

}  // namespace
}  // namespace sv::waf
