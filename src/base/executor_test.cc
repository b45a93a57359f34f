/*
 * Exercises Executor under load. A flood is capped at two running plus three queued tasks, a
 * thrown exception does not stop a pool thread, and Submit blocks until there is room so every
 * task from several submitters runs. Shutdown is called only after anything the tasks block on is
 * released.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace sv {
namespace {

TEST(ExecutorTest, FloodIsBoundedByPoolAndQueue) {
  Executor ex("flood", 2, 3);
  EXPECT_EQ(ex.Threads(), 2u);
  Context ctx;
  // With capacity 0 and no sender, Receive blocks until Close. This holds every running task
  // inside the pool.
  Channel<int> gate(0);  // closed to let the blocked tasks finish
  std::atomic<int> running{0}, max_running{0}, done{0};
  auto task = [&] {
    int now = ++running;
    int prev = max_running.load();
    // A compare-and-swap loop raises max_running to now, unless another thread has already stored
    // a larger value.
    while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
    }
    gate.Receive(ctx);
    --running;
    ++done;
  };
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    if (ex.TrySubmit(task)) ++accepted;
    // Wait until both pool threads hold a task, so the count below is exact.
    while (i == 1 && running.load() < 2) std::this_thread::yield();
  }
  EXPECT_EQ(accepted, 2 + 3) << "two running, three queued, the rest dropped";
  EXPECT_EQ(ex.Pending(), 3u);
  // Closing the gate first matters because Shutdown joins the workers, and a worker blocked in
  // Receive would never return.
  gate.Close();
  ex.Shutdown();
  EXPECT_EQ(done.load(), accepted);
  EXPECT_EQ(max_running.load(), 2);
  EXPECT_FALSE(ex.TrySubmit([] {})) << "no task after shutdown";
  EXPECT_FALSE(ex.Submit([] {}, ctx));
}

TEST(ExecutorTest, ThrowingTaskDoesNotKillThePool) {
  Executor ex("panics", 1, 10);
  Context ctx;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ex.Submit(
        [&, i] {
          // Tasks 0, 2 and 4 throw, while 1, 3 and 5 count, which gives 3.
          if (i % 2 == 0) throw std::runtime_error("task failed");
          ++ok;
        },
        ctx));
  }
  ex.Shutdown();
  EXPECT_EQ(ok.load(), 3);
}

TEST(ExecutorTest, SubmitWaitsForRoomAndManySubmittersAllRun) {
  Executor ex("busy", 2, 2);
  Context ctx;
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&] {
      // 1000 tasks go through a queue of 2, so most Submit calls must wait for a worker to make
      // room.
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(ex.Submit([&] { ++done; }, ctx));
    });
  }
  for (auto& t : submitters) t.join();
  ex.Shutdown();
  EXPECT_EQ(done.load(), 1000);
}

}  // namespace
}  // namespace sv
