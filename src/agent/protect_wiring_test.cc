/*
 * Tests ProtectWiring with a fake clock, the real file system in a temporary state directory, and
 * real sockets. Each fixture gets its own stream socket name, a UDP port chosen by the system, and
 * a stub RASP code whose placeholders show what the wiring writes into the loader. The tests check
 * that settings changes reach the next configuration reply and that a protect group reaches the
 * live caches. They also check that the sockets open and close with each run, and that the on-disk
 * directory is advertised only while its check passes.
 */
#include "agent/protect_wiring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/activity_router.h"
#include "base/base64.h"
#include "base/fake_clock.h"
#include "core/settings_store.h"
#include "os/socket.h"
#include "protect/wire.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ProtectWiringTest : public ::testing::Test {
 protected:
  ProtectWiringTest() {
    // mkdtemp replaces the XXXXXX in the buffer itself and returns that buffer.
    char tmpl[] = "/tmp/sv-protect-wiring-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    SorvelSettings initial;
    // With the trailing slash, the tests expect the directory at tmp_ + "/share/sorvel-protect".
    initial.sorvel_state_directory = tmp_ + "/";
    store_ = std::make_unique<SettingsStore>(initial);
    ProtectWiringDeps d;
    d.clock = &clock_;
    d.fs = &RealFileSystem();
    d.settings = store_.get();
    d.agent_id = [] { return std::string("agent-1"); };
    // Port 0 lets the system pick a free port, so concurrent test processes do not collide.
    d.udp_address_override = "127.0.0.1:0";
    // The pid plus a per-fixture counter keeps the abstract socket name unique across processes
    // and tests.
    d.stream_name_override =
        "@sorvel-protect-wiring-" + std::to_string(::getpid()) + "-" + std::to_string(++names_);
    stream_name_ = d.stream_name_override;
    d.load_rasp_code = [](const json&) -> Result<std::string> {
      // The two placeholders are what the on-disk test later sees replaced by the module settings
      // and the include list.
      return Base64Encode("<?php $s = '{{CLOUD_SETTINGS}}'; $a = '{{AGENT_SETTINGS}}';");
    };
    wiring_ = std::make_unique<ProtectWiring>(std::move(d));
  }
  ~ProtectWiringTest() override {
    // The run is ended before the wiring is destroyed, so no worker still uses it.
    EndRun();
    wiring_.reset();
    fs::remove_all(tmp_);
  }

  void SetProtect(const json& group) {
    // Changes only the record. The reply set is not told until SettingsChanged is called.
    store_->Update([&](SorvelSettings& s) { s.protect.received = group.dump(); });
  }
  // A held id of 0 asks as a fresh module. Passing the current id returns the short record.
  json Reply(int64_t held = 0) {
    return json::parse(
        wiring_->replies().ReplyFor(protect::ReplyChannel::kStream, held, "fpm", "8.2"));
  }

  void StartRun() {
    // The run's context uses the system clock, while the wiring keeps the fake one.
    ctx_ = Context::Background(SystemClock()).WithCancel();
    router_ = std::make_unique<ActivityRouter>();
    workers_ = wiring_->StartRun(ctx_, *router_);
  }
  void EndRun() {
    // Without a run there is nothing to end, so the destructor can call this after tests that
    // never started one.
    if (!router_) return;
    ctx_.Cancel();
    // Joined in reverse start order, and all before wiring_->EndRun, as the header requires.
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) it->Join();
    workers_.clear();
    wiring_->EndRun();
    router_.reset();
  }

  // One request with the reply flag on a new connection to the stream socket; nullopt when no
  // connection or no reply came within five seconds.
  std::optional<std::string> AskOverStream(int32_t type, std::string_view body) {
    // 500 attempts with 10 ms pauses give the socket about five seconds to appear after StartRun.
    for (int attempt = 0; attempt < 500; ++attempt) {
      auto fd = ConnectUnixStream(stream_name_);
      if (!fd.ok()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      (void)SetSocketTimeouts(fd.value().get(), 5000);
      std::string frame =
          protect::EncodeStreamFrame(protect::EncodeMessage({.type = type, .reply = 1}, body));
      if (::send(fd.value().get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(frame.size())) {
        return std::nullopt;
      }
      std::string out;
      char c;
      // Reads one byte at a time up to kFrameEnd, which is not included. End of stream or a
      // timeout before it gives nullopt.
      while (::read(fd.value().get(), &c, 1) == 1) {
        if (c == protect::kFrameEnd) return out;
        out.push_back(c);
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Shared by all fixtures in the process, so each fixture's stream name differs.
  static inline int names_ = 0;
  FakeClock clock_;
  std::string tmp_;
  std::string stream_name_;
  std::unique_ptr<SettingsStore> store_;
  std::unique_ptr<ProtectWiring> wiring_;
  Context ctx_;
  std::unique_ptr<ActivityRouter> router_;
  std::vector<Worker> workers_;
};

TEST_F(ProtectWiringTest, EverySettingsChangeReachesTheNextReplyEvenWithinOneSecond) {
  json first = Reply();
  const int64_t id = first["config_id"];
  EXPECT_EQ(first["agent_id"], "agent-1");
  EXPECT_FALSE(first.contains("long_running_secs"));
  // A module that already holds the current id gets only the config_id back.
  EXPECT_EQ(Reply(id), json({{"config_id", id}}));

  for (int64_t secs : {30, 31}) {
    SCOPED_TRACE(secs);
    SetProtect({{"long_running_secs", secs}});
    wiring_->SettingsChanged();  // the clock does not move: both changes fall in one second
    json next = Reply(id);
    // The id grows on every change, even when the clock does not move.
    EXPECT_GT(next["config_id"].get<int64_t>(), id);
    EXPECT_EQ(next["long_running_secs"], secs);
  }
  // Without a change the module holding the current id keeps getting the short record.
  const int64_t now_id = Reply()["config_id"];
  EXPECT_EQ(Reply(now_id), json({{"config_id", now_id}}));
}

TEST_F(ProtectWiringTest, ProtectGroupReachesTheLiveCachesAndTheRuleEngine) {
  ASSERT_TRUE(
      wiring_
          ->ApplyProtectGroup(
              {{"rasp",
                {{"visitor_cache",
                  {{"enabled", true}, {"max_size", 50}, {"allowed_keys", {"blocked", 7, "seen"}}}},
                 {"user_cache", {{"enabled", true}}},
                 {"verified_visitor_cache", {{"enabled", true}, {"max_size", 20}}}}}})
          .ok());
  EXPECT_TRUE(wiring_->verified_cache().Enabled());
  EXPECT_EQ(wiring_->verified_cache().Capacity(), 20u);
  EXPECT_TRUE(wiring_->visitor_cache().Enabled());
  EXPECT_EQ(wiring_->visitor_cache().Capacity(), 50u);
  auto counters = wiring_->visitor_cache().Inc("v1", {"blocked", "other"});
  ASSERT_TRUE(counters.has_value());
  // "other" is not an allowed key, so only "blocked" is counted, and it reaches 1.
  EXPECT_EQ(*counters, (visitors::StateCounters{{"blocked", 1}}));
  EXPECT_TRUE(wiring_->user_cache().Enabled());

  // Members absent from a later group keep their values; a bad rule list fails the group.
  Status st = wiring_->ApplyProtectGroup(
      {{"signal_rules", "not an object"}, {"rasp", {{"user_cache", {{"enabled", false}}}}}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "signal_rules_failed");
  // The second group has no visitor_cache, so the visitor cache stays enabled.
  EXPECT_TRUE(wiring_->visitor_cache().Enabled());
  EXPECT_FALSE(wiring_->user_cache().Enabled());
}

TEST_F(ProtectWiringTest, SocketsOpenWithTheRunAndAreBoundAgainByTheNext) {
  ASSERT_TRUE(
      wiring_->ApplyProtectGroup({{"rasp", {{"visitor_cache", {{"enabled", true}}}}}}).ok());
  StartRun();
  // A type-4 request with config_id 0 gets the full reply, which carries the agent id.
  auto reply = AskOverStream(4, R"({"sapi":"fpm","php":"8.2","config_id":0})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply)["agent_id"], "agent-1");
  // A request of type 99 is answered with "{}".
  EXPECT_EQ(AskOverStream(99, "{}"), "{}");
  // The visitor cache's writer publishes its file at the start of the run.
  const std::string file = tmp_ + "/share/sorvel-protect/svvisitors.php";
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(file));
  // The request above leaves one module record in the store, which the module-info worker fills.
  for (int i = 0; i < 500 && wiring_->modules().Snapshot().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(wiring_->modules().Snapshot().size(), 1u);

  EndRun();
  // The stream socket is closed once the run has ended.
  EXPECT_FALSE(ConnectUnixStream(stream_name_).ok());
  StartRun();
  // The second run binds the same stream name again.
  reply = AskOverStream(12, R"({"sapi":"cli","php":"8.2","config_id":0})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(json::parse(*reply).contains("functions_to_watch"));
}

// The settings command's on-disk group writes the loader, the replies and the heartbeat tell it,
// and a failed check of the directory takes it out of the next reply.
TEST_F(ProtectWiringTest, OnDiskDirectoryIsAdvertisedWhileItIsValid) {
  // The current uid and gid are required, so the ownership check passes for files this test
  // creates.
  const json owner = {{"required_owner_uid", ::getuid()}, {"required_owner_gid", ::getgid()}};
  const json group = {
      {"rasp",
       {{"enabled", true},
        {"visitor_cache", {{"enabled", true}}},
        {"rinit_eval", {{"enabled", true}, {"sha256", "abc"}, {"ruleset_version", "7"}}},
        {"on_disk",
         {{"enabled", true}, {"module_settings", {{"m", 1}}}, {"dir", owner}, {"file", owner}}}}}};
  // Applied before the record changes, in the same order the settings command uses.
  Status st = wiring_->ApplyProtectGroup(group);
  ASSERT_TRUE(st.ok()) << st.error().details;
  SetProtect(group);
  const std::string dir = tmp_ + "/share/sorvel-protect";
  std::ifstream loader(dir + "/loader.php");
  std::string text((std::istreambuf_iterator<char>(loader)), std::istreambuf_iterator<char>());
  // CLOUD_SETTINGS becomes the module_settings and AGENT_SETTINGS becomes the include list. The
  // list contains svvisitors.php because the visitor cache is enabled.
  EXPECT_EQ(text,
            "<?php $s = '{\"m\":1}'; $a = '{\"includes\":[\"" + dir + "/svvisitors.php\"]}';");
  json reply = Reply();
  // A new loader: the first replies also tell the module to invalidate its opcache.
  EXPECT_EQ(
      reply["on_disk_rasp"],
      json(
          {{"enabled", true}, {"dir", dir}, {"file", "loader.php"}, {"opcache_invalidate", true}}));
  const json hb = json::parse(wiring_->HeartbeatProtectSettings());
  EXPECT_EQ(hb["rasp"]["enabled"], true);
  EXPECT_EQ(hb["rasp"]["rinit_eval"]["ruleset_version"], "7");
  EXPECT_EQ(hb["rasp"]["on_disk"]["is_valid"], true);

  // The visitor cache's writer fills in its file, then a foreign file fails the check.
  StartRun();
  for (int i = 0; i < 500 && !fs::exists(dir + "/svvisitors.php"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(dir + "/svvisitors.php"));
  std::ofstream(dir + "/foreign.php") << "<?php";
  // Runs the directory check directly instead of waiting for the "protect-rasp-disk" worker.
  wiring_->on_disk().Tick();
  EXPECT_FALSE(fs::exists(dir + "/loader.php"));
  // Asking with the held id still gets a new configuration, because the failed check marked the
  // replies dirty.
  reply = Reply(reply["config_id"].get<int64_t>());
  EXPECT_EQ(reply["on_disk_rasp"]["enabled"], false);
  EXPECT_EQ(json::parse(wiring_->HeartbeatProtectSettings())["rasp"]["on_disk"]["is_valid"], false);
}

}  // namespace
}  // namespace sv
