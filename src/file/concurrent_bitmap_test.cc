/*
 * Checks ConcurrentBitmap's portable encoding against hand-built byte strings and against the
 * decoder, then checks the size estimate and the dirty, versioned and retired states. Golden cases
 * drive both directions: keys added to a bitmap must snapshot to exactly the expected hex, and
 * that hex must decode to exactly those keys. Malformed inputs, including every truncation of a
 * golden file, must come back as kLocationCacheLoadFailed errors.
 */
#include "file/concurrent_bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv {
namespace {

// Writes two lowercase hex digits per byte, high nibble first, so the byte 0x3a becomes "3a" and a
// mismatch prints as a readable diff.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Reads digits in pairs; an odd final digit is dropped because i + 1 must still fall inside the
  // string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One encoding case: the keys to add and the expected file written as hex.
struct GoldenCase {
  const char* name;
  std::vector<uint32_t> keys;
  std::string hex;  // derived by hand from the portable format description
};

// Portable format: without run containers, cookie 12346 (3a300000) + container count (uint32);
// with runs, cookie 12347 | (count-1) << 16 + a run-flag bitset. Then per container key and
// cardinality-1 (uint16 each); offsets (uint32) unless runs are present and count < 4; then the
// containers: arrays as uint16 values, bitsets as 8 KiB, runs as count + (start, length-1).
std::vector<GoldenCase> GoldenCases() {
  // Four containers (high halves 0 to 3), each holding the low values 0 to 9, so 40 keys in all.
  std::vector<uint32_t> runs4;
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t v = 0; v < 10; ++v) runs4.push_back((k << 16) + v);
  }
  // Values 1 to 100 share the container whose high half is 0; the two added values land in the
  // container whose high half is 1.
  std::vector<uint32_t> hundred;
  for (uint32_t v = 1; v <= 100; ++v) hundred.push_back(v);
  hundred.push_back(0x10005);
  hundred.push_back(0x10009);
  // Every even value from 0 to 8192, which is 4097 keys in one container, for the bitset case.
  std::vector<uint32_t> evens;
  for (uint32_t v = 0; v <= 8192; v += 2) evens.push_back(v);
  // Fields kept apart: cookie, count or run flags, descriptions, offsets, container data.
  // clang-format off
  return {
      {"empty", {}, "3a300000" "00000000"},
      {"one array value", {7}, "3a300000" "01000000" "00000000" "10000000" "0700"},
      {"run then array, no offsets",
       hundred,
       "3b300100" "01" "00006300" "01000100" "0100" "0100" "6300" "0500" "0900"},
      {"four runs, with offsets",
       runs4,
       "3b300300" "0f" "00000900" "01000900" "02000900" "03000900" "25000000" "2b000000"
       "31000000" "37000000" +
           Repeat("0100" "0000" "0900", 4)},
      {"bitset container",
       evens,
       "3a300000" "01000000" "00000010" "10000000" + Repeat("55", 1024) + "01" +
           Repeat("00", 8192 - 1025)},
  };
  // clang-format on
}

TEST(PortableBitmap, EncodesAndDecodesTheFormatByteForByte) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    ConcurrentBitmap b;
    // Add must return true for every key; a refused key would make the byte comparison
    // meaningless.
    for (uint32_t k : c.keys) ASSERT_TRUE(b.Add(k));
    ConcurrentBitmap::Snapshot snap = b.TakeSnapshot();
    EXPECT_EQ(Hex(snap.bytes), c.hex);
    EXPECT_EQ(snap.cardinality, c.keys.size());

    // Decoding the hand-made bytes gives exactly the key set.
    auto decoded = DecodePortableBitmap(Unhex(c.hex));
    ASSERT_TRUE(decoded.ok()) << decoded.error().details;
    // A cardinality equal to the key count, plus containment of every key, means the decoded set
    // holds no extra values.
    EXPECT_EQ(decoded.value().cardinality(), c.keys.size());
    for (uint32_t k : c.keys) EXPECT_TRUE(decoded.value().contains(k)) << k;
  }
}

TEST(PortableBitmap, RejectsMalformedInputWithoutThrowing) {
  // Prefixes of the four-run file end inside the header, the run flags, the descriptions, the
  // offsets and the run data, so truncation is tried in every section.
  const std::string runs = Unhex(GoldenCases()[3].hex);
  const std::string one = Unhex(GoldenCases()[1].hex);
  struct Case {
    std::string name;
    std::string data;
  };
  std::vector<Case> cases = {
      {"empty file", ""},
      {"garbage", "garbage!!!!!!!!!!"},
      {"trailing byte", one + "x"},
      // Two array values out of order / repeated: the decoder itself accepts these.
      {"unordered values", Unhex("3a300000"
                                 "01000000"
                                 "00000100"
                                 "10000000"
                                 "0900"
                                 "0700")},
      {"repeated values", Unhex("3a300000"
                                "01000000"
                                "00000100"
                                "10000000"
                                "0700"
                                "0700")},
      {"count beyond data", Unhex("3a300000"
                                  "ffff0000")},
  };
  // Every length from 1 byte up to one byte short of the whole file.
  for (size_t n = 1; n < runs.size(); ++n) {
    cases.push_back({"truncated to " + std::to_string(n), runs.substr(0, n)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodePortableBitmap(c.data);
    // Each case must come back as an error value; a throw would end the test before these checks.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().code, kLocationCacheLoadFailed);
  }
}

TEST(ConcurrentBitmap, SizeEstimateCountsEachContainerPlusTwo) {
  struct Case {
    const char* name;
    std::vector<uint32_t> keys;
    uint64_t size;
  };
  std::vector<uint32_t> run;
  for (uint32_t v = 0; v < 1000; ++v) run.push_back(v);
  std::vector<uint32_t> evens;
  for (uint32_t v = 0; v <= 8192; v += 2) evens.push_back(v);
  // The expected sizes follow the rule in the test name: 8 bytes overall, then each container's
  // data plus 2. For {1, 2, 0x20000}, the first container holds two values (4 + 2) and the second
  // holds one (2 + 2), giving 20.
  const std::vector<Case> cases = {
      {"empty", {}, 8},
      {"two arrays", {1, 2, 0x20000}, 8 + (4 + 2) + (2 + 2)},
      {"one run after optimise", run, 8 + (2 + 4) + 2},
      {"bitset", evens, 8 + 8192 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrentBitmap b;
    for (uint32_t k : c.keys) ASSERT_TRUE(b.Add(k));
    // Called on every case, so the contiguous keys 0 to 999 become one run (a count plus one pair,
    // 2 + 4) before the estimate is taken.
    b.RunOptimize();
    EXPECT_EQ(b.GetSizeInBytes(), c.size);
  }
}

TEST(ConcurrentBitmap, DirtyFlagSurvivesAdditionsDuringAWrite) {
  ConcurrentBitmap b;
  EXPECT_FALSE(b.IsDirty());
  ASSERT_TRUE(b.Add(5));
  EXPECT_TRUE(b.IsDirty());

  // The snapshot records the version it captured. The later Add changes the bitmap, so clearing
  // against the old version must fail and the flag stays set.
  auto snap = b.TakeSnapshot();
  ASSERT_TRUE(b.Add(6));  // arrives while the snapshot is being written
  EXPECT_FALSE(b.ClearDirtyIf(snap.version));
  EXPECT_TRUE(b.IsDirty());
  // A dirty bitmap cannot be retired.
  EXPECT_FALSE(b.RetireIfClean());

  snap = b.TakeSnapshot();
  // Re-adding a key that is already present is not a change, so the version stays at the
  // snapshot's and the conditional clear succeeds.
  ASSERT_TRUE(b.Add(6));  // already present: not a change
  EXPECT_TRUE(b.ClearDirtyIf(snap.version));
  EXPECT_FALSE(b.IsDirty());

  std::string sink;
  // Nothing has changed since the snapshot, so WriteTo produces the same bytes and returns their
  // count.
  EXPECT_EQ(b.WriteTo(sink), static_cast<int64_t>(snap.bytes.size()));
  EXPECT_EQ(sink, snap.bytes);
}

TEST(ConcurrentBitmap, RetiredBitmapRefusesKeysButStillAnswers) {
  ConcurrentBitmap b;
  ASSERT_TRUE(b.Add(1));
  // Retirement needs a clean bitmap, hence the explicit clear first.
  b.ClearDirty();
  ASSERT_TRUE(b.RetireIfClean());
  // After retirement Add returns false and does not store the key, while keys added earlier are
  // still found.
  EXPECT_FALSE(b.Add(2));
  EXPECT_FALSE(b.Contains(2));
  EXPECT_TRUE(b.Contains(1));
  EXPECT_FALSE(b.IsDirty());
}

}  // namespace
}  // namespace sv
