/*
 * Tests CRC-32C against published vectors and checks that the table and hardware paths agree on
 * random data. The cases cover unaligned starts, lengths near the three-stride round size, nonzero
 * starting CRCs and split inputs. The last test checks that masking round-trips and matches the
 * framing formula.
 */
#include "base/crc32c.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv {
namespace {

TEST(Crc32cTest, KnownVectors) {
  struct Case {
    std::string data;
    uint32_t want;
  };
  // Byte sequences 0..31 and 31..0, as used by the vectors below.
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  // RFC 3720 B.4, plus the usual check value.
  const std::vector<Case> cases = {
      {"", 0},
      {"123456789", 0xe3069283},
      {std::string(32, '\0'), 0x8a9136aa},
      {std::string(32, '\xff'), 0x62a8ab43},
      {ascending, 0x46dd794e},
      {descending, 0x113fdb5c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Crc32c(c.data), c.want);
    EXPECT_EQ(Crc32cExtendTable(0, c.data), c.want);
    // The hardware function requires SSE4.2, so it is compared only where the CPU has it.
    if (Crc32cHasHardware()) {
      EXPECT_EQ(Crc32cExtendHardware(0, c.data), c.want);
    }
  }
}

TEST(Crc32cTest, HardwareAndTableAgreeOnRandomDataAndSplits) {
  if (!Crc32cHasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string data(rng() % 3000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // A random start offset makes the view unaligned, which tests the memcpy loads in both paths.
    const size_t offset = data.empty() ? 0 : rng() % data.size();  // unaligned starts
    const std::string_view view = std::string_view(data).substr(offset);
    const uint32_t whole = Crc32cExtendTable(0, view);
    ASSERT_EQ(Crc32cExtendHardware(0, view), whole);
    // Extending the CRC of the first part over the rest must equal the CRC of the whole view. This
    // holds because of the inversion on entry and exit.
    const size_t split = view.empty() ? 0 : rng() % view.size();
    EXPECT_EQ(Crc32cExtend(Crc32cExtend(0, view.substr(0, split)), view.substr(split)), whole);
  }
}

// Lengths around the hardware path's three-stride rounds (1,536 bytes) and up to a framing
// block, from unaligned starts and from a running CRC.
TEST(Crc32cTest, HardwareAndTableAgreeAroundStrideRounds) {
  if (!Crc32cHasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937_64 rng(11);
  std::string data(65536 + 64, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // 1535 bytes never enter a stride round, 1536 is exactly one round and 1537 leaves a one-byte
  // tail. The 3072 and 4608 groups do the same for two and three rounds.
  std::vector<size_t> lengths = {1535, 1536, 1537, 3071, 3072, 3073, 4607, 4608, 65536};
  for (int i = 0; i < 100; ++i) lengths.push_back(rng() % 65537);
  for (size_t len : lengths) {
    for (size_t offset : {0, 1, 7}) {
      SCOPED_TRACE(std::to_string(len) + "@" + std::to_string(offset));
      const std::string_view view = std::string_view(data).substr(offset, len);
      ASSERT_EQ(Crc32cExtendHardware(0, view), Crc32cExtendTable(0, view));
      // A nonzero starting CRC seeds c0 in the first round, which catches joins that only work
      // from zero.
      ASSERT_EQ(Crc32cExtendHardware(0x12345678u, view), Crc32cExtendTable(0x12345678u, view));
    }
  }
}

TEST(Crc32cTest, MaskRoundTripsAndMatchesTheFramingFormula) {
  for (uint32_t crc : {0u, 1u, 0xe3069283u, 0xffffffffu, 0x80000000u}) {
    SCOPED_TRACE(crc);
    // The expected value repeats the rotate-right-by-15 and add formula, so that MaskCrc32c is
    // checked against it directly.
    EXPECT_EQ(MaskCrc32c(crc), static_cast<uint32_t>(((crc >> 15) | (crc << 17)) + 0xa282ead8u));
    EXPECT_EQ(UnmaskCrc32c(MaskCrc32c(crc)), crc);
  }
}

}  // namespace
}  // namespace sv
