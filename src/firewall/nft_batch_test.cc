/*
 * Tests the nft batch planner and NftBatchLimits. It walks generated address lists of up to a
 * million entries through the planner, compares the exact statement text, and checks how the
 * shared limits halve down to their floors and when Halve reports that nothing more can shrink.
 */
#include "firewall/nft_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sv::firewall {
namespace {

std::vector<std::string> Addresses(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::to_string(10 + (i >> 24) % 200) + "." + std::to_string((i >> 16) & 255) +
                  "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  }
  return out;
}

// Walks a whole list the way the backend does and checks every script against the limits.
void CheckCovers(const std::vector<std::string>& list, int64_t ttl, const BatchLimits& limits) {
  // The set name's length enters every batch's byte count, so this name matches the size of names
  // used by the backend.
  const std::string set = "sv.10.big-list.1.0";
  size_t begin = 0;
  size_t scripts = 0;
  size_t biggest = 0;
  while (begin < list.size()) {
    size_t end = PlanNftBatch(list, begin, ttl, set, limits);
    ASSERT_GT(end, begin);
    ASSERT_LE(end - begin, limits.count);
    std::string script = BuildNftBatchScript(set, list, begin, end, ttl);
    // A one-element batch may exceed the byte limit, because the first element is always taken.
    if (end - begin > 1) {
      ASSERT_LE(script.size(), limits.bytes);
    }
    biggest = std::max(biggest, script.size());
    begin = end;
    ++scripts;
  }
  EXPECT_EQ(begin, list.size());
  EXPECT_LE(biggest, limits.bytes);
  // Batches are filled: no more scripts than the tighter of the two limits demands, plus one.
  EXPECT_LE(scripts, list.size() / std::min<size_t>(limits.count, limits.bytes / 40) + 2);
}

TEST(NftBatch, ScriptHasTheToolsFormat) {
  std::vector<std::string> list = {"203.0.113.7", "198.51.100.0/24"};
  EXPECT_EQ(BuildNftBatchScript("sv.10.k.1.0", list, 0, 2, 300),
            "add element inet sorvel_agent sv.10.k.1.0 { 203.0.113.7 timeout 300s, "
            "198.51.100.0/24 timeout 300s }\n");
  EXPECT_EQ(BuildNftBatchScript("s", list, 1, 2, 0),
            "add element inet sorvel_agent s { "
            "198.51.100.0/24 }\n");
}

TEST(NftBatch, AMillionAddressesAreCutWithinTheLimits) {
  std::vector<std::string> list = Addresses(1000000);
  CheckCovers(list, 86400, BatchLimits{});
  list.resize(50000);
  CheckCovers(list, 0, BatchLimits{});
  // 31 elements and 1015 bytes are the limits the defaults reach after halving down to the floor,
  // as traced in LimitsHalveDownToThirtyOneThenGiveUp.
  CheckCovers(list, 86400, BatchLimits{31, 1015});
}

TEST(NftBatch, TwentyFiveHundredWithTtlNeedAtLeastThreeScripts) {
  std::vector<std::string> list = Addresses(2500);
  size_t scripts = 0;
  for (size_t begin = 0; begin < list.size(); ++scripts) {
    begin = PlanNftBatch(list, begin, 300, "sv.10.k.1.0", BatchLimits{});
  }
  // The default count limit of 1000 alone forces ceil(2500 / 1000) = 3 batches.
  EXPECT_GE(scripts, 3u);
}

TEST(NftBatch, AnOverlongFirstElementIsStillTaken) {
  std::vector<std::string> list = {std::string(40000, 'a'), "b"};
  // 40000 bytes exceed the 32768-byte default, yet the element still forms a batch by itself, and
  // the next batch starts at index 1.
  EXPECT_EQ(PlanNftBatch(list, 0, 0, "s", BatchLimits{}), 1u);
  EXPECT_EQ(PlanNftBatch(list, 1, 0, "s", BatchLimits{}), 2u);
}

TEST(NftBatch, LimitsHalveDownToThirtyOneThenGiveUp) {
  NftBatchLimits limits;
  std::vector<size_t> counts;
  while (limits.Halve(limits.Get().count)) counts.push_back(limits.Get().count);
  EXPECT_EQ(counts, (std::vector<size_t>{500, 250, 125, 62, 31}));
  // The bytes shrink in step with the count, with integer division at each step: 16384, 8192,
  // 4096, 2031, then 1015.
  EXPECT_EQ(limits.Get().bytes, 32768u * 500 / 1000 * 250 / 500 * 125 / 250 * 62 / 125 * 31 / 62);

  NftBatchLimits other;
  ASSERT_TRUE(other.Halve(1000));
  // A batch planned with the old limit, refused after another thread already shrank them.
  EXPECT_TRUE(other.Halve(1000));
  // The retry left the limits exactly as the first halving set them.
  EXPECT_EQ(other.Get().count, 500u);
  EXPECT_EQ(other.Get().bytes, 16384u);
}

TEST(NftBatch, OneScriptCarriesEveryStatementUnlessLimited) {
  std::vector<std::string> list = Addresses(2500);
  const std::string set = "sv.10.k.1.0";
  NftScript all = BuildNftLoadScript(set, list, 0, 300, BatchLimits{});
  EXPECT_EQ(all.end, list.size());
  EXPECT_GE(all.statements, 3u);
  // The statements are exactly the batches planned one by one.
  std::string expected;
  size_t statements = 0;
  for (size_t begin = 0; begin < list.size(); ++statements) {
    size_t end = PlanNftBatch(list, begin, 300, set, BatchLimits{});
    expected += BuildNftBatchScript(set, list, begin, end, 300);
    begin = end;
  }
  EXPECT_EQ(all.text, expected);
  EXPECT_EQ(all.statements, statements);

  // With 100 elements and 2 statements per script, the first script stops after 200 elements. From
  // 2450 only 50 elements remain, so the script holds one statement and one newline.
  BatchLimits two{100, 32768, 2};
  NftScript first = BuildNftLoadScript(set, list, 0, 0, two);
  EXPECT_EQ(first.end, 200u);
  EXPECT_EQ(first.statements, 2u);
  NftScript tail = BuildNftLoadScript(set, list, 2450, 0, two);
  EXPECT_EQ(tail.end, 2500u);
  EXPECT_EQ(tail.statements, 1u);
  EXPECT_EQ(std::count(tail.text.begin(), tail.text.end(), '\n'), 1);
}

TEST(NftBatch, AScriptRefusedForMemoryAlsoHalvesTheStatementsPerScript) {
  NftBatchLimits limits;
  ASSERT_TRUE(limits.Halve(1000, 9));
  EXPECT_EQ(limits.Get().count, 500u);
  // The 9 statements used halve to 4, while the count halves from 1000 to 500.
  EXPECT_EQ(limits.Get().statements, 4u);
  // Statements keep halving after the element count reached its floor.
  while (limits.Get().count > 31) ASSERT_TRUE(limits.Halve(limits.Get().count, 1));
  ASSERT_TRUE(limits.Halve(31, 4));
  EXPECT_EQ(limits.Get().statements, 2u);
  ASSERT_TRUE(limits.Halve(31, 2));
  EXPECT_EQ(limits.Get().statements, 1u);
  // With the count at its floor and one statement used, nothing is left to shrink.
  EXPECT_FALSE(limits.Halve(31, 1));
  // A script planned before another thread shrank the statements may be sent again.
  EXPECT_TRUE(limits.Halve(31, 3));
}

}  // namespace
}  // namespace sv::firewall
