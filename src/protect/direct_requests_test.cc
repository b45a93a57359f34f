/*
 * Tests DirectRequestService through Process and HandleDirectRequest against fakes. A fixture
 * builds the service on first use from fields a test may change first, and records presign keys,
 * activations and published batches. FakeVerifier confirms addresses for one pid; RecordingBlocker
 * records each call and reports every address as blocked. Counters are checked through
 * CounterCapture. Work queued on the pool is observed only after Drain has shut the pool down and
 * run it to the end. Most tests loop over case tables, covering malformed input, visitor state,
 * site audit-log URLs and their limits, per-user masks, block events and generic items.
 */
#include "protect/direct_requests.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/fake_clock.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A top-level "path" from `top` is kept, otherwise the default is used. E.g. Body("state:get",
// nullptr) dumps
// {"path":"/nonexistent/direct.php","rasp":{"action":"state:get","payload":null,"version":"1"}},
// with keys in nlohmann's sorted order.
std::string Body(std::string_view action, const json& payload, json top = json::object()) {
  top["path"] = top.value("path", "/nonexistent/direct.php");
  top["rasp"] = {{"version", "1"}, {"action", action}, {"payload", payload}};
  return top.dump();
}

// The protect JSON is stored as received text. Presigning is enabled with limits of 1000 per
// minute process-wide and 2 per connection unless given.
std::shared_ptr<const SorvelSettings> MakeSettings(const json& protect = json::object(),
                                                   int64_t global = 1000, int64_t per_conn = 2) {
  auto s = std::make_shared<SorvelSettings>();
  s->protect.received = protect.dump();
  s->protect.rasp.report_presigned_url_enabled = true;
  s->protect.rasp.report_presigned_url_max_per_min_global = global;
  s->protect.rasp.report_presigned_url_max_per_min_per_conn = per_conn;
  return s;
}

// Every call creates a new presign limiter, so each origin counts as a fresh connection for the
// per-connection limit. The default pid 4242 matches FakeVerifier::pid.
MessageOrigin StreamOrigin(const Clock& clock, int64_t pid = 4242) {
  MessageOrigin o;
  o.stream = true;
  o.peer = PeerCredentials{static_cast<pid_t>(pid), 1000, 1000};
  o.presign_limiter = std::make_shared<PresignedURLRateLimiter>(clock);
  return o;
}

// Verifies the addresses `connected` holds for the peer pid `pid`; the cache holds `cached`.
class FakeVerifier : public ConnectionVerifier {
 public:
  // Returns the cached list for the visitor, or nullopt when `cached` has no entry.
  std::optional<std::vector<std::string>> Get(const std::string& id) override {
    auto it = cached.find(id);
    if (it == cached.end()) return std::nullopt;
    return it->second;
  }
  // Returns the members of `addresses` that appear in `connected`, in input order; `fail` turns
  // every call into an error.
  Result<std::vector<std::string>> Verify(const Context&, int64_t peer_pid, const std::string&,
                                          const std::vector<std::string>& addresses) override {
    std::lock_guard lock(mu);
    ++verify_calls;
    if (fail) return MakeAgentError("verification_failed", "no /proc");
    std::vector<std::string> out;
    // A different pid is a success with no addresses, not an error, so such a request counts as
    // unverified rather than as a cache error.
    if (peer_pid != pid) return out;
    for (const auto& a : addresses) {
      if (std::find(connected.begin(), connected.end(), a) != connected.end()) out.push_back(a);
    }
    return out;
  }
  std::mutex mu;
  int64_t pid = 4242;
  std::vector<std::string> connected;
  std::map<std::string, std::vector<std::string>> cached;
  bool fail = false;
  int verify_calls = 0;
};

class RecordingBlocker : public TemporaryBlocker {
 public:
  // Returning the count of addresses makes each address yield one "protect_temporary_ip_block".
  int Handle(const Context&, const std::vector<std::string>& addresses,
             const std::map<std::string, int64_t>& counts) override {
    std::lock_guard lock(mu);
    calls.push_back(addresses);
    last_counts = counts;
    return static_cast<int>(addresses.size());
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, int64_t> last_counts;
};

class DirectRequestTest : public ::testing::Test {
 protected:
  // The cache starts enabled, and the tests show only keys "a" and "b" are counted.
  DirectRequestTest() : cache_(clock_, true, 100, {"a", "b"}, 300s) {}

  // Building lazily lets a test set use_verifier_ and other fields first; svc_.reset() forces a
  // rebuild that reads them again.
  DirectRequestService& Service() {
    if (svc_) return *svc_;
    DirectRequestDeps d;
    d.clock = &clock_;
    // Guarded by mu_ because SetSettings may replace settings_.
    d.settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    d.visitors = &cache_;
    d.verifier = use_verifier_ ? &verifier_ : nullptr;
    d.blocker = &blocker_;
    d.storage_ready = [this] { return storage_ready_; };
    // Each key is recorded. The URL embeds the key, and the headers repeat x-amz-acl so the
    // first-value rule shows in the reply.
    d.presign = [this](const Context&, const std::string& key) -> Result<PresignedRequest> {
      if (presign_fails_) return MakeAgentError("data_client_error", "signing failed");
      presigned_keys_.push_back(key);
      return PresignedRequest{"http://store/" + key + "?X-Amz-Signature=abc",
                              "PUT",
                              {{"host", "store"}, {"x-amz-acl", "a"}, {"x-amz-acl", "b"}}};
    };
    d.login = [this] { return owner_; };
    // Runs on pool threads, so the records are appended under mu_.
    d.activation_path = [this](const Context&, ProtectActivationMsg a, const std::string& owner) {
      std::lock_guard lock(mu_);
      activations_.push_back(a);
      activation_owners_.push_back(owner);
    };
    d.publish = [this](const Context&, std::vector<RaspItem> items) {
      std::lock_guard lock(mu_);
      published_.push_back(std::move(items));
    };
    svc_ = std::make_unique<DirectRequestService>(std::move(d));
    return *svc_;
  }
  void SetSettings(std::shared_ptr<const SorvelSettings> s) {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }
  // Runs the pool's queued work to the end.
  void Drain() { Service().Shutdown(); }

  FakeClock clock_;
  std::mutex mu_;
  // Presigning is enabled and no RASP settings are received.
  std::shared_ptr<const SorvelSettings> settings_ = MakeSettings();
  visitors::VisitorStateCache cache_;
  FakeVerifier verifier_;
  RecordingBlocker blocker_;
  bool use_verifier_ = true;
  bool storage_ready_ = true;
  bool presign_fails_ = false;
  // Both ids set, so site audit-log requests count as authenticated unless a case clears one.
  KeyOwner owner_{"ent-1", "agent-9"};
  std::vector<std::string> presigned_keys_;
  std::vector<ProtectActivationMsg> activations_;
  std::vector<std::string> activation_owners_;
  std::vector<std::vector<RaspItem>> published_;
  std::unique_ptr<DirectRequestService> svc_;
};

// Every malformed body must yield neither a reply nor an item and exactly one counter naming the
// stage that refused it.
TEST_F(DirectRequestTest, BadInputIsCountedAndAnsweredWithoutAReply) {
  struct Case {
    const char* name;
    std::string body;
    const char* counter;
  } cases[] = {
      {"not json", "{\"path\":", "protect_rasp_direct_malformed"},
      {"array body", "[1,2]", "protect_rasp_direct_malformed"},
      {"path of the wrong kind", R"({"path":5,"rasp":{}})", "protect_rasp_direct_malformed"},
      {"count out of range", R"({"count":99999999999})", "protect_rasp_direct_malformed"},
      {"no rasp member", R"({"path":"/a.php"})", "protect_rasp_direct_peek_invalid"},
      {"rasp a number", R"({"rasp":7})", "protect_rasp_direct_peek_invalid"},
      {"empty version", R"({"rasp":{"version":"","action":"state:get"}})",
       "protect_rasp_direct_peek_invalid"},
      {"empty action", R"({"rasp":{"version":"1","action":""}})",
       "protect_rasp_direct_peek_invalid"},
      {"action of the wrong kind", R"({"rasp":{"version":"1","action":3}})",
       "protect_rasp_direct_peek_invalid"},
      {"detection without rule", Body("rules_engine:detection", {{"action", "log"}}),
       "protect_rasp_direct_invalid_activation"},
      {"detection action none",
       Body("rules_engine:detection", {{"action", "none"}, {"rule", {{"id", "r1"}}}}),
       "protect_rasp_direct_invalid_activation"},
      {"detection payload a string", Body("rules_engine:detection", "block"),
       "protect_rasp_direct_invalid_activation"},
      {"related_ips not strings",
       Body("rules_engine:detection",
            {{"action", "block"}, {"rule", {{"id", "r"}}}, {"related_ips", {1, 2}}}),
       "protect_rasp_direct_invalid_activation"},
      {"state keys not strings", Body("state:inc", {{"visitor_id", "v1"}, {"keys", {1}}}),
       "protect_rasp_state_invalid_request"},
      {"state payload absent", Body("state:get", nullptr), "protect_rasp_state_invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterCapture counters;
    // The same body then goes through HandleDirectRequest, which must also return no reply.
    DirectResult r = Service().Process(Context(), c.body, StreamOrigin(clock_), true);
    EXPECT_FALSE(r.reply.has_value());
    EXPECT_FALSE(r.item.has_value());
    EXPECT_EQ(counters.Count(c.counter), 1);
    // The router answers what produced no reply with "{}".
    EXPECT_EQ(Service().HandleDirectRequest(c.body, StreamOrigin(clock_), Context()), std::nullopt);
  }
}

// Requests carry `visitor_id` and `keys`, and the replies are the cache's marshalled state.
TEST_F(DirectRequestTest, VisitorStateRequestsAnswerTheStateObject) {
  const MessageOrigin o = StreamOrigin(clock_);
  auto ask = [&](std::string_view action, const std::string& id, json keys = json::array()) {
    return Service().HandleDirectRequest(Body(action, {{"visitor_id", id}, {"keys", keys}}), o,
                                         Context());
  };
  EXPECT_EQ(ask("state:get", "v1"), std::nullopt);  // unknown visitor: no state
  // "a" counted twice, "b" once; "zz" is not an allowed key and does not appear.
  EXPECT_EQ(ask("state:inc", "v1", {"a", "a", "b", "zz"}), R"({"a":2,"b":1})");
  EXPECT_EQ(ask("state:get", "v1"), R"({"a":2,"b":1})");
  // Clearing "a" zeroes it but keeps it in the object; "b" is untouched.
  EXPECT_EQ(ask("state:clear", "v1", {"a"}), R"({"a":0,"b":1})");
  EXPECT_EQ(ask("state:inc", "v2", {"zz"}), R"({"a":0,"b":0})");  // nothing allowed counted

  struct IdCase {
    std::string id;
    bool served;
  } ids[] = {{"with-dash", false}, {std::string(65, 'x'), false}, {std::string(64, 'x'), true},
             {"", false},          {"caf\xc3\xa9", false},        {"Ab9", true}};
  // Each id is incremented; only valid ids get a reply, and each rejected one is counted once.
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    CounterCapture counters;
    const auto reply = ask("state:inc", c.id, {"a"});
    EXPECT_EQ(reply.has_value(), c.served);
    EXPECT_EQ(counters.Count("protect_rasp_state_invalid_visitor_id"), c.served ? 0 : 1);
  }

  // With the cache disabled even a known visitor gets no reply.
  cache_.SetEnabled(false);
  CounterCapture counters;
  EXPECT_EQ(ask("state:get", "v1"), std::nullopt);
  EXPECT_EQ(counters.Count("protect_rasp_state_cache_disabled"), 1);
}

// The first request must succeed before the failure cases run.
TEST_F(DirectRequestTest, SiteAuditLogReportGivesAPresignedUrlOrTheExactFailure) {
  CounterCapture counters;
  const MessageOrigin o = StreamOrigin(clock_);
  const std::string body = Body("site-audit-log:report", nullptr);
  auto reply = Service().HandleDirectRequest(body, o, Context());
  ASSERT_TRUE(reply.has_value());
  const json r = json::parse(*reply);
  EXPECT_EQ(r["success"], true);
  ASSERT_EQ(presigned_keys_.size(), 1u);
  const std::string key = presigned_keys_[0];
  EXPECT_EQ(r["result"]["object_key"], key);
  EXPECT_EQ(r["result"]["url"], "http://store/" + key + "?X-Amz-Signature=abc");
  // x-amz-acl appears twice in the presigned headers; only its first value "a" is returned.
  EXPECT_EQ(r["result"]["headers"], json({{"host", "store"}, {"x-amz-acl", "a"}}));
  // db_scan/<enterprise>/<agent>/<trace>/<uuid>
  ASSERT_EQ(key.rfind("db_scan/ent-1/agent-9/", 0), 0u) << key;
  // Two 36-character ids joined by one slash follow the prefix.
  EXPECT_EQ(key.size(), std::string("db_scan/ent-1/agent-9/").size() + 36 + 1 + 36);

  struct Case {
    const char* name;
    std::function<void()> setup;
    bool waiting;
    std::string_view want;
    const char* counter;
  } cases[] = {
      {"not waiting", [] {}, false, kDirectFailureReply,
       "protect_rasp_site_audit_log_report_not_waiting"},
      {"no storage client", [&] { storage_ready_ = false; }, true, kDirectFailureReply,
       "protect_rasp_site_audit_log_report_data_client_unavailable"},
      {"global limit 0", [&] { SetSettings(MakeSettings(json::object(), 0)); }, true,
       kDirectFailureReply, "protect_rasp_site_audit_log_report_rate_limited_global"},
      {"unauthenticated", [&] { owner_.agent_id.clear(); }, true, kDirectFailureReply,
       "protect_rasp_site_audit_log_report_agent_unauthenticated"},
      {"signing fails", [&] { presign_fails_ = true; }, true, kDirectFailureReply,
       "protect_rasp_site_audit_log_report_data_client_error"},
      {"disabled",
       [&] {
         auto s = std::make_shared<SorvelSettings>(*MakeSettings());
         s->protect.rasp.report_presigned_url_enabled = false;
         SetSettings(s);
       },
       true, kDirectEmptyReply, "protect_rasp_site_audit_log_report_disabled"},
  };
  // Every field a setup may change is reset, so no case leaks into the next. Each case also gets a
  // fresh connection, and the default global limit of 1000 never bites here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ready_ = true;
    presign_fails_ = false;
    owner_ = {"ent-1", "agent-9"};
    SetSettings(MakeSettings());
    c.setup();
    CounterCapture cc;
    DirectResult res = Service().Process(Context(), body, StreamOrigin(clock_), c.waiting);
    ASSERT_TRUE(res.reply.has_value());
    EXPECT_EQ(*res.reply, c.want);
    EXPECT_EQ(cc.Count(c.counter), 1);
  }
  // 17 is the length of {"success":false}.
  EXPECT_EQ(std::string(kDirectFailureReply).size(), 17u);
}

TEST_F(DirectRequestTest, PresignLimitsPerConnectionAndProcessWide) {
  // Two requests per connection and three process-wide, both per minute.
  SetSettings(MakeSettings(json::object(), /*global=*/3, /*per_conn=*/2));
  const std::string body = Body("site-audit-log:report", nullptr);
  const MessageOrigin conn = StreamOrigin(clock_);
  auto ok = [&](const MessageOrigin& o) {
    auto r = Service().HandleDirectRequest(body, o, Context());
    return r && json::parse(*r)["success"] == true;
  };
  CounterCapture counters;
  EXPECT_TRUE(ok(conn));
  EXPECT_TRUE(ok(conn));
  // The third passes the global check (3 of 3), is refused by the connection, and the global event
  // is returned, leaving 2 of 3.
  EXPECT_FALSE(ok(conn));  // the third on one connection within a minute
  EXPECT_EQ(counters.Count("protect_rasp_site_audit_log_report_rate_limited_per_conn"), 1);
  // The refused request gave its process-wide event back: one more fits the global limit of 3.
  MessageOrigin udp;
  // This origin is not a stream and has no presign limiter, so only the process-wide limit
  // applies.
  udp.udp_sender = IpAddress{};
  EXPECT_TRUE(ok(udp));
  EXPECT_FALSE(ok(udp));  // UDP is bound by the process-wide limit only, now reached
  EXPECT_EQ(counters.Count("protect_rasp_site_audit_log_report_rate_limited_global"), 1);

  // A minute later both limits have room again.
  clock_.Advance(61s);
  // After 61 seconds the same connection, already at its limit of 2, is served again.
  EXPECT_TRUE(ok(conn));
}

TEST_F(DirectRequestTest, PerUserBitmaskTakesTheMostSpecificEntry) {
  // Paths "/home/u"=3 and "/home/u/site" (with and without a trailing slash)=7, plus an empty path
  // mapped to 99 that none of the cases below match.
  const json agent = {{"mode", 2},
                      {"features",
                       {{"global", {{"s", 1}}},
                        {"per_user",
                         {{"paths",
                           {{"/home/u", {{"s", 3}}},
                            {"/home/u/site/", {{"s", 7}}},
                            {"/home/u/site", {{"s", 7}}},
                            {"", {{"s", 99}}}}}}}}}};
  // Wraps agent settings in received protect JSON with on-disk enabled and RASP enabled unless
  // told otherwise.
  auto with = [&](json a, bool enabled = true) {
    return MakeSettings(
        {{"rasp",
          {{"enabled", enabled}, {"on_disk", {{"enabled", true}, {"agent_settings", a}}}}}});
  };
  struct Case {
    const char* name;
    std::shared_ptr<const SorvelSettings> settings;
    json payload;
    std::string want;
    const char* counter;
  } cases[] = {
      {"deeper entry",
       with(agent),
       {{"path", "/home/u/site/index.php"}},
       R"({"success":true,"result":{"bitmask":7}})",
       "protect_rasp_per_user_hit"},
      {"parent entry",
       with(agent),
       {{"path", "/home/u/other.php"}},
       R"({"success":true,"result":{"bitmask":3}})",
       "protect_rasp_per_user_hit"},
      {"prefix without a slash boundary",
       with(agent),
       {{"path", "/home/user2/x.php"}},
       R"({"success":false})",
       "protect_rasp_per_user_miss"},
      {"empty path",
       with(agent),
       {{"path", ""}},
       R"({"success":false})",
       "protect_rasp_per_user_miss"},
      {"bad request",
       with(agent),
       {{"path", 5}},
       R"({"success":false})",
       "protect_rasp_per_user_invalid_request"},
      {"stale mode", with({{"mode", 1}, {"features", {{"global", {{"s", 5}}}}}}), nullptr,
       R"({"success":true,"result":{"bitmask":5}})", "protect_rasp_per_user_stale"},
      {"unknown mode", with({{"mode", 9}}), nullptr, R"({"success":false})",
       "protect_rasp_per_user_invalid_mode"},
      {"rasp disabled",
       with(agent, false),
       {{"path", "/home/u/a.php"}},
       R"({"success":false})",
       "protect_rasp_per_user_disabled"},
  };
  // Each case installs its own settings and must give the exact reply text and one counter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSettings(c.settings);
    CounterCapture counters;
    EXPECT_EQ(Service().HandleDirectRequest(Body("config:per-user-bitmask", c.payload),
                                            StreamOrigin(clock_), Context()),
              c.want);
    EXPECT_EQ(counters.Count(c.counter), 1);
  }
}

// A valid detection with rule "rule-7", file owner "alice" and visitor "v1" by default.
json Detection(std::string_view action, std::vector<std::string> ips = {},
               std::string visitor = "v1") {
  return {{"action", action},
          {"rule", {{"id", "rule-7"}}},
          {"file", {{"owner", "alice"}}},
          {"visitor_id", visitor},
          {"related_ips", ips}};
}

TEST_F(DirectRequestTest, DetectionsBecomeRaspActivations) {
  CounterCapture counters;
  const MessageOrigin o = StreamOrigin(clock_);
  // A log detection: an activation but no block, even though an address is given.
  EXPECT_EQ(Service().HandleDirectRequest(
                Body("rules_engine:detection", Detection("log", {"10.0.0.1"})), o, Context()),
            std::nullopt);
  // Verified only from here on, so the block detection has one address it may block.
  verifier_.connected = {"10.0.0.1"};
  EXPECT_EQ(Service().HandleDirectRequest(
                Body("rules_engine:detection", Detection("block", {"10.0.0.1"})), o, Context()),
            std::nullopt);
  // Both activations and the block event run on the pool; Drain lets them finish before the
  // records are read.
  Drain();
  ASSERT_EQ(activations_.size(), 2u);
  EXPECT_EQ(activations_[0].action, 1);
  EXPECT_EQ(activations_[1].action, 2);
  EXPECT_EQ(activation_owners_[0], "alice");
  EXPECT_EQ(counters.Count("protect_rasp_direct_activation"), 2);
  // Only the block detection led to a block, and only of the verified address.
  ASSERT_EQ(blocker_.calls.size(), 1u);
  EXPECT_EQ(blocker_.calls[0], std::vector<std::string>{"10.0.0.1"});
}

TEST_F(DirectRequestTest, BlockEventsBlockOnlyVerifiedAddressesOfAStreamPeer) {
  // Gives v1 the counters {"a":2}, which every block call must pass on.
  cache_.Inc("v1", {"a", "a"});
  struct Case {
    const char* name;
    std::function<MessageOrigin()> origin;
    std::function<void()> setup;
    std::vector<std::string> related;
    std::vector<std::string> want_blocked;  // empty: no block call
    const char* counter;
  } cases[] = {
      {"udp blocks nothing",
       [] { return MessageOrigin{}; },
       [&] { verifier_.connected = {"10.0.0.1"}; },
       {"10.0.0.1"},
       {},
       "protect_rasp_unverified_visitor_ip_not_blocked"},
      {"stream, only the peer's own connection",
       [&] { return StreamOrigin(clock_); },
       [&] {
         verifier_.connected = {"10.0.0.2", "2001:db8::1"};
       },
       {"10.0.0.1", "10.0.0.2", "garbage", "::ffff:10.0.0.9", "2001:db8:0::1"},
       {"10.0.0.2", "2001:db8::1"},
       "protect_temporary_ip_block"},
      {"another process's connection verifies nothing",
       [&] { return StreamOrigin(clock_, 777); },
       [&] { verifier_.connected = {"10.0.0.1"}; },
       {"10.0.0.1"},
       {},
       "protect_rasp_unverified_visitor_ip_not_blocked"},
      {"verification fails",
       [&] { return StreamOrigin(clock_); },
       [&] { verifier_.fail = true; },
       {"10.0.0.1"},
       {},
       "protect_rasp_verification_cache_error"},
      {"cached entry restricts",
       [&] { return StreamOrigin(clock_); },
       [&] { verifier_.cached["v1"] = {"10.0.0.3"}; },
       {"10.0.0.1", "10.0.0.3"},
       {"10.0.0.3"},
       "protect_temporary_ip_block"},
      {"no verifier",
       [&] { return StreamOrigin(clock_); },
       [&] { use_verifier_ = false; },
       {"10.0.0.1"},
       {},
       "protect_rasp_unverified_visitor_ip_not_blocked"},
      {"no parseable address",
       [&] { return StreamOrigin(clock_); },
       [] {},
       {"x", "300.1.1.1"},
       {},
       nullptr},
  };
  // Each case needs a new service: Drain stopped the previous pool, and use_verifier_ is read only
  // at construction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    blocker_.calls.clear();
    verifier_.connected.clear();
    verifier_.cached.clear();
    verifier_.fail = false;
    use_verifier_ = true;
    c.setup();
    CounterCapture counters;
    Service().HandleDirectRequest(Body("rules_engine:detection", Detection("block", c.related)),
                                  c.origin(), Context());
    Drain();
    if (c.want_blocked.empty()) {
      EXPECT_TRUE(blocker_.calls.empty());
    } else {
      ASSERT_EQ(blocker_.calls.size(), 1u);
      EXPECT_EQ(blocker_.calls[0], c.want_blocked);
      EXPECT_EQ(blocker_.last_counts, (std::map<std::string, int64_t>{{"a", 2}}));
      EXPECT_EQ(counters.Count("protect_temporary_ip_block"),
                static_cast<int>(c.want_blocked.size()));
    }
    if (c.counter != nullptr) {
      // At least once, because a failed verification also counts the unverified case.
      EXPECT_GE(counters.Count(c.counter), 1);
    }
  }
}

// The fixture gives no file_state function, so every generic item takes the fallback file.
TEST_F(DirectRequestTest, GenericEventsYieldAnItemWithTheFileOrAFallback) {
  struct Case {
    const char* name;
    json payload;
    std::string want_owner;
  } cases[] = {
      {"owner from the payload", {{"file", {{"owner", "bob"}}}}, "bob"},
      {"no owner", json::object(), "unknown"},
      {"owner of the wrong kind", {{"file", {{"owner", 3}}}}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterCapture counters;
    // The path comes from the body's top level, the owner from the payload's file.owner when that
    // is a string.
    DirectResult r =
        Service().Process(Context(), Body("custom:event", c.payload, {{"path", "/missing/x.php"}}),
                          StreamOrigin(clock_), true);
    EXPECT_FALSE(r.reply.has_value());
    ASSERT_TRUE(r.item && r.item->file && r.item->activation);
    EXPECT_EQ(r.item->file->path, "/missing/x.php");
    EXPECT_EQ(r.item->file->owner, c.want_owner);
    EXPECT_EQ(counters.Count("protect_rasp_file_unavailable"), 1);
    EXPECT_EQ(counters.Count("protect_rasp_direct"), 1);
  }
  // The synchronous path publishes the item as a batch of one.
  Service().HandleDirectRequest(Body("custom:event", json::object()), StreamOrigin(clock_),
                                Context());
  // Drain runs the publish task queued by the synchronous path.
  Drain();
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].size(), 1u);
}

TEST(RaspPerUserFeaturesTest, EqualKeysAfterTheSlashAreOneCandidate) {
  RaspPerUserFeatures f;
  // "/a" and "/a/" carry the same mask; the test name treats them as one candidate.
  f.paths = {{"/a", 1}, {"/a/", 1}, {"/a/b", 2}};
  EXPECT_EQ(f.MostSpecific("/a/b/c"), 2);
  EXPECT_EQ(f.MostSpecific("/a/c"), 1);
  EXPECT_EQ(f.MostSpecific("/a"), std::nullopt);  // "/a/" does not begin "/a"
  EXPECT_EQ(f.MostSpecific(""), std::nullopt);
}

}  // namespace
}  // namespace sv::protect
