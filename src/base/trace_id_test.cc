/*
 * Draws 1000 ids, requiring each to be 36 lower-case hex characters in UUID layout with version
 * digit 4 and variant digit 8 to b, and all distinct.
 */
#include "base/trace_id.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace sv {
namespace {

TEST(TraceIdTest, RandomVersion4UuidText) {
  const RE2 kV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = GetNewTraceID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(RE2::FullMatch(id, kV4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace sv
