// In-process tests of the agent's run modes, which only command handlers set: the test sets
// them from outside as a handler would. The agent runs on a thread of this process against the
// cloud stand-in; stop signals are sent to this process and reach the agent's signal thread.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "os/signal_thread.h"
#include "support/cloud_standin.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

class AgentRunModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_agent_run_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = testing::CloudStandin::Start();
    ASSERT_TRUE(s.ok());
    standin_ = std::move(s).value();
    // After the stand-in started (it must keep its own signals), before the agent's threads.
    BlockAgentSignals();
    nlohmann::json settings = {
        {"s3",
         {{"bucket", "b"},
          {"region", "us-east-1"},
          {"access_key", "ak"},
          {"secret_key", "sk"},
          {"endpoint_override", "http://127.0.0.1:9"}}},
        {"xattr_mac",
         {{"keys", {{{"key", "S0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0s="}, {"epoch", 1}}}}}}};
    ASSERT_TRUE(standin_
                    ->SetLogin({{"enterprise_id", "e"},
                                {"agent_id", "a"},
                                {"session_id", "s"},
                                {"commands", {{{"task", "settings"}, {"settings", settings}}}}})
                    .ok());
    std::ofstream(dir_ + "/agent.conf")
        << "client_id = c\nclient_secret = s\nbase = " << dir_ << "/www/\n";
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    standin_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  AgentOptions Options() {
    return {
        {"sorvel-agent", "--sorvel_dir", dir_ + "/cache/", "--customer_config",
         dir_ + "/agent.conf", "--log_file", dir_ + "/agent.log", "--service_url", standin_->url()},
        nullptr,
        nullptr};
  }

  size_t HeartbeatsWithStatus(const std::string& status) {
    auto r = standin_->Requests("heartbeat");
    if (!r.ok()) return 0;
    size_t n = 0;
    for (const auto& req : r.value()) {
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (j.is_object() && j.value("status", "") == status) ++n;
    }
    return n;
  }

  bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 600; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<testing::CloudStandin> standin_;
};

TEST_F(AgentRunModeTest, KillModeIdlesUntilAStopSignalThenExitsZero) {
  // The state directory is fixed; keep this test off the host's by skipping unless private.
  if (std::getenv("SV_AGENT_TEST_PRIVATE_STATE") == nullptr) {
    GTEST_SKIP() << "run by ctest inside a private mount namespace";
  }
  SorvelAgent agent(Options());
  auto done = std::async(std::launch::async, [&] { return agent.Run(); });
  // A failed assertion must not leave the agent running (the future's destructor waits).
  struct StopOnExit {
    std::future<int>& f;
    ~StopOnExit() {
      if (f.valid() && f.wait_for(0s) != std::future_status::ready) ::kill(::getpid(), SIGTERM);
    }
  } stop_on_exit{done};
  ASSERT_TRUE(Eventually([&] { return HeartbeatsWithStatus("started") == 1; }));

  agent.run_mode().Set(RunMode::kKill);
  // The supervision loop sees the mode within its 1 s tick. Idle from then on: alive, and a
  // reload request no longer re-registers (the supervision loop would).
  EXPECT_EQ(done.wait_for(2500ms), std::future_status::timeout);
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(done.wait_for(1500ms), std::future_status::timeout);
  auto regs = standin_->Requests("register");
  ASSERT_TRUE(regs.ok());
  EXPECT_EQ(regs.value().size(), 1u);

  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  // Ended from idle: the supervision loop's stop path (with its final heartbeat) was not taken.
  EXPECT_EQ(HeartbeatsWithStatus("terminated"), 0u);
}

}  // namespace
}  // namespace sv
