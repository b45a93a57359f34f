/*
 * Tests the MAC key registry, key sorting, hasher pools, startup installation and redaction. Every
 * test key is 32 copies of one byte, so a key is named by its fill byte. Group builds a settings
 * group in the wire shape, with Base64 keys in the order given. PoolIsKey tells which key a pool
 * holds by comparing its tag with a one-shot keyed hash. Several cases run on a registry that
 * already holds a key, to show that rejected input leaves it unchanged.
 */
#include "file/xattr_mac_keys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/blake3.h"
#include "base/counter_capture.h"

namespace sv::file {
namespace {

MacKeyBytes Key(uint8_t fill) {
  MacKeyBytes k;
  k.fill(fill);
  return k;
}

std::string B64(const MacKeyBytes& k) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// The result is {"keys":[{"key":..., "epoch":...}, ...]}, matching what UnmarshalXattrMac reads.
nlohmann::json Group(std::vector<std::pair<MacKeyBytes, int64_t>> keys) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& [k, e] : keys) list.push_back({{"key", B64(k)}, {"epoch", e}});
  return {{"keys", list}};
}

// Collects the counters posted while it lives.
// Which installed key a pool holds: compare its tag with a fresh keyed hash.
bool PoolIsKey(const std::shared_ptr<const KeyedMacPool>& pool, const MacKeyBytes& key) {
  // A null pool never matches. Otherwise the pool's tag for a fixed three-byte message must equal
  // Blake3Keyed::Mac with `key`.
  const uint8_t msg[] = {1, 2, 3};
  return pool && pool->Compute(msg) == Blake3Keyed::Mac(key, msg);
}

// Epochs count as inclusive lower bounds. 999 has no key, 1000 through 1999 give key 1, and 2000
// onward gives key 2.
TEST(XattrMacKeyRegistry, ChoosesTheKeyOfTheTimestamp) {
  XattrMacKeyRegistry reg;
  EXPECT_FALSE(reg.LowestEpoch().has_value());
  EXPECT_EQ(reg.PoolForTimestamp(1'000'000), nullptr);
  // Given out of order: the registry sorts.
  ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(2), 2000}, {Key(1), 1000}})).ok());
  EXPECT_EQ(reg.LowestEpoch(), 1000);
  struct Case {
    int64_t t;
    int want;  // key fill, 0 for none
  } cases[] = {{500, 0}, {999, 0}, {1000, 1}, {1500, 1}, {1999, 1}, {2000, 2}, {2500, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto pool = reg.PoolForTimestamp(c.t);
    if (c.want == 0) {
      EXPECT_EQ(pool, nullptr);
    } else {
      EXPECT_TRUE(PoolIsKey(pool, Key(static_cast<uint8_t>(c.want))));
    }
  }
}

// The three keys share epoch 1000 and sort by key bytes as 3, 5, 9. PoolForTimestamp keeps the
// last key not after 1000, which is key 9. All three stay installed, and one counter is posted for
// the list.
TEST(XattrMacKeyRegistry, DuplicateEpochsUseTheKeyThatSortsLastAndAreCounted) {
  CounterCapture counters;
  XattrMacKeyRegistry reg;
  ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(9), 1000}, {Key(3), 1000}, {Key(5), 1000}})).ok());
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_TRUE(PoolIsKey(reg.PoolForTimestamp(1000), Key(9)));
  EXPECT_EQ(counters.Count("xattr_mac_duplicate_epoch"), 1);
}

// The ties at 10 and at 30 are ordered by the first key byte. The return value is the greater
// duplicated epoch, 30. The second list shares key bytes but not epochs, so it reports no
// duplicate.
TEST(SortXattrMacKeys, ReturnsTheLastDuplicatedEpoch) {
  std::vector<XattrMacKey> keys = {
      {Key(1), 30}, {Key(2), 10}, {Key(0), 30}, {Key(4), 10}, {Key(5), 20}};
  EXPECT_EQ(SortXattrMacKeys(keys), 30);
  std::vector<std::pair<int64_t, uint8_t>> got;
  for (auto& k : keys) got.emplace_back(k.epoch, k.key[0]);
  EXPECT_EQ(
      got, (std::vector<std::pair<int64_t, uint8_t>>{{10, 2}, {10, 4}, {20, 5}, {30, 0}, {30, 1}}));
  std::vector<XattrMacKey> unique = {{Key(1), 2}, {Key(1), 1}};
  EXPECT_EQ(SortXattrMacKeys(unique), 0);
}

// In the 31-byte case the first element is valid, yet the whole list is rejected. "epoch as text"
// is not a number, so it reads as epoch 0. An empty `code` marks input that is accepted as a
// no-op.
TEST(XattrMacKeyRegistry, BadListsChangeNothing) {
  const std::string short_key = Base64Encode(std::string(31, 'k'));
  const std::string long_key = Base64Encode(std::string(33, 'k'));
  struct Case {
    const char* name;
    nlohmann::json group;
    std::string code;  // empty: accepted without change
  } cases[] = {
      {"31-byte key",
       {{"keys", {{{"key", B64(Key(7))}, {"epoch", 5}}, {{"key", short_key}, {"epoch", 6}}}}},
       "xattr_mac_malformed"},
      {"33-byte key", {{"keys", {{{"key", long_key}, {"epoch", 6}}}}}, "xattr_mac_malformed"},
      {"epoch 0", {{"keys", {{{"key", B64(Key(7))}, {"epoch", 0}}}}}, "xattr_mac_malformed"},
      {"epoch missing", {{"keys", {{{"key", B64(Key(7))}}}}}, "xattr_mac_malformed"},
      {"epoch as text",
       {{"keys", {{{"key", B64(Key(7))}, {"epoch", "5"}}}}},
       "xattr_mac_malformed"},
      {"key missing", {{"keys", {{{"epoch", 5}}}}}, "xattr_mac_malformed"},
      {"key not Base64", {{"keys", {{{"key", "!!!!"}, {"epoch", 5}}}}}, "base64_decode_error"},
      {"element not an object", {{"keys", {1}}}, "xattr_mac_keys_payload_malformed"},
      {"empty list", {{"keys", nlohmann::json::array()}}, ""},
      {"keys not a list", {{"keys", "x"}}, ""},
      {"no keys member", nlohmann::json::object(), ""},
      {"group not an object", nlohmann::json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XattrMacKeyRegistry reg;
    // Key 1 at 1000 is installed first, so each case can show that its input left that key and its
    // pool in place.
    ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(1), 1000}})).ok());
    auto before = reg.PoolForTimestamp(1000);
    Status s = reg.UnmarshalXattrMac(c.group);
    if (c.code.empty()) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.code(), c.code);
    }
    EXPECT_EQ(reg.size(), 1u);
    // Comparing pointers shows that the same pool object survived, not merely one with the same
    // key.
    EXPECT_EQ(reg.PoolForTimestamp(1000), before);
    EXPECT_EQ(reg.LowestEpoch(), 1000);
  }
}

// Resending identical keys must keep the same pool objects. After key 1 is replaced by key 3, time
// 1000 has no key, the lowest epoch moves to 2000, and 2500 still maps to key 2's original pool.
TEST(XattrMacKeyRegistry, ResendingReusesPoolsAndDropsAbsentKeys) {
  XattrMacKeyRegistry reg;
  ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(1), 1000}, {Key(2), 2000}})).ok());
  auto p1 = reg.PoolForTimestamp(1000);
  auto p2 = reg.PoolForTimestamp(2000);
  ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(1), 1000}, {Key(2), 2000}})).ok());
  EXPECT_EQ(reg.PoolForTimestamp(1000), p1);
  EXPECT_EQ(reg.PoolForTimestamp(2000), p2);
  // Key 1 dropped, key 3 new.
  ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(3), 3000}, {Key(2), 2000}})).ok());
  EXPECT_EQ(reg.PoolForTimestamp(1000), nullptr);
  EXPECT_EQ(reg.PoolForTimestamp(2500), p2);
  EXPECT_TRUE(PoolIsKey(reg.PoolForTimestamp(3000), Key(3)));
  EXPECT_EQ(reg.LowestEpoch(), 2000);
}

// The "absent group" case passes a JSON null, which is not an object, so it takes the missing-keys
// path. The "bad key" case decodes to too few bytes and is reported with the wrapped "xattr mac
// malformed" text.
TEST(InstallStartupXattrMacKeys, ErrorTexts) {
  struct Case {
    const char* name;
    nlohmann::json group;
    std::string code, details_prefix;
  } cases[] = {
      {"absent group", nullptr, "missing_xattr_mac_keys",
       "missing xattr MAC keys in settings during startup"},
      {"empty list",
       {{"keys", nlohmann::json::array()}},
       "missing_xattr_mac_keys",
       "missing xattr MAC keys in settings during startup"},
      {"bad key",
       {{"keys", {{{"key", "AAAA"}, {"epoch", 1}}}}},
       "invalid_xattr_mac_keys",
       "invalid xattr MAC keys in settings during startup: xattr mac malformed"},
      {"good", Group({{Key(1), 1}}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XattrMacKeyRegistry reg;
    Status s = InstallStartupXattrMacKeys(reg, c.group);
    if (c.code.empty()) {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(reg.size(), 1u);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code);
    // `rfind(prefix, 0) == 0` holds only when `details` starts with the prefix.
    EXPECT_EQ(s.error().details.rfind(c.details_prefix, 0), 0u) << s.error().details;
  }
}

// The high bit of each of the 32 bytes is flipped in turn, and every flip must fail. Tags of 31
// and 33 bytes must fail too.
TEST(KeyedMacPool, VerifyChecksEveryByteAndTheLength) {
  KeyedMacPool pool(Key(4));
  const uint8_t msg[] = {'h', 'e', 'l', 'l', 'o'};
  MacTag tag = pool.Compute(msg);
  EXPECT_EQ(tag, Blake3Keyed::Mac(Key(4), msg));
  EXPECT_TRUE(pool.Verify(msg, tag));
  for (size_t i = 0; i < tag.size(); ++i) {
    MacTag bad = tag;
    bad[i] ^= 0x80;
    EXPECT_FALSE(pool.Verify(msg, bad)) << i;
  }
  EXPECT_FALSE(pool.Verify(msg, std::span<const uint8_t>(tag.data(), 31)));
  std::vector<uint8_t> longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(pool.Verify(msg, longer));
}

// Four readers ask for time 1500 while the writer installs 200 lists. Each list keeps key 1 at
// 1000 and adds a different key at 5000, after 1500. Every reader must therefore always get key
// 1's pool, and a null or wrong pool seen during a swap sets `wrong`.
TEST(XattrMacKeyRegistry, ConcurrentMacsWhileKeysRotate) {
  XattrMacKeyRegistry reg;
  ASSERT_TRUE(reg.UnmarshalXattrMac(Group({{Key(1), 1000}})).ok());
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const uint8_t msg[] = {9, 9, 9};
      const MacTag want = Blake3Keyed::Mac(Key(1), msg);
      for (int i = 0; i < 2000; ++i) {
        auto pool = reg.PoolForTimestamp(1500);
        if (!pool || pool->Compute(msg) != want) wrong = true;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        reg.UnmarshalXattrMac(Group({{Key(1), 1000}, {Key(static_cast<uint8_t>(i + 2)), 5000}}))
            .ok());
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong);
}

// The dump is searched for key 1's Base64 to show that it is gone. The epochs and the unrelated
// "other" member must survive. The placeholder is 44 characters and decodes, the same shape as the
// Base64 of a 32-byte key.
TEST(RedactXattrMacSettings, KeysNeverLeave) {
  nlohmann::json settings = {{"xattr_mac", Group({{Key(1), 1000}, {Key(2), 2000}})}, {"other", 1}};
  RedactXattrMacSettings(settings);
  std::string dumped = settings.dump();
  EXPECT_EQ(dumped.find(B64(Key(1))), std::string::npos);
  EXPECT_EQ(settings["xattr_mac"]["keys"][0]["key"], std::string(kRedactedMacKey));
  EXPECT_EQ(settings["xattr_mac"]["keys"][1]["epoch"], 2000);
  EXPECT_EQ(settings["other"], 1);
  EXPECT_EQ(std::string(kRedactedMacKey).size(), 44u);
  EXPECT_TRUE(Base64Decode(kRedactedMacKey).ok());

  // An element that is a string, not an object, makes the group unparsable, so the group is
  // replaced whole.
  nlohmann::json bad = {{"xattr_mac", {{"keys", {"AAAA"}}}}};
  RedactXattrMacSettings(bad);
  EXPECT_EQ(bad["xattr_mac"], std::string(kRedactedMacKey));
}

}  // namespace
}  // namespace sv::file
