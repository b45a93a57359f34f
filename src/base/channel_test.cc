/*
 * Tests Channel for FIFO order and stats, close semantics, wake-ups on close, cancel and deadline,
 * the capacity-0 signal case, WaitEmpty, and many concurrent producers and consumers. Blocking
 * cases start threads that block, then close the channel, cancel the context or advance a
 * FakeClock to release them, so a lost wake-up shows up as a join that never returns. The deadline
 * test moves time by hand, so it needs no real sleeps.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/fake_clock.h"

namespace sv {
namespace {

TEST(ChannelTest, FifoCapacityAndStats) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full channel must drop";
  ChannelStats s = ch.Stats();
  EXPECT_EQ(s.length, 2u);
  EXPECT_EQ(s.capacity, 2u);
  EXPECT_TRUE(s.full);
  EXPECT_EQ(ch.TryReceive(), 1);
  // Taking one item from a capacity-2 channel leaves length 1, below capacity, so full turns
  // false.
  EXPECT_FALSE(ch.Stats().full);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, CloseDeliversQueuedItemsThenEnds) {
  Context ctx;
  Channel<std::unique_ptr<int>> ch(3);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7), ctx));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(std::make_unique<int>(8), ctx)) << "send after close must fail";
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  auto v = ch.Receive(ctx);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  // The channel is closed and drained, so Receive returns nullopt at once instead of blocking.
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  std::optional<std::unique_ptr<int>> out;
  EXPECT_EQ(ch.Poll(out), ChannelPoll::kClosed);
}

TEST(ChannelTest, CloseWakesEveryBlockedSenderAndReceiver) {
  Context ctx;
  Channel<int> full(1), empty(1);
  ASSERT_TRUE(full.TrySend(0));
  std::atomic<int> send_false{0}, recv_none{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four senders block on the full channel and four receivers on the empty one. It does not
    // matter whether they start before or after Close, because Send and Receive check closed_
    // before they wait.
    threads.emplace_back([&] {
      if (!full.Send(1, ctx)) ++send_false;
    });
    threads.emplace_back([&] {
      if (!empty.Receive(ctx)) ++recv_none;
    });
  }
  full.Close();
  empty.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(send_false.load(), 4);
  EXPECT_EQ(recv_none.load(), 4);
}

TEST(ChannelTest, ContextEndWakesBlockedCalls) {
  Context root;
  Context ctx = root.WithCancel();
  Channel<int> full(1), empty(1);
  ASSERT_TRUE(full.TrySend(0));
  // Neither channel is closed, so only the cancel reaching ctx through its link to root can end
  // these two waits.
  std::thread sender([&] { EXPECT_FALSE(full.Send(1, ctx)); });
  std::thread receiver([&] { EXPECT_EQ(empty.Receive(ctx), std::nullopt); });
  root.Cancel();  // a parent's cancel reaches the child context
  sender.join();
  receiver.join();
  // Cancelling the context neither closes the channel nor drops the item already queued.
  EXPECT_FALSE(full.Closed());
  EXPECT_EQ(full.Len(), 1u);
}

TEST(ChannelTest, DeadlineEndsBlockedSendOnFakeClock) {
  FakeClock clock;
  Context ctx = Context::Background(clock).WithTimeout(std::chrono::seconds(5));
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(0));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(1, ctx));
    done = true;
  });
  // The advances below happen only after the sender is waiting on the fake clock, so time does not
  // move before its wait starts.
  clock.AwaitWaiters(1);
  clock.Advance(std::chrono::seconds(4));
  // Four of the five seconds have passed, so the deadline is not reached and Send is still
  // blocked.
  EXPECT_FALSE(done.load());
  // Reaching five seconds meets the deadline, so the wait ends. Send then fails because the queue
  // is still full.
  clock.Advance(std::chrono::seconds(1));
  sender.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ctx.Err().code(), kContextDeadlineExceeded);
}

TEST(ChannelTest, CapacityZeroIsASignalThatOnlyCloses) {
  Context root;
  Channel<int> closed(0);
  // With capacity 0, queue_.size() >= capacity_ always holds, so TrySend fails even while the
  // channel is open.
  EXPECT_FALSE(closed.TrySend(1));
  Context ctx = root.WithCancel();
  std::thread waiter([&] { EXPECT_EQ(closed.Receive(ctx), std::nullopt); });
  closed.Close();
  waiter.join();
  EXPECT_FALSE(closed.Send(1, ctx));
  ChannelStats stats = closed.Stats();
  EXPECT_EQ(stats.length, 0u);
  EXPECT_EQ(stats.capacity, 0u);
  EXPECT_TRUE(stats.full) << "an unbuffered signal always reports full";
}

TEST(ChannelTest, WaitEmptyReturnsOnceDrained) {
  Context ctx;
  Channel<int> ch(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.TrySend(i));
  std::thread drainer([&] {
    // The drainer stops after taking the last item; otherwise Receive would block forever on the
    // empty, open channel.
    while (ch.Receive(ctx)) {
      if (ch.Len() == 0) break;
    }
  });
  // This returns true once PopLocked empties the queue and notifies empty_.
  EXPECT_TRUE(ch.WaitEmpty(ctx));
  drainer.join();
}

// Many producers and consumers through a small buffer: every item arrives exactly once, and
// closing after the producers finish never deadlocks the consumers.
TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Context ctx;
  Channel<int> ch(8);
  // There is one counter per item value, and each consumer bumps the counter of every value it
  // receives.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Receive(ctx)) seen[*v].fetch_add(1);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i, ctx));
    });
  }
  for (auto& t : producers) t.join();
  // Close comes only after every producer has returned, so all items are already queued or
  // consumed. Consumers drain what is left and then get nullopt.
  ch.Close();
  for (auto& t : consumers) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

TEST(ChannelTest, CloseRacingWithSendersNeverCrashesOrLosesAcceptedItems) {
  Context ctx;
  Channel<int> ch(4);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (ch.Send(i, ctx)) ++accepted;
      }
    });
  }
  int received = 0;
  // These 50 receives make room so that blocked producers can go on sending. After Close, any Send
  // still waiting or still to come fails.
  for (int i = 0; i < 50; ++i) {
    if (ch.Receive(ctx)) ++received;
  }
  ch.Close();
  for (auto& t : producers) t.join();
  while (ch.TryReceive()) ++received;
  EXPECT_EQ(received, accepted.load());
}

}  // namespace
}  // namespace sv
