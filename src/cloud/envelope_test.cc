/*
 * Tests the envelope writers by comparing exact JSON text, so any change to member order, omission
 * or escaping shows up. Each case writes members into a wrapping object through a shared helper
 * that also checks the writer's status.
 */
#include "cloud/envelope.h"

#include <gtest/gtest.h>

#include "base/corrected_clock.h"
#include "base/fake_clock.h"

namespace sv {
namespace {

// Wraps the members in an object so that each case's expected text is a complete JSON document; a
// writer error fails the test here before the text is compared.
std::string Write(const std::function<void(JsonWriter&)>& f) {
  JsonWriter w;
  w.BeginObject();
  f(w);
  w.EndObject();
  EXPECT_TRUE(w.status().ok());
  return w.str();
}

TEST(EnvelopeTest, ExactMembers) {
  // The context is given with "b" before "a", and '<' is in a value, so the expected output checks
  // both that keys are sorted and that '<' is escaped.
  Trace full{"t1", TraceSpan{"s1"}, nlohmann::json{{"b", 2}, {"a", "x<y"}}};
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string want;
  } cases[] = {
      {"trace with span and context", [&](JsonWriter& w) { w.Member("trace", full); },
       R"({"trace":{"id":"t1","span":{"id":"s1"},"context":{"a":"x\u003cy","b":2}}})"},
      {"trace with empty context",
       [](JsonWriter& w) {
         w.Member("trace", Trace{"t2", std::nullopt, nlohmann::json::object()});
       },
       R"({"trace":{"id":"t2"}})"},
      {"raw trace kept byte for byte",
       [](JsonWriter& w) { WriteTraceMember(w, R"({"id":"r", "x" : [1,2]})"); },
       R"({"trace":{"id":"r", "x" : [1,2]}})"},
      {"agent always the build version",
       [](JsonWriter& w) {
         // The second member passes a version that differs from the build one, to show that ToJson
         // ignores the field.
         WriteAgentMember(w);
         w.Member("a2", Agent{"0.0.1"});
       },
       R"({"agent":{"version":"4.3.82"},"a2":{"version":"4.3.82"}})"},
      {"event without category",
       [](JsonWriter& w) {
         w.Member("event", Event{"scan", ""});
       },
       R"({"event":{"module":"scan"}})"},
      {"event with category",
       [](JsonWriter& w) {
         w.Member("event", Event{"rasp", "sql"});
       },
       R"({"event":{"module":"rasp","category":"sql"}})"},
      {"positive timestamp kept", [](JsonWriter& w) { WriteTimestampMember(w, 42, FakeClock()); },
       R"({"@timestamp":42})"},
      {"stamped timestamp written as stamped",
       [](JsonWriter& w) { WriteStampedTimestampMember(w, 1700000000123); },
       R"({"@timestamp":1700000000123})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.write), c.want);
  }
}

// Two calls with no raw text and no trace must each produce an object holding only an id, 36
// characters long, and the two outputs must differ.
TEST(EnvelopeTest, MissingTraceGetsANewId) {
  const std::string a = Write([](JsonWriter& w) { WriteTraceMember(w, ""); });
  const std::string b = Write([](JsonWriter& w) { WriteTraceMember(w, ""); });
  const auto ja = nlohmann::json::parse(a);
  EXPECT_EQ(ja["trace"].size(), 1u);
  EXPECT_EQ(ja["trace"]["id"].get<std::string>().size(), 36u);
  EXPECT_NE(a, b);
}

TEST(EnvelopeTest, AgentLogMessageOrderAndOmissions) {
  FakeClock clock(WallTime(std::chrono::milliseconds(1700000000000)));
  // The correction is set with a free function rather than on the clock, so it is zeroed here to
  // keep other tests from affecting the output.
  SetClockCorrectionMs(0);
  AgentLogMessage m;
  m.trace = Trace{"tr", std::nullopt, {}};
  m.timestamp = 5;
  m.message = "hello";
  JsonWriter w;
  w.Value(m);
  EXPECT_EQ(
      w.str(),
      R"({"trace":{"id":"tr"},"@timestamp":5,"agent":{"version":"4.3.82"},"message":"hello"})");
  // The context is inserted with "key" first, but std::map writes "error" first. The raw body
  // "\"b\"" is written as the JSON string "b".
  m.context = {{"key", "k"}, {"error", "e"}};
  m.body_json = "\"b\"";
  JsonWriter w2;
  w2.Value(m);
  EXPECT_EQ(w2.str(), R"({"trace":{"id":"tr"},"@timestamp":5,"agent":{"version":"4.3.82"},)"
                      R"("context":{"error":"e","key":"k"},"message":"hello","body":"b"})");
}

TEST(EnvelopeTest, NonPositiveTimestampIsCorrectedNow) {
  FakeClock clock(WallTime(std::chrono::milliseconds(1700000000000)));
  // With a 1234 ms correction, both 0 and -7 resolve to 1700000000000 + 1234 = 1700000001234,
  // while the positive 9 is kept.
  SetClockCorrectionMs(1234);
  EXPECT_EQ(ResolveTimestamp(0, clock), 1700000001234);
  EXPECT_EQ(ResolveTimestamp(-7, clock), 1700000001234);
  EXPECT_EQ(ResolveTimestamp(9, clock), 9);
  // Resets the correction so that later tests don't inherit it.
  SetClockCorrectionMs(0);
}

}  // namespace
}  // namespace sv
