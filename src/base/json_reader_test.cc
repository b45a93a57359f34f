/*
 * Tests the JSON reading helpers: parse failures returned as values with the caller's code, member
 * reads by kind with absent and null as unset, wrong kinds naming the member, exact range checks
 * on integers, and truncation of doubles at the 64-bit edges.
 */
#include "base/json_reader.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv {
namespace {

TEST(JsonReaderTest, ParseReportsErrorsAsValues) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Each case gives the text and whether parsing must succeed. Surrounding white space is allowed,
  // while empty text, an unclosed object, trailing text, an invalid byte inside a string and a
  // long run of unclosed brackets must fail.
  const std::vector<Case> cases = {
      {R"({"a":1})", true},
      {" [1,2] \n", true},
      {"", false},
      {"{", false},
      {R"({"a":1} x)", false},
      {"\"\xff\"", false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = ParseJson(c.text, "task_decode_error");
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "task_decode_error");
      // rfind from position 0 returns 0 only when the details start with the "json: " prefix.
      EXPECT_EQ(r.error().details.rfind("json: ", 0), 0u) << r.error().details;
    }
  }
}

TEST(JsonReaderTest, MembersOfTheExpectedKind) {
  // Covers each kind plus an unknown member "extra", which the readers never look at.
  const auto doc = ParseJson(
      R"({"s":"x","b":true,"n":null,"i":-5,"u":18446744073709551615,"f":2.5,"o":{},"a":[],"extra":1})");
  ASSERT_TRUE(doc.ok());
  const auto& j = doc.value();

  auto s = GetString(j, "s");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), "x");
  auto absent = GetString(j, "missing");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
  auto null = GetString(j, "n");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.value().has_value());
  auto b = GetBool(j, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), true);
  auto f = GetDouble(j, "f");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), 2.5);
  auto o = GetObject(j, "o");
  ASSERT_TRUE(o.ok());
  EXPECT_NE(o.value(), nullptr);
  auto a = GetArray(j, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_NE(a.value(), nullptr);
  // A non-object document simply has no members.
  auto none = GetString(nlohmann::json::array(), "s");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  struct Wrong {
    std::string key;
    Status status;
  };
  // Each read asks for a kind the member does not have; the float f also fails as an integer
  // because it has a fraction.
  const std::vector<Wrong> wrong = {
      {"b", GetString(j, "b", "settings_error").status()},
      {"s", GetBool(j, "s", "settings_error").status()},
      {"s", GetDouble(j, "s", "settings_error").status()},
      {"a", GetObject(j, "a", "settings_error").status()},
      {"o", GetArray(j, "o", "settings_error").status()},
      {"f", GetInteger<int64_t>(j, "f", "settings_error").status()},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.key);
    ASSERT_FALSE(w.status.ok());
    EXPECT_EQ(w.status.error().code, "settings_error");
    // The message must name the member in quotes, as JsonKindError writes it.
    EXPECT_NE(w.status.error().details.find("\"" + w.key + "\""), std::string::npos)
        << w.status.error().details;
  }
}

TEST(JsonReaderTest, IntegersAreRangeChecked) {
  const auto j =
      ParseJson(
          R"({"neg":-1,"big":4294967296,"max":18446744073709551615,"min":-9223372036854775808,"u32":4294967295})")
          .value();
  EXPECT_EQ(GetInteger<int64_t>(j, "neg").value(), -1);
  EXPECT_FALSE(GetInteger<uint32_t>(j, "neg").ok());
  EXPECT_FALSE(GetInteger<uint64_t>(j, "neg").ok());
  EXPECT_FALSE(GetInteger<uint32_t>(j, "big").ok());
  EXPECT_EQ(GetInteger<uint32_t>(j, "u32").value(), 4294967295u);
  // 4294967295 exceeds int32's maximum of 2147483647, so the value that fits uint32 is rejected
  // here.
  EXPECT_FALSE(GetInteger<int32_t>(j, "u32").ok());
  EXPECT_EQ(GetInteger<uint64_t>(j, "max").value(), std::numeric_limits<uint64_t>::max());
  // The largest uint64 is stored as unsigned and exceeds int64's maximum.
  EXPECT_FALSE(GetInteger<int64_t>(j, "max").ok());
  EXPECT_EQ(GetInteger<int64_t>(j, "min").value(), std::numeric_limits<int64_t>::min());
  // An absent member is a success with no value, not an error.
  EXPECT_FALSE(GetInteger<int64_t>(j, "absent").value().has_value());
}

TEST(JsonReaderTest, TruncationRejectsWhatDoesNotFit) {
  struct Case {
    double d;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // -0.5 truncates to -0.0 and converts to 0. 2^63 is one past int64's range but fits uint64. 2^63
  // - 1024 is the largest double below 2^63 and fits both types. 2^64 fits neither.
  const std::vector<Case> cases = {
      {0.0, 0, 0},
      {1.9, 1, 1},
      {-1.9, -1, std::nullopt},
      {-0.5, 0, 0},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min(), std::nullopt},
      {9223372036854775808.0, std::nullopt, 9223372036854775808ull},
      {9223372036854774784.0, 9223372036854774784ll, 9223372036854774784ull},
      {18446744073709551616.0, std::nullopt, std::nullopt},
      {1e300, std::nullopt, std::nullopt},
      {inf, std::nullopt, std::nullopt},
      {-inf, std::nullopt, std::nullopt},
      {std::nan(""), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(TruncateToInt64(c.d), c.i64);
    EXPECT_EQ(TruncateToUint64(c.d), c.u64);
  }
  EXPECT_EQ(JsonNumberTruncatedToInt64(nlohmann::json(7.99)), 7);
  EXPECT_EQ(JsonNumberTruncatedToInt64(nlohmann::json(9223372036854775807ll)),
            9223372036854775807ll);
  // An unsigned integer above int64's range is rejected exactly rather than rounded through
  // double.
  EXPECT_EQ(JsonNumberTruncatedToInt64(nlohmann::json(18446744073709551615ull)), std::nullopt);
  EXPECT_EQ(JsonNumberTruncatedToInt64(nlohmann::json("7")), std::nullopt);
}

}  // namespace
}  // namespace sv
