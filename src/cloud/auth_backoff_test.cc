#include "cloud/auth_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace sv {
namespace {

using std::chrono::seconds;

TEST(AuthBackoffTest, DoublesFromFiveSecondsUpToTenMinutes) {
  const struct {
    int64_t attempt;
    seconds want;
  } cases[] = {
      {-3, seconds(5)},   {0, seconds(5)},    {1, seconds(10)},  {2, seconds(20)},
      {3, seconds(40)},   {4, seconds(80)},   {5, seconds(160)}, {6, seconds(320)},
      {7, seconds(600)},  {8, seconds(600)},  {63, seconds(600)},
      {std::numeric_limits<int64_t>::max(), seconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(AuthBackoffDelay(c.attempt), c.want);
  }
}

}  // namespace
}  // namespace sv
