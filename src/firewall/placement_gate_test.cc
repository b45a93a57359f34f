/*
 * Tests the gate alone and through TempSets: Close refuses new passes at once yet waits for one
 * still held, even after it has been moved; a Close whose context is cancelled fails and leaves
 * the gate closed; and with the firewall's gate closed, Place places nothing and records no nft
 * batch until Open.
 */
#include "firewall/placement_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "firewall/block_test_support.h"
#include "firewall/set_name.h"
#include "firewall/temp_sets.h"

namespace sv::firewall {
namespace {

TEST(PlacementGate, CloseRefusesNewPassesAndWaitsForThoseOut) {
  PlacementGate gate;
  PlacementGate::Pass held = gate.Enter();
  ASSERT_TRUE(held.admitted());

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(gate.Close(Context()).ok());
    closed = true;
  });
  // Close refuses new passes before it waits.
  while (gate.IsOpen()) std::this_thread::yield();
  EXPECT_FALSE(gate.Enter().admitted());
  EXPECT_FALSE(closed);  // the pass out still holds the closer back

  // Moving the pass hands over its count without releasing it, so the closer keeps waiting.
  PlacementGate::Pass moved = std::move(held);
  EXPECT_FALSE(held.admitted());
  EXPECT_FALSE(closed);
  moved.Release();
  closer.join();
  EXPECT_TRUE(closed);

  gate.Open();
  PlacementGate::Pass again = gate.Enter();
  EXPECT_TRUE(again.admitted());
}

TEST(PlacementGate, ACloseWhoseContextEndsFailsAndStaysClosed) {
  PlacementGate gate;
  PlacementGate::Pass held = gate.Enter();
  Context ctx = Context().WithCancel();
  std::thread canceller([&] {
    while (gate.IsOpen()) std::this_thread::yield();
    ctx.Cancel();
  });
  Status st = gate.Close(ctx);
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, kContextCanceled);
  EXPECT_FALSE(gate.Enter().admitted());
  held.Release();
  // The refused Enter above counted nothing, so after the release the count is zero.
  EXPECT_TRUE(gate.Close(Context()).ok());  // nothing out any more: returns at once
}

TEST(PlacementGate, AClosedGateLetsNoPlacementRunATool) {
  FakeClock clock;
  testing::RecordingNft nft(clock);
  TempSets sets(nft.firewall(), nullptr);
  sets.Register("sv.10.v4.1.0", 600, false, "block", false);
  sets.Register("sv.10.v6.1.0", 600, true, "block", false);
  TempBlockingTier tier;
  tier.ipv4 = {"v4"};
  tier.ipv6 = {"v6"};

  ASSERT_TRUE(nft.firewall().placement_gate().Close(Context()).ok());
  Placement refused =
      sets.Place(Context(), {"2001:db8::7", "127.0.0.1", "203.0.113.7"}, kActionBlock, 0, tier);
  EXPECT_TRUE(refused.placed.empty());
  EXPECT_EQ(refused.not_placed,
            (std::vector<std::string>{"127.0.0.1", "203.0.113.7", "2001:db8::7"}));
  // No batch was recorded: the refused pass stopped Place before any tool run.
  EXPECT_TRUE(nft.Batches().empty());

  nft.firewall().placement_gate().Open();
  Placement placed = sets.Place(Context(), {"203.0.113.7"}, kActionBlock, 0, tier);
  EXPECT_EQ(placed.placed, (std::vector<std::string>{"203.0.113.7"}));
  EXPECT_EQ(nft.Batches().size(), 1u);
}

}  // namespace
}  // namespace sv::firewall
