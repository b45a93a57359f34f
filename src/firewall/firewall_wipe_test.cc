// A group that disables the firewall while temporary blocks keep arriving, against the real
// `nft` in a network namespace this test process creates for itself: visitors handled by the
// block manager and flood-style placements with their own timeout run on several threads while
// the wipe removes everything, and nothing may bring the agent's table back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "firewall/block_manager.h"
#include "firewall/firewall_controller.h"
#include "firewall/set_name.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace sv::firewall {
namespace {

using testing::NftText;

class NoLists final : public AddressListSource {
 public:
  Status Fetch(const Context&, const std::string&,
               const std::function<Status(std::string_view)>&) override {
    return Status::Ok();
  }
};

class FirewallWipeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    NftText({"flush", "ruleset"});
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_);
    managed_ = std::make_unique<ManagedSets>(*firewall_);
    temp_sets_ = std::make_unique<TempSets>(*firewall_, [] { return std::vector<std::string>{}; });
    controller_ =
        std::make_unique<FirewallController>(*firewall_, *managed_, lists_, temp_sets_.get());
  }

  Status Receive(const std::string& json) {
    nlohmann::json payload = nlohmann::json::parse(json);
    return controller_->ReceiveFirewallConfig(ctx_, &payload);
  }

  static inline std::string netns_reason_;
  FakeClock clock_;
  Context ctx_;
  NoLists lists_;
  std::unique_ptr<Firewall> firewall_;
  std::unique_ptr<ManagedSets> managed_;
  std::unique_ptr<TempSets> temp_sets_;
  std::unique_ptr<FirewallController> controller_;
};

// Every placement uses a new documentation address, so no block cache spares a tool run.
std::string Address(int thread, int n) {
  return "2001:db8:" + std::to_string(thread + 1) + "::" + std::to_string(n + 1);
}

TEST_F(FirewallWipeTest, AWipeLeavesNoTableEvenWithAFloodRunning) {
  ASSERT_TRUE(Receive(R"({"enabled":true,
      "temporary_blocking":{"enabled":true,"tiers":[{"ipv6":["rasp"],"thresholds":{"rasp_hits":1}}]},
      "flood_protection":{"enabled":true,"mode":"block",
                          "tiers":[{"ipv6":["flood"],"thresholds":{"flood_concurrent":100}}]},
      "directives":[
        {"directive":"add","key":"rasp","family":"ipv6","action":"block","version":"1.0",
         "priority":10,"ttl_mins":10},
        {"directive":"add","key":"flood","family":"ipv6","action":"block","version":"1.0",
         "priority":20,"ttl_mins":60}]})")
                  .ok());
  ASSERT_EQ(temp_sets_->Entries().size(), 2u);
  const TempBlockingTier flood_tier = controller_->CurrentConfig().flood_protection.tiers.at(0);

  HostAddressCache host(clock_);
  BlockManager manager(
      *temp_sets_, host, [this] { return controller_->CurrentConfig(); }, clock_);
  std::atomic<bool> stop{false};
  std::atomic<int> placed{0};
  std::vector<std::thread> placers;
  for (int t = 0; t < 2; ++t) {
    placers.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        placed += manager.Handle(ctx_, {Address(t, n)}, {{"rasp_hits", 1}});
      }
    });
  }
  // As the flood monitor places: straight into the tier's sets, with its own timeout.
  placers.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      placed += static_cast<int>(
          temp_sets_->Place(ctx_, {Address(2, n)}, kActionBlock, 300, flood_tier).placed.size());
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } joiner{stop, placers};

  // The placers are real tool runs: let a few of them land before the wipe starts.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (placed < 6 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_GE(placed, 6);

  ASSERT_TRUE(Receive(R"({"enabled":false})").ok());
  // Placements that started before the wipe have ended by the time it returns.
  EXPECT_EQ(NftText({"list", "tables"}), "");
  stop = true;
  for (std::thread& t : placers) t.join();
  placers.clear();
  EXPECT_EQ(NftText({"list", "tables"}), "");

  // Later placements add nothing, whichever way they come.
  EXPECT_EQ(manager.Handle(ctx_, {"2001:db8:9::1"}, {{"rasp_hits", 1}}), 0);
  EXPECT_TRUE(
      temp_sets_->Place(ctx_, {"2001:db8:9::2"}, kActionBlock, 300, flood_tier).placed.empty());
  EXPECT_EQ(NftText({"list", "tables"}), "");
}

}  // namespace
}  // namespace sv::firewall
