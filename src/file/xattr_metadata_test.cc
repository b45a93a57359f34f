/*
 * Tests the metadata attribute encoders and decoders against fixed expectations. The fixture
 * installs one MAC key, valid from kEpoch, through the same Base64 JSON form that
 * UnmarshalXattrMac reads, and its V2 and V3 helpers build valid records for the other tests to
 * decode or damage. The layout test compares bytes with a Python oracle run as a child process.
 * The other tests cover field round trips, single flipped bytes, length rules, legacy text
 * parsing, the downgrade rule, writer selection and random input. The last test checks the layout
 * of the legacy marker paths.
 */
#include "file/xattr_metadata.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "file/testing_oracle.h"

namespace sv::file {
namespace {

using oracle::ToHex;

// Fixed 32-byte digest 0xa0, 0xa3, 0xa6, and so on; the last byte is 0xa0 + 31 * 3 = 0xfd, so no
// byte wraps.
std::array<uint8_t, 32> Digest() {
  std::array<uint8_t, 32> d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xa0 + i * 3);
  return d;
}

// Copies the bytes into a string so ToHex, Base64Encode and string comparisons can take them.
std::string AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Builds the JSON group UnmarshalXattrMac accepts: one key made of 32 copies of `fill`,
// Base64-encoded, with its epoch.
nlohmann::json KeyGroup(uint8_t fill, int64_t epoch) {
  return {{"keys",
           {{{"key", Base64Encode(std::string(32, static_cast<char>(fill)))}, {"epoch", epoch}}}}};
}

class XattrMetadataTest : public ::testing::Test {
 protected:
  // key_ holds the same 32 bytes as the registered key; only the layout test uses it, passing it
  // to the oracle so the oracle can compute the MAC on its own.
  void SetUp() override {
    key_.fill(0x5c);
    ASSERT_TRUE(
        keys_
            .UnmarshalXattrMac(
                {{"keys", {{{"key", Base64Encode(std::string(32, '\x5c'))}, {"epoch", kEpoch}}}}})
            .ok());
  }
  // A valid version 3 record processed at `ptime`.
  std::vector<uint8_t> V3(int64_t ptime, std::vector<uint8_t> leading = {'<', '?', 'p', 'h', 'p'}) {
    // The buffer is sized for the largest record and then cut to the returned length, so decoders
    // see exactly one record with no trailing bytes.
    std::vector<uint8_t> buf(kMaxXattrMetadataLen);
    // The pool is dereferenced unchecked, so `ptime` must be at or after kEpoch, where the single
    // key applies.
    auto n = EncodeXattrMetadataV3(buf, 0x1122334455667788ull, Digest(), 4096, 77, ptime, true,
                                   leading, *keys_.PoolForTimestamp(ptime));
    EXPECT_TRUE(n.ok());
    buf.resize(n.value());
    return buf;
  }
  std::vector<uint8_t> V2(int64_t ctime, std::vector<uint8_t> leading = {0x7f, 'E', 'L', 'F'}) {
    std::vector<uint8_t> buf(kMaxXattrMetadataLen);
    // The processing time is always ctime + 5, so RoundTrips expects 1005 for a ctime of 1000.
    auto n =
        EncodeXattrMetadataV2(buf, 0xdeadbeef, Digest(), ctime, 10, 11, ctime + 5, false, leading);
    EXPECT_TRUE(n.ok());
    buf.resize(n.value());
    return buf;
  }

  // Unix milliseconds, like every time field in these records.
  static constexpr int64_t kEpoch = 1'700'000'000'000;
  MacKeyBytes key_;
  XattrMacKeyRegistry keys_;
};

// The cases cover no leading bytes and the 8-byte maximum, sizes 0, -1 and INT64_MAX, a negative
// ctime and inode UINT64_MAX, so sign and width errors in the packing would show.
TEST_F(XattrMetadataTest, LayoutsMatchThePythonStructOracle) {
  struct Case {
    std::vector<uint8_t> leading;
    bool magic;
    int64_t size;
  } cases[] = {{{}, false, 0},
               {{'<', '?'}, true, 1},
               {{1, 2, 3, 4, 5, 6, 7, 8}, false, -1},
               {{0xff}, true, INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leading.size());
    std::vector<uint8_t> buf(kMaxXattrMetadataLen);
    auto n2 = EncodeXattrMetadataV2(buf, 0xfedcba98u, Digest(), -5, c.size, UINT64_MAX,
                                    1'234'567'890'123, c.magic, c.leading);
    ASSERT_TRUE(n2.ok());
    // The record grows by exactly one byte per leading byte above its fixed base.
    EXPECT_EQ(n2.value(), 71 + c.leading.size());
    // The oracle takes decimal arguments: 4275878552 is 0xfedcba98.
    std::string want2 = oracle::RunChild(
        {"/usr/bin/python3", oracle::LayoutOracle(), "v2", "4275878552", ToHex(AsString(Digest())),
         "-5", std::to_string(c.size), std::to_string(UINT64_MAX), "1234567890123",
         c.magic ? "1" : "0", ToHex(AsString(c.leading))});
    // An empty result means the child did not run, which must fail rather than compare against
    // nothing.
    ASSERT_FALSE(want2.empty()) << "oracle did not run";
    EXPECT_EQ(ToHex(AsString(std::span(buf.data(), n2.value()))), want2);

    // The pool is taken for kEpoch while the record says kEpoch + 9; both times select the one
    // key, which the oracle also gets.
    auto n3 = EncodeXattrMetadataV3(buf, 0x8877665544332211ull, Digest(), c.size, 42, kEpoch + 9,
                                    c.magic, c.leading, *keys_.PoolForTimestamp(kEpoch));
    ASSERT_TRUE(n3.ok());
    EXPECT_EQ(n3.value(), 99 + c.leading.size());
    std::string want3 = oracle::RunChild(
        {"/usr/bin/python3", oracle::LayoutOracle(), "v3", std::to_string(0x8877665544332211ull),
         ToHex(AsString(Digest())), std::to_string(c.size), "42", std::to_string(kEpoch + 9),
         c.magic ? "1" : "0", ToHex(AsString(c.leading)), ToHex(AsString(key_))});
    ASSERT_FALSE(want3.empty()) << "oracle did not run";
    EXPECT_EQ(ToHex(AsString(std::span(buf.data(), n3.value()))), want3);
  }
}

TEST_F(XattrMetadataTest, RoundTrips) {
  auto v3 = DecodeXattrMetadata(V3(kEpoch + 100), keys_, std::nullopt);
  ASSERT_TRUE(v3.ok()) << v3.error().details;
  const XattrMetadata& m = v3.value();
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(m.location_hash, 0x1122334455667788ull);
  EXPECT_EQ(m.Sha256Hex(), ToHex(AsString(Digest())));
  // Version 3 has no ctime field, so the decoder leaves it at 0.
  EXPECT_EQ(m.ctime, 0);
  EXPECT_EQ(m.size, 4096);
  EXPECT_EQ(m.inode, 77u);
  EXPECT_EQ(m.processing_time, kEpoch + 100);
  EXPECT_TRUE(m.magic_byte_mismatch);
  EXPECT_EQ(m.LeadingBytes(), "<?php");

  XattrMetadataTest::TearDown();
  // An empty registry switches off the downgrade rule, so the version 2 record decodes even with
  // no file ctime.
  XattrMacKeyRegistry none;
  auto v2 = DecodeXattrMetadata(V2(1000), none, std::nullopt);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2.value().version, 2);
  EXPECT_EQ(v2.value().location_hash, 0xdeadbeefu);
  EXPECT_EQ(v2.value().ctime, 1000);
  EXPECT_EQ(v2.value().size, 10);
  EXPECT_EQ(v2.value().inode, 11u);
  EXPECT_EQ(v2.value().processing_time, 1005);
  EXPECT_FALSE(v2.value().magic_byte_mismatch);
  EXPECT_EQ(v2.value().LeadingBytes(), std::string("\x7f"
                                                   "ELF"));
}

// Flips the low and the high bit of every byte of a 104-byte record (99 + 5 leading bytes), and
// each change must be refused.
TEST_F(XattrMetadataTest, EveryFlippedByteOfAV3RecordIsDistrusted) {
  const auto good = V3(kEpoch + 100);
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " flip " << int(flip));
      auto bad = good;
      bad[i] ^= flip;
      auto r = DecodeXattrMetadata(bad, keys_, std::nullopt);
      ASSERT_FALSE(r.ok());
      // 3 ^ 0x01 is 2, but 104 bytes is outside 71..79, so the value goes to the version 1 text
      // parser; 3 ^ 0x80 is not a binary version either.
      if (i == 0) {
        // No longer version 3: read as a legacy record, which the keys reject.
        EXPECT_TRUE(r.error().code == "invalid_xattr_metadata" ||
                    r.error().code == "xattr_downgrade_rejected" ||
                    r.error().code == "invalid_binary_length");
      } else if (i == 66) {
        // Offset 66 holds the leading-byte count; 5 ^ 1 = 4 and 5 ^ 0x80 = 133 both disagree with
        // 104 - 99 = 5.
        EXPECT_EQ(r.error().code, "invalid_binary_length");
      } else if (i >= 57 && i < 65) {
        // A changed processing time may precede the key's epoch (or turn negative).
        EXPECT_TRUE(r.error().code == "xattr_mac_fail_probable_tamper" ||
                    r.error().code == "xattr_mac_key_unavailable");
      } else {
        // Every other byte, the magic flag at offset 65 included, is covered by the MAC.
        EXPECT_EQ(r.error().code, "xattr_mac_fail_probable_tamper");
      }
    }
  }
}

TEST_F(XattrMetadataTest, LengthRules) {
  // 99 + 3 = 102 bytes, count byte 3 at offset 66.
  auto v3 = V3(kEpoch, {1, 2, 3});  // 102 bytes
  auto with_n = [](std::vector<uint8_t> v, uint8_t n) {
    v[66] = n;
    return v;
  };
  auto resized = [](std::vector<uint8_t> v, size_t len) {
    v.resize(len, 0);
    return v;
  };
  // Padding with zeros past the end leaves offsets 0..66 unchanged, so only the length and count
  // checks decide.
  auto nine = resized(v3, 108);  // keeps a processing time that has a key
  // 99 + 9 = 108 agrees with the count, so only the 8-byte limit on leading bytes can reject this
  // case.
  nine[66] = 9;
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    std::string code;
  } cases[] = {
      {"n = 9 with 108 bytes", nine, "invalid_binary_length"},
      {"one byte short", resized(v3, 101), "invalid_binary_length"},
      {"one byte long", resized(v3, 103), "invalid_binary_length"},
      {"n says 4", with_n(v3, 4), "invalid_binary_length"},
      {"n = 255", with_n(v3, 255), "invalid_binary_length"},
      {"98 bytes", resized(v3, 98), "invalid_binary_length"},
      {"64 bytes", resized(v3, 64), "invalid_binary_length"},
      {"v3 oversized", resized(v3, 4096), "invalid_binary_length"},
      {"empty", {}, "invalid_binary_length"},
  };
  // Each case must fail on length before any key lookup or MAC check; the empty value also counts
  // as a length error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeXattrMetadata(c.value, keys_, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST(XattrMetadataLegacy, VersionTwoAndOneDecoding) {
  std::vector<uint8_t> buf(kMaxXattrMetadataLen);
  std::array<uint8_t, 8> lead8{};
  // Eight zero leading bytes give 71 + 8 = 79, the top of the version 2 window.
  auto n = EncodeXattrMetadataV2(buf, 1, Digest(), 1, 2, 3, 4, false, lead8);
  ASSERT_TRUE(n.ok());
  std::vector<uint8_t> v2(buf.begin(), buf.begin() + static_cast<long>(n.value()));  // 79 bytes
  ASSERT_TRUE(XattrMetadataFromBinary(v2).ok());
  // The count byte still says 8, so 78 bytes must not pass as a shorter record.
  auto short_lead = std::vector<uint8_t>(v2.begin(), v2.end() - 1);  // n = 8, 78 bytes
  EXPECT_EQ(XattrMetadataFromBinary(short_lead).error().code, "invalid_binary_length");
  auto eighty = v2;
  eighty.push_back(0);  // 80 bytes starting with 2: tried as hex text and fails
  EXPECT_EQ(XattrMetadataFromBinary(eighty).error().code, "invalid_xattr_metadata");

  // A version 1 value is the hex text of one line of space-separated tokens.
  auto hex = [](const std::string& line) {
    std::string h = ToHex(line);
    return std::vector<uint8_t>(h.begin(), h.end());
  };
  const std::string sha = ToHex(AsString(Digest()));
  // Token order, as the expectations show: version, hash hex, "x", ctime 1000, size 20, processing
  // time 3000, inode 44, magic flag, Base64 of the leading bytes.
  auto v1 =
      XattrMetadataFromBinary(hex("1 " + sha + " x 1000 20 3000 44 true " + Base64Encode("<?php")));
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1.value().version, 1);
  EXPECT_EQ(v1.value().Sha256Hex(), sha);
  EXPECT_EQ(v1.value().ctime, 1000);
  EXPECT_EQ(v1.value().size, 20);
  EXPECT_EQ(v1.value().processing_time, 3000);
  EXPECT_EQ(v1.value().inode, 44u);
  EXPECT_TRUE(v1.value().magic_byte_mismatch);
  EXPECT_EQ(v1.value().LeadingBytes(), "<?php");
  // Version 1 carries no location hash, so it stays 0.
  EXPECT_EQ(v1.value().location_hash, 0u);

  // "|" in the hash and leading-bytes slots means absent: has_sha256 stays false and leading_len
  // 0.
  auto pipes = XattrMetadataFromBinary(hex("1 | x 1 2 3 4 false |"));
  ASSERT_TRUE(pipes.ok());
  EXPECT_FALSE(pipes.value().has_sha256);
  EXPECT_EQ(pipes.value().Sha256Hex(), "");
  EXPECT_EQ(pipes.value().leading_len, 0);

  // A line must have exactly nine tokens separated by single spaces; each line below breaks one
  // rule.
  const std::string bad_lines[] = {
      "2 | x 1 2 3 4 false |",                             // version
      "1 | x 1 2 3 4 false",                               // eight tokens
      "1 | x 1 2 3 4 false | extra",                       // ten tokens
      "1 | x 1  2 3 4 false |",                            // double space
      "1 | x a 2 3 4 false |",                             // not a number
      "1 | x 1 2 3 -4 false |",                            // negative inode
      "1 | x 1 2 3 4 maybe |",                             // not a boolean
      "1 abc x 1 2 3 4 false |",                           // short hash
      "1 | x 1 2 3 4 false " + Base64Encode("123456789"),  // nine leading bytes
      "1 | x 1 2 3 4 false ***",                           // not Base64
      "1 | x 99999999999999999999 2 3 4 false |",          // overflow
  };
  for (const auto& line : bad_lines) {
    SCOPED_TRACE(line);
    auto r = XattrMetadataFromBinary(hex(line));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "invalid_xattr_metadata");
  }
  // Not hex digits, and an odd number of hex digits, both fail before any token parsing.
  const std::vector<uint8_t> not_hex = {'z', 'z'};
  EXPECT_FALSE(XattrMetadataFromBinary(not_hex).ok());
  const std::vector<uint8_t> odd = {'3', '1', '2'};
  EXPECT_FALSE(XattrMetadataFromBinary(odd).ok());
}

TEST_F(XattrMetadataTest, DowngradeRule) {
  // With kEpoch = 1,700,000,000,000 the cut-off is 1,699,999,700,000.
  const int64_t cutoff = kEpoch - kDowngradeMarginMs;
  struct Case {
    const char* name;
    int64_t record_ctime;
    std::optional<int64_t> file_ctime;
    bool accepted;
  } cases[] = {
      {"both before the cut-off", cutoff - 1, cutoff - 1, true},
      {"record at the cut-off", cutoff, cutoff - 1, false},
      {"file touched at the cut-off", cutoff - 1, cutoff, false},
      {"file touched since (chmod)", cutoff - 10'000, kEpoch + 50, false},
      {"record after the epoch", kEpoch + 1, cutoff - 1, false},
      {"no stat", cutoff - 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeXattrMetadata(V2(c.record_ctime), keys_, c.file_ctime);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error().code, "xattr_downgrade_rejected");
    }
  }
  // Without keys legacy records are taken as they are.
  XattrMacKeyRegistry none;
  // A record newer than the epoch and with no file ctime passes when the registry has no keys.
  EXPECT_TRUE(DecodeXattrMetadata(V2(kEpoch + 1), none, std::nullopt).ok());
}

TEST_F(XattrMetadataTest, V3BeforeEveryEpochHasNoKey) {
  // Forge a record stamped before the epoch but MACed with the key.
  std::vector<uint8_t> buf(kMaxXattrMetadataLen);
  // The MAC itself is right, but the decoder picks the key by the stamped time, and before kEpoch
  // there is none, so the result is "key unavailable" rather than tamper.
  auto n = EncodeXattrMetadataV3(buf, 1, Digest(), 1, 1, kEpoch - 1, false, {},
                                 *keys_.PoolForTimestamp(kEpoch));
  ASSERT_TRUE(n.ok());
  buf.resize(n.value());
  auto r = DecodeXattrMetadata(buf, keys_, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "xattr_mac_key_unavailable");
  EXPECT_EQ(r.error().details.find("no MAC key available to verify this xattr for its timestamp") !=
                std::string::npos,
            true);
}

TEST_F(XattrMetadataTest, OtherKeyFailsTheMac) {
  XattrMacKeyRegistry other;
  // A key of the same epoch but other bytes: the pool is found and the MAC fails.
  ASSERT_TRUE(other.UnmarshalXattrMac(KeyGroup(0x11, kEpoch)).ok());
  auto r = DecodeXattrMetadata(V3(kEpoch + 1), other, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "xattr_mac_fail_probable_tamper");
}

TEST_F(XattrMetadataTest, WritersRefuseBadFieldsAndSmallBuffers) {
  std::vector<uint8_t> buf(kMaxXattrMetadataLen);
  std::array<uint8_t, 31> short_digest{};
  std::array<uint8_t, 9> nine{};
  auto pool = keys_.PoolForTimestamp(kEpoch);
  // A 31-byte digest is refused by both writers with the same code.
  EXPECT_EQ(EncodeXattrMetadataV2(buf, 0, short_digest, 0, 0, 0, 0, false, {}).error().code,
            "invalid_sha256_hash_length");
  EXPECT_EQ(EncodeXattrMetadataV3(buf, 0, short_digest, 0, 0, 0, false, {}, *pool).error().code,
            "invalid_sha256_hash_length");
  EXPECT_EQ(EncodeXattrMetadataV2(buf, 0, Digest(), 0, 0, 0, 0, false, nine).error().details,
            "invalid LeadingBytes length");
  EXPECT_EQ(EncodeXattrMetadataV3(buf, 0, Digest(), 0, 0, 0, false, nine, *pool).error().details,
            "invalid LeadingBytes length");
  // 98 bytes is one short of the 99-byte base even with no leading bytes.
  std::vector<uint8_t> small(98);
  EXPECT_FALSE(EncodeXattrMetadataV3(small, 0, Digest(), 0, 0, 0, false, {}, *pool).ok());
}

TEST_F(XattrMetadataTest, WritesVersionThreeOnlyOnceAKeyApplies) {
  std::vector<uint8_t> buf(kMaxXattrMetadataLen);
  // At kEpoch - 1 no key applies, so the writer falls back to version 2: version byte 2 and 71
  // bytes with no leading bytes.
  auto before =
      EncodeXattrMetadataForNow(buf, keys_, kEpoch - 1, 7, 8, Digest(), 5, 6, 9, false, {});
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(before.value(), 71u);
  // From kEpoch itself a key applies: version byte 3 and 99 bytes.
  auto after = EncodeXattrMetadataForNow(buf, keys_, kEpoch, 7, 8, Digest(), 5, 6, 9, false, {});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(after.value(), 99u);
}

TEST_F(XattrMetadataTest, HostileValuesNeverDecodeAsTrusted) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Lengths 0..129 cover both binary windows and the version 1 path.
    std::vector<uint8_t> v(rng() % 130);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    // Even iterations force the version byte: i = 0 gives 2 + 0 = 2, i = 2 gives 2 + 1 = 3.
    if (!v.empty() && i % 2 == 0) v[0] = static_cast<uint8_t>(2 + i % 4 / 2);  // 2 or 3
    auto r = DecodeXattrMetadata(v, keys_, kEpoch);
    // Nothing random can carry a valid MAC, and legacy records are newer than the cut-off.
    EXPECT_FALSE(r.ok() && r.value().version == 3);
  }
}

// The path is hex-encoded under agent_dir/kind; "/a" becomes 2f61, and 10 path bytes make one
// 20-digit component, with the 11th starting a new one.
TEST(GetEncodedPath, Layouts) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/a", "/d/log/2f61"},
      {"0123456789", "/d/log/30313233343536373839"},
      {"0123456789a", "/d/log/30313233343536373839/61"},
      {"0123456789abcdefghij", "/d/log/30313233343536373839/6162636465666768696a"},
      {"0123456789abcdefghijk", "/d/log/30313233343536373839/6162636465666768696a/6b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetEncodedPath("/d", "log", c.path), c.want);
  }
  // Long paths: the hex split every 10 characters, never ending with '/'.
  std::string long_path(200, 'x');
  std::string got = GetEncodedPath("/d", "block", long_path);
  ASSERT_EQ(got.rfind("/d/block/7878787878/", 0), 0u);
  EXPECT_NE(got.back(), '/');
  std::string joined;
  // substr(9) drops "/d/block/"; joining the remaining components must give the hex of the whole
  // path, so the split loses and reorders nothing.
  for (char c : got.substr(9)) {
    if (c != '/') joined += c;
  }
  EXPECT_EQ(joined, ToHex(long_path));
  // 9 for the prefix, 400 hex digits for 200 bytes, and 39 separators: 40 components of 10 digits
  // each, like the first one checked above.
  EXPECT_EQ(got.size(), 9 + 400 + 39u);
}

}  // namespace
}  // namespace sv::file
