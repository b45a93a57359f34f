/*
 * Checks that reported times carry the correction and are omitted when never set. It also walks
 * the troubled rule through failure streaks, uptime and report age on a fake clock.
 */
#include "cloud/agent_comms.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/fake_clock.h"

namespace sv::cloud {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

std::string Json(const AgentCommsHealth& h) {
  JsonWriter w;
  h.ToJson(w);
  return w.str();
}

TEST(AgentCommsTest, TimesCarryTheCorrectionAndNeverAreOmitted) {
  FakeClock clock;  // 2020-01-01T00:00:00Z
  AgentComms comms(clock);
  // With nothing recorded and troubled false, every member is omitted, which gives an empty
  // object.
  EXPECT_EQ(Json(comms.GetAgentCommsHealth(0, minutes(1))), "{}");

  comms.FinishHeartbeat(true);
  clock.Advance(std::chrono::seconds(2));
  comms.FinishPoll(true);
  // The heartbeat was stamped 2000 ms before the poll. With a correction of -1500, each reported
  // time sits 1500 below its stored value, so 1577836800000 becomes 1577836798500.
  EXPECT_EQ(Json(comms.GetAgentCommsHealth(-1500, minutes(1))),
            "{\"last_heartbeat_published\":1577836798500,"
            "\"last_command_poll_success\":1577836800500}");
  // The accessor returns the stored, uncorrected time.
  EXPECT_EQ(comms.LastCommandPollSuccess(), 1577836802000);
  EXPECT_FALSE(comms.LastDebugPublished().has_value());
  // An absurd correction saturates instead of wrapping.
  EXPECT_EQ(*comms.GetAgentCommsHealth(INT64_MAX, minutes(1)).last_heartbeat_published, INT64_MAX);
}

TEST(AgentCommsTest, Troubled) {
  struct Case {
    const char* name;
    int heartbeat_failures;
    int poll_failures;
    bool succeed_after;                 // a success after the failures clears the streak
    std::optional<Duration> debug_age;  // nullopt: no report published
    Duration uptime;
    bool troubled;
  };
  // The edges are strict: uptime must exceed one hour and the report age must exceed six hours. So
  // exactly 60 minutes, or a report exactly 6h old, stays untroubled.
  const Case cases[] = {
      {"fresh start", 0, 0, false, std::nullopt, minutes(59), false},
      {"9 heartbeat failures", 9, 0, false, hours(1), minutes(10), false},
      {"10 heartbeat failures", 10, 0, false, hours(1), minutes(10), true},
      {"10 poll failures", 0, 10, false, hours(1), minutes(10), true},
      {"streak broken by success", 12, 12, true, hours(1), minutes(10), false},
      {"up >1h, no report", 0, 0, false, std::nullopt, minutes(61), true},
      {"up exactly 1h, no report", 0, 0, false, std::nullopt, minutes(60), false},
      {"report 6h old", 0, 0, false, hours(6), hours(8), false},
      {"report 6h+1min old", 0, 0, false, hours(6) + minutes(1), hours(8), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    AgentComms comms(clock);
    // The report is stamped at the start and the clock is advanced by debug_age afterwards, so its
    // age at the check is exactly debug_age.
    if (c.debug_age) comms.RecordDebugPublished();
    for (int i = 0; i < c.heartbeat_failures; ++i) comms.FinishHeartbeat(false);
    for (int i = 0; i < c.poll_failures; ++i) comms.FinishPoll(false);
    if (c.succeed_after) {
      comms.FinishHeartbeat(true);
      comms.FinishPoll(true);
    }
    if (c.debug_age) clock.Advance(*c.debug_age);
    EXPECT_EQ(comms.GetAgentCommsHealth(0, c.uptime).troubled, c.troubled);
  }
}

}  // namespace
}  // namespace sv::cloud
