/*
 * Tests Cleanup: the callables run at scope exit in reverse declaration order, Cancel stops a
 * callable from running, Invoke runs it early exactly once, and a moved-from Cleanup never runs
 * its callable.
 */
#include "base/cleanup.h"

#include <gtest/gtest.h>

#include <vector>

namespace sv {
namespace {

TEST(CleanupTest, RunsAtScopeExitInReverseOrderUnlessCancelled) {
  std::vector<int> order;
  {
    Cleanup first([&] { order.push_back(1); });
    Cleanup second([&] { order.push_back(2); });
    Cleanup cancelled([&] { order.push_back(3); });
    cancelled.Cancel();
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(CleanupTest, InvokeRunsOnceAndMoveTransfers) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
    c.Invoke();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup a([&] { ++runs; });
    Cleanup b(std::move(a));
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace sv
