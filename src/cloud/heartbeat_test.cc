/*
 * Tests the heartbeat from schedule to delivery: phase offsets and timer arming, the record's
 * exact member order, the API with its store fallback and pause, clock correction from API
 * answers, and the stats snapshot timeout. Further tests cover the protection-module rollup, host
 * user counting from passwd and login.defs files, and the /proc probe read from a fixture tree.
 * The fakes answer with fixed figures and record each call, so a test can check the URL, headers,
 * body, deadline and trace id. The fixture builds a fresh service on each Service() call, and its
 * lambdas read the fixture's fields at send time.
 */
#include "cloud/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/corrected_clock.h"
#include "base/fake_clock.h"
#include "base/worker.h"
#include "core/settings.h"

namespace sv::cloud {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every expected wall timestamp below is this value plus the fake time advanced and, where one is
// set, the clock correction.
constexpr int64_t kWall2020Ms = 1577836800000;  // FakeClock's default wall time
// Feeds both the phase hash and the request URL; the expected offsets in the schedule tests depend
// on this exact string.
constexpr char kAgentId[] = "7d3e5f0a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// The clock correction is process-wide; every test starts and ends with none.
class CorrectionReset {
 public:
  CorrectionReset() { SetClockCorrectionMs(0); }
  // Clearing again on destruction keeps a drift applied by one test from shifting the timestamps
  // of the next.
  ~CorrectionReset() { SetClockCorrectionMs(0); }
};

TEST(HeartbeatScheduleTest, PhaseIsXxh64OfTheAgentId) {
  // Expected values from python3-xxhash: xxh64(id, seed=0).intdigest() % (I * 10**9).
  struct Case {
    const char* agent;
    const char* client;
    int64_t interval_s;
    int64_t offset_ns;
    int64_t first_delay_ns;
  };
  // With interval 200 the offset of 90.02 s is below 150 s, so one interval is added to give
  // 290.02 s. The offsets of 190.02 s and 690.02 s stand as they are. With no ids the offset is 0,
  // so the first delay falls back to the full 300 s.
  const Case cases[] = {
      {kAgentId, "", 300, 190024817068, 190024817068},
      {kAgentId, "client-42", 200, 90024817068, 290024817068},  // below 150 s: one more period
      {kAgentId, "", 1000, 690024817068, 690024817068},
      {"", "client-42", 300, 224387856974, 224387856974},  // client id when no agent id
      {"", "", 300, 0, 300000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + "/" + c.client + "/" + std::to_string(c.interval_s));
    Duration interval = HeartbeatInterval(c.interval_s);
    Duration offset = HeartbeatPhaseOffset(c.agent, c.client, interval);
    EXPECT_EQ(offset.count(), c.offset_ns);
    EXPECT_EQ(HeartbeatFirstDelay(offset, interval).count(), c.first_delay_ns);
  }
  EXPECT_EQ(HeartbeatInterval(0), seconds(300));
  EXPECT_EQ(HeartbeatInterval(-5), seconds(300));
  // The 100 s offset is below the 150 s threshold, so one interval is added: 100 + 300 = 400 s.
  EXPECT_EQ(HeartbeatFirstDelay(seconds(100), seconds(300)), seconds(400));
}

TEST(HeartbeatScheduleTest, FirstTickAtPhaseThenEveryInterval) {
  FakeClock clock;
  Timer timer(clock);
  HeartbeatSchedule schedule(timer);
  const MonoTime start = clock.MonotonicNow();

  schedule.ResetHeartbeatTicker(200, kAgentId, "");
  // A reset arms the phase tick, not the period, so Armed stays false until the first tick re-arms
  // the timer.
  EXPECT_FALSE(schedule.Armed());
  EXPECT_EQ(*timer.Deadline() - start, nanoseconds(290024817068));
  // Stopping one nanosecond short must not fire, which pins the deadline to the exact nanosecond.
  clock.Advance(nanoseconds(290024817067));
  EXPECT_FALSE(timer.TryFire());
  clock.Advance(nanoseconds(1));
  ASSERT_TRUE(timer.TryFire());
  // Re-arming after the first fire switches the timer to the periodic schedule, and Armed now
  // reports true.
  schedule.ArmHeartbeatTickerPeriod(200);
  EXPECT_TRUE(schedule.Armed());
  // Each later tick lands exactly one interval after the previous fire, because the one-shot timer
  // is re-armed at that moment.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(seconds(200) - nanoseconds(1));
    EXPECT_FALSE(timer.TryFire());
    clock.Advance(nanoseconds(1));
    ASSERT_TRUE(timer.TryFire());
    schedule.ArmHeartbeatTickerPeriod(200);
  }
  // No id: the first delay is the interval itself, so the period counts as armed at once.
  schedule.ResetHeartbeatTicker(0, "", "");
  EXPECT_TRUE(schedule.Armed());
  // An interval of 0 falls back to 300 s, and with no ids that is also the first delay.
  EXPECT_EQ(*timer.Deadline() - clock.MonotonicNow(), seconds(300));
}

// ---- Fakes ----

class FakeProbe : public HealthProbe {
 public:
  // Fixed figures; every field left unset shows as 0 in the golden record.
  AgentHealth Agent() override {
    AgentHealth h;
    h.heap_in_use = 1000;
    h.vsz = 2000;
    h.rss = 3000;
    h.cpu_percent = 1.5;
    h.cpu_average = 0.25;
    h.open_file_count = 12;
    return h;
  }
  SystemHealth System(bool include_partitions) override {
    SystemHealth s;
    s.max_procs = 2;
    s.cpu_cores_logical = 4;
    s.cpu_load_1_min = 2;
    s.cpu_average_1_min = 0.5;
    // An empty map makes `partitions` an empty object, and only when partitions are asked for.
    if (include_partitions) s.partitions.emplace();
    return s;
  }
  int64_t Threads() override { return 0; }  // reported as at least 1
};

class FakeSources : public HeartbeatSources {
 public:
  // Raw JSON that the record must carry byte for byte.
  std::string ProtectSettings() override { return R"({"rasp":{"enabled":true}})"; }
  std::optional<std::vector<ProtectModuleRecord>> ProtectModules(const Context&,
                                                                 Duration) override {
    // One record with both versions, so the rollup keeps it; its 3.9 for total_calls shows up in
    // the record as 3.
    return std::vector<ProtectModuleRecord>{
        {"1.2", "8.1", "/etc/php.ini", "apache", "fpm", {{"total_calls", 3.9}}}};
  }
  std::string Filter() override { return "[]"; }
  std::string ScanStatistics() override { return scan_stats; }
  HostUsers Users() override { return {5, 3, 1, 2}; }
  std::string Firewall() override { return R"({"backend":"nft"})"; }
  // Empty by default, which leaves scan_statistics out of the record; a test sets it to make the
  // member appear.
  std::string scan_stats;
};

struct ApiCall {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<MonoTime> deadline;
};

class FakeApi : public HeartbeatApi {
 public:
  Result<ApiAnswer> Post(const Context& ctx, const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) override {
    // The context deadline is captured so a test can check the 30 s request deadline.
    calls.push_back({url, headers, std::string(body), ctx.Deadline()});
    // Returned after the call is recorded, so a transport failure still counts as one API attempt.
    if (transport_error) return MakeAgentError("http_transport_error", "connection refused");
    return answer;
  }
  // The default answer is a 200 with an empty object: success with no drift.
  ApiAnswer answer{200, "{}", false};
  bool transport_error = false;
  std::vector<ApiCall> calls;
};

class FakeStore : public HeartbeatStore {
 public:
  bool Initialised() const override { return initialised; }
  Status Publish(const Context&, std::string_view trace_id, std::string_view json) override {
    // Publish records the call even when it fails, so tests can compare its body and trace id with
    // the API call.
    published.emplace_back(trace_id, json);
    if (fail) return MakeAgentError("s3_upload_failure", "store down");
    return Status::Ok();
  }
  void PublishMalformed(std::string_view, const AgentError&) override { ++malformed; }
  bool initialised = true;
  bool fail = false;
  int malformed = 0;
  std::vector<std::pair<std::string, std::string>> published;
};

class HeartbeatServiceTest : public ::testing::Test {
 protected:
  // comms_ is built on the fake clock, which works because clock_ is declared before it.
  HeartbeatServiceTest() : comms_(clock_) {}

  // Each call replaces the previous service. The settings and identity lambdas read fixture fields
  // on every send, so changes made after Service() still take effect.
  HeartbeatService& Service(SorvelStats* stats = nullptr) {
    HeartbeatDeps d;
    d.clock = &clock_;
    d.start = clock_.MonotonicNow();
    d.settings = [this] { return settings_; };
    d.identity = [this] {
      return HeartbeatIdentity{service_url_, "ent-1",     kAgentId,
                               "client-42",  "secret-42", "session-7"};
    };
    d.api = &api_;
    d.store = &store_;
    d.stats = stats;
    d.comms = &comms_;
    d.probe = &probe_;
    d.sources = &sources_;
    d.log_monitor = [this](std::string_view key, const AgentError&) { monitor_.emplace_back(key); };
    // Trace ids are numbered in order, so traces_ counts how many records were built.
    d.new_trace_id = [this] { return "trace-" + std::to_string(++traces_); };
    // A fixed 7-minute pause replaces the random one, so the retry time can be checked exactly.
    d.api_pause = [] { return minutes(7); };
    service_ = std::make_unique<HeartbeatService>(std::move(d));
    return *service_;
  }

  nlohmann::ordered_json LastApiBody() const {
    return nlohmann::ordered_json::parse(api_.calls.back().body);
  }

  // Declared first so it is destroyed last. service_ is declared last, so it is torn down before
  // the dependencies it points to.
  CorrectionReset reset_;
  FakeClock clock_;
  std::string service_url_ = "https://api.test";
  HeartbeatSettings settings_;
  AgentComms comms_;
  FakeProbe probe_;
  FakeSources sources_;
  FakeApi api_;
  FakeStore store_;
  std::vector<std::string> monitor_;
  int traces_ = 0;
  std::unique_ptr<HeartbeatService> service_;
};

TEST_F(HeartbeatServiceTest, GoldenRecordInMemberOrder) {
  HeartbeatService& hb = Service();
  // The uptime of 90 comes from advancing 90 s after Service() recorded the start.
  clock_.Advance(seconds(90));
  // The poll success is stamped at the advanced time, so comms carries the same value as
  // @timestamp.
  comms_.FinishPoll(true);
  // Changed after Service() and still written, which shows the settings are read on each build.
  settings_.log_level = 5;
  Status st;
  std::string json = hb.BuildHeartbeat(Context::Background(clock_), HeartbeatStatus::kGood,
                                       R"([{"id":"t1"}])", "trace-x", &st);
  ASSERT_TRUE(st.ok());
  const std::string now = std::to_string(kWall2020Ms + 90000);
  // zolta, auditd, fchange, process_monitor, auto_remediation and stats are null because their
  // sources are empty or absent. Scan statistics, partitions, memory and swap are left out.
  // num_go_routines is 1 because the probe's 0 threads are raised to the minimum.
  EXPECT_EQ(json,
            "{\"@timestamp\":" + now +
                ",\"uptime\":90,\"trace\":{\"id\":\"trace-x\"},\"agent\":{\"version\":\"4.3.82\"},"
                "\"status\":\"good\",\"protect_settings\":{\"rasp\":{\"enabled\":true}},"
                "\"protect_summary\":[{\"php\":\"8.1\",\"protect\":\"1.2\",\"ini\":\"/etc/"
                "php.ini\",\"server\":\"apache\",\"sapi\":\"fpm\"}],"
                "\"protect_stats\":{\"total_calls\":3},\"zolta\":null,\"filter\":[],"
                "\"tasks\":[{\"id\":\"t1\"}],\"log_level\":5,\"log_level_sticky\":false,"
                "\"stats\":null,"
                "\"health\":{\"heap_in_use\":1000,\"stack_in_use\":0,\"vsz\":2000,\"rss\":3000,"
                "\"cpu_percent\":1.5,\"cpu_average\":0.25,\"mem_percent\":0,"
                "\"open_file_count\":12},"
                "\"comms\":{\"last_command_poll_success\":" +
                now +
                "},"
                "\"system\":{\"statx_unavailable\":false,\"protected_hardlinks_disabled\":false,"
                "\"max_procs\":2,\"cpu_cores_logical\":4,\"cpu_load_1_min\":2,"
                "\"cpu_load_5_min\":0,\"cpu_load_15_min\":0,\"cpu_average_1_min\":0.5,"
                "\"cpu_average_5_min\":0,\"cpu_average_15_min\":0},"
                "\"auditd\":null,\"fchange\":null,\"process_monitor\":null,"
                "\"last_debug\":" +
                now +
                ",\"passwd_lines\":1,\"host_users\":{\"total\":5,\"system\":3,\"scan\":1,"
                "\"end_user\":2},\"auto_remediation\":null,\"num_go_routines\":1,"
                "\"firewall\":{\"backend\":\"nft\"}}");
}

TEST_F(HeartbeatServiceTest, StatusesAndOptionalMembers) {
  HeartbeatService& hb = Service();
  sources_.scan_stats = R"({"start":5})";
  settings_.heartbeat_include_partitions = true;
  const HeartbeatStatus order[] = {HeartbeatStatus::kStarted, HeartbeatStatus::kGood,
                                   HeartbeatStatus::kReload, HeartbeatStatus::kTerminated};
  // Four sends draw trace ids 1 to 4 in this order.
  for (HeartbeatStatus s : order) ASSERT_TRUE(hb.SendHeartbeat(Context(), s).ok());
  ASSERT_EQ(api_.calls.size(), 4u);
  const char* names[] = {"started", "good", "reload", "terminated"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    auto j = nlohmann::ordered_json::parse(api_.calls[i].body);
    EXPECT_EQ(j["status"], names[i]);
    EXPECT_EQ(j.contains("tasks"), i == 1);  // running commands only in "good"
    EXPECT_EQ(j["scan_statistics"]["start"], 5);
    EXPECT_FALSE(j.contains("current_scan_statistics"));
    // Partitions appear for every status because heartbeat_include_partitions is set.
    EXPECT_TRUE(j["system"]["partitions"].is_object());
    EXPECT_EQ(j["trace"]["id"], "trace-" + std::to_string(i + 1));
  }
  // No running tasks were passed, so the good record's single tasks member holds an empty array
  // rather than null.
  EXPECT_EQ(api_.calls[1].body.find("\"tasks\":[]"), api_.calls[1].body.find("\"tasks\""));
  EXPECT_TRUE(store_.published.empty());
  // A successful API post alone records the publish time in comms.
  EXPECT_TRUE(comms_.GetAgentCommsHealth(0, seconds(1)).last_heartbeat_published.has_value());
}

TEST_F(HeartbeatServiceTest, RequestCarriesEndpointCredentialsAndDeadline) {
  using Header = std::pair<std::string, std::string>;
  struct Case {
    std::string service_url;
    std::string want_url;
  };
  const Case cases[] = {
      {"https://api.test", "https://api.test/v2/enterprise/ent-1/agent/"},
      // The built-in service URL ends with "/": joined once, never "//v2".
      {kDefaultServiceUrl, std::string(kDefaultServiceUrl) + "v2/enterprise/ent-1/agent/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service_url);
    service_url_ = c.service_url;
    api_.calls.clear();
    // A fresh service for each row picks up the new service URL through the identity lambda.
    HeartbeatService& hb = Service();
    ASSERT_TRUE(hb.SendHeartbeat(Context::Background(clock_), HeartbeatStatus::kStarted).ok());
    ASSERT_EQ(api_.calls.size(), 1u);
    const ApiCall& call = api_.calls[0];
    // The URL is the service URL joined to v2/enterprise/<enterprise id>/agent/<agent
    // id>/heartbeat.
    EXPECT_EQ(call.url, c.want_url + kAgentId + "/heartbeat");
    // Exactly these six headers are sent; the trace header carries the id drawn for this send.
    EXPECT_THAT(call.headers,
                ::testing::UnorderedElementsAre(
                    Header{"Content-Type", "application/json"}, Header{"x-api-id", "client-42"},
                    Header{"x-api-key", "secret-42"}, Header{"x-session-id", "session-7"},
                    Header{"x-agent-version", "4.3.82"},
                    Header{"x-trace-id", "trace-" + std::to_string(traces_)}));
    ASSERT_TRUE(call.deadline.has_value());
    // The deadline is measured on the fake clock, which has not moved, so the full 30 s remains.
    EXPECT_EQ(*call.deadline - clock_.MonotonicNow(), seconds(30));
  }
}

TEST_F(HeartbeatServiceTest, ApiFailureFallsBackToStoreAndPausesTheApi) {
  HeartbeatService& hb = Service();
  api_.answer = {500, "oops", false};
  // A 500 is an API failure. The store publish works, so the send is ok and the API is paused.
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  ASSERT_EQ(api_.calls.size(), 1u);
  ASSERT_EQ(store_.published.size(), 1u);
  EXPECT_EQ(store_.published[0].first, "trace-1");
  EXPECT_EQ(store_.published[0].second, api_.calls[0].body);  // the same record
  ASSERT_TRUE(hb.ApiRetryTime().has_value());
  // The pause starts at the moment of the fallback: now + 7 min.
  EXPECT_EQ(*hb.ApiRetryTime() - clock_.MonotonicNow(), minutes(7));

  // Within the pause: straight to the store.
  api_.answer = {200, "{}", false};
  // Still 1 ms before the retry time, so the API is skipped.
  clock_.Advance(minutes(7) - milliseconds(1));
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  EXPECT_EQ(api_.calls.size(), 1u);
  EXPECT_EQ(store_.published.size(), 2u);
  // Once it is over the API is tried again, and success clears the pause.
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  EXPECT_EQ(api_.calls.size(), 2u);
  EXPECT_EQ(store_.published.size(), 2u);
  EXPECT_FALSE(hb.ApiRetryTime().has_value());
}

TEST_F(HeartbeatServiceTest, FailureOnBothPathsCountsAndDoesNotPause) {
  HeartbeatService& hb = Service();
  api_.transport_error = true;
  store_.fail = true;
  // Enough consecutive failures to cross the troubled threshold in AgentComms.
  for (int i = 0; i < AgentComms::kTroubledFailures; ++i) {
    Status st = hb.SendHeartbeat(Context(), HeartbeatStatus::kGood);
    EXPECT_FALSE(st.ok());
  }
  EXPECT_EQ(api_.calls.size(), 10u);  // no pause: the store failed too
  EXPECT_FALSE(hb.ApiRetryTime().has_value());
  // Each failed outcome reached FinishHeartbeat, so comms now reports trouble.
  EXPECT_TRUE(comms_.GetAgentCommsHealth(0, seconds(1)).troubled);
}

TEST_F(HeartbeatServiceTest, UseApiFalseAndUninitialisedStore) {
  HeartbeatService& hb = Service();
  settings_.heartbeat_use_api = false;
  // Setting heartbeat_use_api to false skips the API without setting a pause, so every send goes
  // to the store.
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_EQ(store_.published.size(), 2u);

  // An uninitialised store stops the send before the record is built, even with the API enabled,
  // and the result is ok.
  store_.initialised = false;
  settings_.heartbeat_use_api = true;
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kTerminated).ok());
  EXPECT_TRUE(api_.calls.empty());
  EXPECT_EQ(store_.published.size(), 2u);
  EXPECT_EQ(traces_, 2);  // nothing was even built
}

TEST_F(HeartbeatServiceTest, AnswersOfTheApi) {
  struct Case {
    const char* name;
    ApiAnswer answer;
    bool ok;
    int64_t correction;
    std::vector<std::string> monitor;
  };
  // A read error, bad JSON or a non-numeric drift only logs to the monitor; the send stays ok and
  // nothing goes to the store. Only a parsable numeric drift_delta_ms moves the correction, and a
  // 204 body is never parsed.
  const std::vector<Case> cases = {
      {"drift", {200, R"({"drift_delta_ms":-1500})", false}, true, -1500, {}},
      {"no drift", {200, R"({"other":1})", false}, true, 0, {}},
      {"204 body ignored", {204, "not json", false}, true, 0, {}},
      {"read error", {200, "", true}, true, 0, {"heartbeat_read_error"}},
      {"bad json", {200, "{nope", false}, true, 0, {"heartbeat_json_error"}},
      {"drift not a number",
       {200, R"({"drift_delta_ms":"x"})", false},
       true,
       0,
       {"heartbeat_json_error"}},
      {"403", {403, "", false}, true, 0, {}},  // ok through the store
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClockCorrectionMs(0);
    monitor_.clear();
    store_.published.clear();
    // A fresh service for each row keeps a pause from carrying over. The correction is reset by
    // hand because it is process-wide.
    HeartbeatService& hb = Service();
    api_.answer = c.answer;
    EXPECT_EQ(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok(), c.ok);
    EXPECT_EQ(ClockCorrectionMs(), c.correction);
    EXPECT_EQ(monitor_, c.monitor);
    // Only a status of 300 or more counts as an API failure and goes to the store.
    EXPECT_EQ(store_.published.size(), c.answer.status >= 300 ? 1u : 0u);
  }
}

TEST_F(HeartbeatServiceTest, DriftMovesLaterTimestampsAndSaturates) {
  HeartbeatService& hb = Service();
  comms_.RecordDebugPublished();
  api_.answer = {200, R"({"drift_delta_ms":-1500})", false};
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  // This record was built before the answer arrived, so it carries the uncorrected time and no
  // drift_ms.
  EXPECT_EQ(LastApiBody()["@timestamp"], kWall2020Ms);
  EXPECT_FALSE(LastApiBody().contains("drift_ms"));

  api_.answer = {200, "{}", false};
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  auto j = LastApiBody();
  // The next record applies the -1500 ms correction to every wall timestamp and reports it as
  // drift_ms.
  EXPECT_EQ(j["@timestamp"], kWall2020Ms - 1500);
  EXPECT_EQ(j["drift_ms"], -1500);
  EXPECT_EQ(j["last_debug"], kWall2020Ms - 1500);
  EXPECT_EQ(j["comms"]["last_heartbeat_published"], kWall2020Ms - 1500);
  EXPECT_EQ(CorrectedNowMs(clock_), kWall2020Ms - 1500);

  // Absurd drifts pin the timestamps at the int64 limits instead of wrapping round.
  for (const auto& [delta, expected] :
       std::vector<std::pair<int64_t, int64_t>>{{INT64_MIN, INT64_MIN}, {INT64_MIN, INT64_MIN}}) {
    api_.answer = {200, "{\"drift_delta_ms\":" + std::to_string(delta) + "}", false};
    ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
    EXPECT_EQ(ClockCorrectionMs(), expected);
  }
  api_.answer = {200, "{}", false};
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  // wall + INT64_MIN still fits in int64, so the timestamp is exactly that sum.
  EXPECT_EQ(LastApiBody()["@timestamp"], kWall2020Ms + INT64_MIN);  // no wrap below the limit
  SetClockCorrectionMs(0);
  // From a zero correction, INT64_MAX fits. The first send applies it, the second builds with it,
  // and wall + INT64_MAX is pinned at INT64_MAX.
  api_.answer = {200, "{\"drift_delta_ms\":" + std::to_string(INT64_MAX) + "}", false};
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  ASSERT_TRUE(hb.SendHeartbeat(Context(), HeartbeatStatus::kGood).ok());
  EXPECT_EQ(LastApiBody()["@timestamp"], INT64_MAX);
}

TEST_F(HeartbeatServiceTest, StatsSnapshotOrNullWhenTheWorkerIsLate) {
  SorvelStats stats;
  HeartbeatService& hb = Service(&stats);
  // Installed before the first send so that send's heartbeat is counted in stats.
  InstallStatsCounterSink(stats);
  // No worker running: the snapshot cannot come within 250 ms of fake time.
  std::thread t([&] {
    // Waits until the send blocks on the fake clock for its snapshot, then advances by the full
    // 250 ms so the wait gives up.
    clock_.AwaitWaiters(1);
    clock_.Advance(milliseconds(250));
  });
  ASSERT_TRUE(hb.SendHeartbeat(Context::Background(clock_), HeartbeatStatus::kGood).ok());
  t.join();
  // A late snapshot leaves stats null, yet the send still succeeds.
  EXPECT_TRUE(LastApiBody()["stats"].is_null());

  // With the worker running a later heartbeat gets a fresh snapshot, which includes the
  // "heartbeats" counter posted by the first one.
  Context run = Context::Background(clock_).WithCancel();
  // The worker runs stats.Run until `run` is cancelled, so snapshots can now be answered.
  Worker w = Worker::Start(
      "Stats", [&](const Context& ctx) { stats.Run(ctx); }, run);
  ASSERT_TRUE(hb.SendHeartbeat(Context::Background(clock_), HeartbeatStatus::kGood).ok());
  UninstallStatsCounterSink();
  auto j = LastApiBody();
  ASSERT_TRUE(j["stats"].is_object()) << j["stats"].dump();
  // The snapshot holds 1, the count from the first send only.
  EXPECT_EQ(j["stats"]["heartbeats"], 1);
  // Cancelling first lets Run return, so the join cannot hang.
  run.Cancel();
  w.Join();
}

TEST(ProtectRollupTest, MergesStatsAndSummaries) {
  std::vector<ProtectModuleRecord> records = {
      {"1.2",
       "8.1",
       "a.ini",
       "apache",
       "fpm",
       {{"total_x", 2.9}, {"longest_y", 10}, {"shortest_z", 5}, {"avg_w", 3}}},
      {"1.2",
       "8.1",
       "b.ini",
       "apache",
       "fpm",
       {{"total_x", 3.2}, {"longest_y", 7}, {"shortest_z", 2.5}}},
      {"1.2", "", "c.ini", "nginx", "cli", {{"total_x", 100}}},  // no PHP version: skipped
      {"1.3", "7.4", "d.ini", "nginx", "cgi", {{"total_x", 1}}},
  };
  // Stats are truncated per record before they are combined: total_x is 2 + 3 + 1 = 6, not 7.
  // shortest_z is the minimum of 5 and 2.5, which becomes 2. avg_w is ignored, and the record with
  // no PHP version adds nothing.
  ProtectRollup r = RollUpProtectModules(records, false);
  EXPECT_EQ(r.stats, (std::map<std::string, int64_t>{
                         {"total_x", 2 + 3 + 1}, {"longest_y", 10}, {"shortest_z", 2}}));
  ASSERT_EQ(r.summary.size(), 2u);
  // Two records share the key 1.2:8.1, so their one summary shows (multiple) as its ini.
  EXPECT_EQ(r.summary[0].ini, "(multiple)");
  EXPECT_EQ(r.summary[0].protect, "1.2");
  EXPECT_EQ(r.summary[1].ini, "d.ini");
  EXPECT_EQ(r.summary[1].php, "7.4");
  // With disable_stats set, the summaries remain but the stats come back empty.
  EXPECT_TRUE(RollUpProtectModules(records, true).stats.empty());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sv_heartbeat_XXXXXX";
    // mkdtemp fills in the XXXXXX in place; the destructor removes the directory and all its
    // contents.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HostUsersTest, CountsByLoginDefsAndScanBases) {
  TempDir d;
  // Six lines in all. The line with a non-numeric uid and the line with too few fields count only
  // toward total.
  const std::string passwd =
      d.Write("passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
              "alice:x:500:500::/home/alice:/bin/bash\n"
              "bob:x:1500:1500::/home/bob:/bin/bash\n"
              "broken:x:notanumber:1::/home/broken:/bin/sh\n"  // counted in total only
              "short:x:2000\n");
  auto in_home = [](std::string_view home) { return home.starts_with("/home/"); };
  struct Case {
    const char* name;
    std::string defs;
    HostUsers want;
  };
  // With UID_MIN 500, the users with uids 0 and 1 are system and the users with 500 and 1500 are
  // end users, both counted as scan. With no usable value the minimum is 1000, which moves uid 500
  // to system. The three-word line is skipped, so UID_MIN 2000 applies and all four parsed users
  // are system. Scan counts /home users whatever their uid.
  const std::vector<Case> cases = {
      {"UID_MIN 500", "# comment\nUID_MIN   500\nUID_MAX 60000\n", {6, 2, 2, 2}},
      {"missing value: 1000", "UID_MIN\n", {6, 3, 2, 1}},
      {"not a number: 1000", "UID_MIN abc\n", {6, 3, 2, 1}},
      {"three words skipped", "UID_MIN 100 x\nUID_MIN 2000\n", {6, 4, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostUsers u = GetHostUserCount(passwd, d.Write("login.defs", c.defs), in_home);
    EXPECT_EQ(u.total, c.want.total);
    EXPECT_EQ(u.system, c.want.system);
    EXPECT_EQ(u.scan, c.want.scan);
    EXPECT_EQ(u.end_user, c.want.end_user);
  }
  // Missing files give zero in every count rather than an error.
  HostUsers none = GetHostUserCount(d.path() + "/absent", d.path() + "/absent", in_home);
  EXPECT_EQ(none.total + none.system + none.scan + none.end_user, 0);
}

TEST(ProcHealthProbeTest, FixtureTreeFigures) {
  TempDir d;
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(d.path() + "/" + rel).parent_path());
    std::ofstream(d.path() + "/" + rel) << text;
  };
  // Two per-CPU lines give 2 logical cores.
  write("proc/stat", "cpu  1 0 1 10 0 0 0 0\ncpu0 1 0 1 10 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\n");
  // Each load is divided by the 2 cores for the averages: 3.00 / 2 = 1.5 and 0.50 / 2 = 0.25.
  write("proc/loadavg", "3.00 1.00 0.50 1/2 3\n");
  // Figures in kB are turned into bytes: 100 × 1024 = 102400.
  write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\nSwapTotal: 0 kB\n");
  write("proc/self/mounts",
        "/dev/sda1 / ext4 rw 0 0\n/dev/loop7 /snap squashfs ro 0 0\nproc /proc proc rw 0 0\n");
  // The third figure after the device name is sectors read: 3 × 512 bytes.
  write("proc/diskstats", " 8 1 sda1 1 2 3 4 5 6 7 8 9 10 11\n");
  write("sys/fs/cgroup/cgroup.controllers", "cpu\n");
  // A quota equal to its period is one CPU, and max_procs is expected as 1 rather than the 2
  // cores.
  write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  FakeClock clock;
  // The flags are asked at every measurement: statx can be found missing after start.
  bool statx_missing = false;
  ProcHealthProbe probe(
      clock, d.path(), [&] { return statx_missing; }, [] { return true; });
  EXPECT_FALSE(probe.System(false).statx_unavailable);
  statx_missing = true;
  SystemHealth s = probe.System(true);
  EXPECT_TRUE(s.statx_unavailable);
  EXPECT_TRUE(s.protected_hardlinks_disabled);
  EXPECT_EQ(s.cpu_cores_logical, 2);
  EXPECT_EQ(s.max_procs, 1);
  EXPECT_DOUBLE_EQ(s.cpu_load_1_min, 3.0);
  EXPECT_DOUBLE_EQ(s.cpu_average_1_min, 1.5);
  EXPECT_DOUBLE_EQ(s.cpu_average_15_min, 0.25);
  ASSERT_TRUE(s.virtual_memory.has_value());
  EXPECT_EQ(s.virtual_memory->total, 102400u);
  ASSERT_TRUE(s.partitions.has_value());
  ASSERT_EQ(s.partitions->size(), 1u);  // loop devices and pseudo file systems are left out
  const PartitionFigures& p = s.partitions->at("sda1");
  EXPECT_EQ(p.stat.mountpoint, "/");
  ASSERT_TRUE(p.io.has_value());
  EXPECT_EQ(p.io->read_bytes, 3u * 512);
  EXPECT_FALSE(probe.System(false).partitions.has_value());

  // The live process: figures are present and plausible.
  ProcHealthProbe live(clock, "", {}, {});
  AgentHealth h = live.Agent();
  EXPECT_GT(h.rss, 0u);
  EXPECT_GE(h.vsz, h.rss);
  EXPECT_GT(h.open_file_count, 2);
  EXPECT_GE(live.Threads(), 1);
}

}  // namespace
}  // namespace sv::cloud
