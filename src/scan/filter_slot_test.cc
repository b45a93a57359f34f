#include "scan/filter_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sv {
namespace {

// A 64-hex-character key, as lookups pass them.
std::string Key(int i) {
  std::string k = std::to_string(i);
  return std::string(64 - k.size(), '0') + k;
}

std::unique_ptr<BloomFilter> FilterWith(int key) {
  auto f = std::make_unique<BloomFilter>(4096, 5);
  f->Add(Key(key));
  return f;
}

TEST(FilterSlotTest, AnswersFromWhatIsPublished) {
  FilterSlot slot;
  EXPECT_FALSE(slot.Test(Key(1)));  // nothing published
  auto one = FilterWith(1);
  auto two = FilterWith(2);
  slot.Publish(one.get());
  EXPECT_TRUE(slot.Test(Key(1)));
  EXPECT_FALSE(slot.Test(Key(2)));
  slot.Publish(two.get());
  EXPECT_FALSE(slot.Test(Key(1)));
  EXPECT_TRUE(slot.Test(Key(2)));
  slot.Publish(nullptr);
  EXPECT_FALSE(slot.Test(Key(2)));
  FilterSlot::Pin pin(slot);
  EXPECT_EQ(pin.get(), nullptr);
}

// A reader pinned on the old bit set holds Publish until it lets go; then the caller frees it.
TEST(FilterSlotTest, PublishWaitsForThePinnedReader) {
  FilterSlot slot;
  auto one = FilterWith(1);
  auto two = FilterWith(2);
  slot.Publish(one.get());
  std::atomic<bool> published{false};
  std::thread writer;
  {
    FilterSlot::Pin pin(slot);
    ASSERT_EQ(pin.get(), one.get());
    writer = std::thread([&] {
      slot.Publish(two.get());
      published.store(true);
    });
    // New readers see the new bit set once it is swapped in ...
    for (;;) {
      bool swapped = false;
      std::thread reader([&] { swapped = FilterSlot::Pin(slot).get() == two.get(); });
      reader.join();
      if (swapped) break;
      std::this_thread::yield();
    }
    // ... while the writer still waits for this one, which reads the old one safely.
    EXPECT_FALSE(published.load());
    EXPECT_TRUE(pin.get()->Test(Key(1)));
  }
  writer.join();
  EXPECT_TRUE(published.load());
  one.reset();  // no reader can be on it any more
  EXPECT_TRUE(slot.Test(Key(2)));
}

// Readers on several threads while bit sets are published and freed at once (ASan and TSan
// catch a reader left on a freed one); a key in every version is never missed.
TEST(FilterSlotTest, ReplacedBitSetsAreFreedUnderConcurrentReaders) {
  FilterSlot slot;
  auto make = [](int only) {
    auto f = std::make_unique<BloomFilter>(4096, 5);
    f->Add(Key(0));
    f->Add(Key(only));
    return f;
  };
  std::unique_ptr<BloomFilter> current = make(1);
  slot.Publish(current.get());
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::atomic<int64_t> lookups{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const std::string always = Key(0);
      while (!stop.load()) {
        if (!slot.Test(always)) misses.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    auto next = make(i + 2);
    slot.Publish(next.get());
    current = std::move(next);  // frees the bit set just replaced
  }
  while (lookups.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

// Threads that come and go hand their records on; a new thread still reads correctly.
TEST(FilterSlotTest, ExitedThreadsHandTheirRecordsOn) {
  FilterSlot slot;
  auto one = FilterWith(1);
  slot.Publish(one.get());
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] { hits.fetch_add(slot.Test(Key(1)) ? 1 : 0); });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(hits.load(), 4);
  }
  auto two = FilterWith(2);
  slot.Publish(two.get());  // no stale record holds it up
  EXPECT_TRUE(slot.Test(Key(2)));
}

}  // namespace
}  // namespace sv
