/*
 * Tests ScrubSecrets on JSON that parses, where string values and member names are scrubbed but
 * numbers are not, and on text that does not parse, checking both the output and the replacement
 * count.
 */
#include "diagnostics/secret_scrub.h"

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

TEST(SecretScrubTest, ReplacesSecretsInValuesAndNamesKeepingOrder) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> secrets;
    std::string want;
    size_t replaced;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing to do", R"({"b":1,"a":"x"})", {"s3cr3t"}, R"({"b":1,"a":"x"})", 0},
           {"value and order",
            R"({"z":"key=s3cr3t;","a":["s3cr3t s3cr3t"]})",
            {"s3cr3t"},
            R"({"z":"key=********;","a":["******** ********"]})",
            3},
           {"member name", R"({"s3cr3t":1,"b":2})", {"s3cr3t"}, R"({"********":1,"b":2})", 1},
           {"escaped secret", R"({"a":"x\"q\\uo\"x"})", {"\"q\\uo\""}, R"({"a":"x********x"})", 1},
           {"short secrets are not searched", R"({"a":"abc"})", {"abc", ""}, R"({"a":"abc"})", 0},
           {"numbers untouched", R"({"a":12345})", {"12345"}, R"({"a":12345})", 0},
       }) {
    SCOPED_TRACE(c.name);
    // Starting at 99 shows that the count is written even when nothing is replaced.
    size_t replaced = 99;
    EXPECT_EQ(ScrubSecrets(c.json, c.secrets, &replaced), c.want);
    EXPECT_EQ(replaced, c.replaced);
  }
}

TEST(SecretScrubTest, TextThatDoesNotParseIsScrubbedInRawAndEscapedForms) {
  size_t replaced = 0;
  // The text does not parse; the secret appears escaped in "a" and raw in "b", so each form counts
  // once, giving 2.
  std::string got = ScrubSecrets(R"({"a":"p\"w1234", "b":"p"w1234)", {"p\"w1234"}, &replaced);
  EXPECT_EQ(got.find("w1234"), std::string::npos) << got;
  EXPECT_EQ(replaced, 2u);
}

}  // namespace
}  // namespace sv::diagnostics
