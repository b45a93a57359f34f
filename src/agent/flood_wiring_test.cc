/*
 * Runs the flood monitor worker against recorded nft batches and fake proc tables, checking that
 * one scan after 30 s blocks the single listed connection's source with a timeout, and that
 * cancelling the run ends the worker without a panic.
 */
#include "agent/flood_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fake_clock.h"
#include "cloud/publisher.h"
#include "firewall/block_test_support.h"
#include "firewall/flood_test_support.h"

namespace sv {
namespace {

using std::chrono::seconds;

TEST(FloodWiring, TheWorkerScansEachTickAndEndsWithItsRun) {
  FakeClock clock;
  firewall::testing::RecordingNft nft(clock);
  firewall::HostAddressCache host(
      clock, [] { return SysResult<std::vector<std::string>>(std::vector<std::string>{}); });
  firewall::TempSets sets(nft.firewall(), [&] { return *host.Get(); });
  sets.Register("sv.10.flood.1.0", 3600, false, "block", false);
  firewall::testing::ProcTables proc;
  proc.Write({{"203.0.113.7", 443, 300}});

  firewall::FirewallConfig config;
  config.enabled = true;
  config.flood_protection.enabled = true;
  config.flood_protection.mode = "block";
  firewall::TempBlockingTier tier;
  tier.ipv4 = {"flood"};
  tier.thresholds = {{"flood_concurrent", 100}};
  config.flood_protection.tiers = {tier};
  config = firewall::Normalized(config);

  Publisher publisher(clock);  // no storage client: records are dropped, blocks still happen
  FloodWiringDeps deps;
  deps.clock = &clock;
  deps.publisher = &publisher;
  deps.temp_sets = &sets;
  deps.host = &host;
  deps.config = [&] { return config; };
  deps.proc_root = proc.root();
  FloodWiring wiring(std::move(deps));

  Context run = Context::Background(clock).WithCancel();
  Worker worker = wiring.Start(run);
  // Waiting for the worker to block on the clock before advancing ensures the advance fires its
  // scan timer.
  clock.AwaitWaiters(1);
  clock.Advance(seconds(30));
  auto give_up = std::chrono::steady_clock::now() + seconds(20);
  // Spins for at most 20 s of real time for the worker thread to finish its scan.
  while (wiring.Report().num_scans < 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(wiring.Report().num_scans, 1);
  EXPECT_EQ(wiring.Report().ips_blocked, 1);
  ASSERT_EQ(nft.Batches().size(), 1u);
  EXPECT_NE(nft.Batches()[0].find("203.0.113.7 timeout 300s"), std::string::npos);

  // Cancelling the run context is what ends the worker; Join then returns.
  run.Cancel();
  worker.Join();
  EXPECT_TRUE(worker.Finished());
  EXPECT_FALSE(worker.Panicked());
}

}  // namespace
}  // namespace sv
