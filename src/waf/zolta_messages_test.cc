/*
 * Checks how firewall messages are classified, decoded and re-encoded. Datagrams are sorted by the
 * text before their first brace. Full and bare activations are decoded, keyed and written back as
 * JSON. Malformed input is refused with the shared error code, and a statistics message is
 * decoded. The expected strings pin the exact member order and the omission rules of the encoders.
 */
#include "waf/zolta_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sv::waf {
namespace {

TEST(ZoltaMessagesTest, ClassifiesDatagramsByTheTextBeforeTheFirstBrace) {
  struct Case {
    std::string datagram;
    TrafficKind kind;
    std::string body;
  };
  const Case cases[] = {
      {"ACT{\"url\":\"/\"}", TrafficKind::kActivation, "{\"url\":\"/\"}"},
      {"STATS{\"proc\":7}", TrafficKind::kStats, "{\"proc\":7}"},
      {"ACT", TrafficKind::kOther, ""},    // no brace
      {"act{}", TrafficKind::kOther, ""},  // kinds are exact
      {"ACTS{}", TrafficKind::kOther, ""},
      {"{\"url\":1}", TrafficKind::kOther, ""},      // no kind
      {"XXXXXXXXXXACT{}", TrafficKind::kOther, ""},  // brace beyond the first 10 bytes
      {"STATS {}", TrafficKind::kOther, ""},
      {"", TrafficKind::kOther, ""},
  };
  // The body is compared only for recognised kinds, since an other classification leaves it empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    const TrafficDatagram t = ClassifyTrafficDatagram(c.datagram);
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind != TrafficKind::kOther) {
      EXPECT_EQ(t.body, c.body);
    }
  }
}

TEST(ZoltaMessagesTest, DecodesActivationsAndKeysThem) {
  // The unknown "extra" member is dropped, and the second match plays no part in the key.
  auto m = DecodeZoltaActivationMsg(
      R"({"path":"/var/www/a.php","url":"/a","ip":"203.0.113.9","method":"POST","action":"block",
          "count":9,"start":5,"end":6,"rule":{"ruleset_version":"1.2.0","id":"r7",
          "context":{"b":1,"a":[2]},"matches":[{"attribute":"args","value":"x'--"},
          {"attribute":"uri","value":"y"}]},"referrer":"r","user_agent":"ua","extra":true})");
  ASSERT_TRUE(m.ok()) << m.error().details;
  EXPECT_EQ(GetZoltaActivationKey(m.value()), "r7:args:x'--");
  // sample_key is set by hand before encoding, because the decoded message had none and the
  // roll-up normally supplies it.
  m.value().sample_key = "k";
  JsonWriter w;
  w.Value(m.value());
  // The context comes back with its keys sorted ("a" before "b"); all other members follow the
  // encoder's fixed order.
  EXPECT_EQ(w.str(),
            R"({"path":"/var/www/a.php","url":"/a","ip":"203.0.113.9","method":"POST",)"
            R"("action":"block","count":9,"start":5,"end":6,"sample_key":"k",)"
            R"("rule":{"ruleset_version":"1.2.0","id":"r7","context":{"a":[2],"b":1},)"
            R"("matches":[{"attribute":"args","value":"x'--"},{"attribute":"uri","value":"y"}]},)"
            R"("referrer":"r","user_agent":"ua"})");

  // Only a rule id is present: the key falls back to the missing-matches form.
  auto bare = DecodeZoltaActivationMsg(R"({"rule":{"id":"r8"}})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(GetZoltaActivationKey(bare.value()), "r8:missing:matches");
  JsonWriter w2;
  w2.Value(bare.value());
  // path, user_agent, context and matches are absent while every other member appears with its
  // default.
  EXPECT_EQ(w2.str(), R"({"url":"","ip":"","method":"","action":"","count":0,"start":0,"end":0,)"
                      R"("sample_key":"","rule":{"ruleset_version":"","id":"r8"},"referrer":""})");
}

TEST(ZoltaMessagesTest, RefusesMessagesOfTheWrongShape) {
  // These fail in different ways: not JSON, a non-object top level, wrong member kinds, a count
  // outside uint32_t, a fractional start, and a rule or match of the wrong shape.
  const char* bad[] = {
      "",
      "{",
      "[]",
      "\"x\"",
      R"({"url":5})",
      R"({"count":-1})",
      R"({"count":4294967296})",
      R"({"start":1.5})",
      R"({"rule":[]})",
      R"({"rule":{"matches":{}}})",
      R"({"rule":{"matches":[1]}})",
      R"({"rule":{"matches":[{"value":2}]}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto m = DecodeZoltaActivationMsg(text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().code, "json_decode_error");
  }
  // The statistics and config decoders are equally strict about kinds, yet they accept an empty
  // object.
  EXPECT_FALSE(DecodeZoltaProc(R"({"proc":"7"})").ok());
  EXPECT_FALSE(DecodeZoltaProc(R"({"enabled":1})").ok());
  EXPECT_FALSE(DecodeZoltaConfigRequest(R"({"ruleset_version":1})").ok());
  EXPECT_FALSE(DecodeZoltaConfigRequest("garbage").ok());
  auto empty = DecodeZoltaConfigRequest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().ruleset_version, "");
}

TEST(ZoltaMessagesTest, DecodesStatistics) {
  // fastest_request_us and average_request_us are given as JSON integers, and the double fields
  // still accept them.
  auto p = DecodeZoltaProc(
      R"({"zolta_version":"2.1","server":"apache","server_version":"2.4","requests":10,
          "blocked":2,"slowest_request_us":900.5,"fastest_request_us":3,"average_request_us":40,
          "start_time":100,"end_time":200,"proc":4242,"enabled":true})");
  ASSERT_TRUE(p.ok()) << p.error().details;
  EXPECT_EQ(p.value().proc, 4242);
  EXPECT_EQ(p.value().requests, 10);
  EXPECT_EQ(p.value().blocked, 2);
  EXPECT_DOUBLE_EQ(p.value().slowest_request_us, 900.5);
  EXPECT_TRUE(p.value().enabled);
  EXPECT_EQ(p.value().server, "apache");
}

}  // namespace
}  // namespace sv::waf
