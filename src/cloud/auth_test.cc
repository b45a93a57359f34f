/*
 * Tests the authenticator against a local HTTP server started by CloudStandin, which records
 * registration requests, replays scripted answers and refuses requests that lack required headers.
 * The suite starts that server once and resets it before each test. Each test gets fresh base and
 * state directories under /tmp and a capturing log sink, so it can check the request sent, the
 * login record, the agent-id file, the status classification and the logged reasons. The last
 * tests call DecodeLogin directly, and WriteAgentIdFile through a file system that injects faults.
 */
#include "cloud/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fake_clock.h"
#include "base/log.h"
#include "cloud/auth_backoff.h"
#include "core/fingerprint.h"
#include "support/cloud_standin.h"
#include "testing/faulty_file_system.h"

namespace sv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CloudStandin;
namespace fs = std::filesystem;

// Records every entry at every level under a lock. Entries returns a copy, so a test can scan it
// while logging goes on.
class CapturingSink : public LogSink {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Write(const LogEntry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  }
  std::vector<LogEntry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<LogEntry> entries_;
};

// Returns the value of the first field with this key, or "<absent>", so a missing field shows up
// in an expected string instead of matching an empty value.
std::string Field(const LogEntry& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return f.value;
  }
  return "<absent>";
}

// A missing file reads as an empty string, because the failed stream yields an empty range.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The host description each registration posts. Its hostname and config members are checked in the
// request body, and its config path appears in the expected 401 message.
AgentInfo TestHost() {
  AgentInfo info;
  info.host.hostname = "web1.example";
  info.host.architecture = "x86_64";
  info.host.os.kernel = "6.1.0";
  info.host.os.name = "debian";
  info.config.path = "/etc/sorvel-agent.conf";
  info.config.tags = {"a", "b"};
  return info;
}

class AuthTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. It is released from its owning pointer into a raw static so
  // it outlives each test, and it is deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    auto s = CloudStandin::Start();
    ASSERT_TRUE(s.ok()) << s.error().details;
    standin_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    // The reset makes the requests that Registrations reports come from this test only.
    ASSERT_TRUE(standin_->Reset().ok());
    // mkdtemp fills in the XXXXXX in place, giving each test its own directory, which TearDown
    // removes.
    char tmpl[] = "/tmp/sv-auth-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "base");
    fs::create_directories(root_ / "state");
    // These credentials and this fingerprint are what the tests expect in the headers, in the body
    // and as the ";client-1" ending of failure messages.
    login_.client_id = "client-1";
    login_.client_secret = "secret-1";
    login_.fingerprint = "abcdefgh01234567";
    sink_ = std::make_shared<CapturingSink>();
    // The previous sink is put back in TearDown, so captured entries do not leak across tests.
    previous_sink_ = CurrentLogSink();
    InstallLogSink(sink_);
  }
  void TearDown() override {
    InstallLogSink(previous_sink_);
    fs::remove_all(root_);
  }

  // The base directory gets a trailing slash here, while HttpsWithTestCa passes one without it, so
  // both forms are exercised. A null fingerprint source makes the authenticator read or make the
  // fingerprint through the file system.
  Authenticator MakeAuth(const std::string& url) {
    return Authenticator(client_, RealFileSystem(),
                         {url, (root_ / "base").string() + "/", (root_ / "state").string()},
                         TestHost, nullptr);
  }
  Authenticator MakeAuth() { return MakeAuth(standin_->url()); }

  // Accepted register requests only; refused ones are listed by Refused instead. A failed query
  // counts as a test failure and yields no requests.
  std::vector<testing::RecordedRequest> Registrations() {
    auto r = standin_->Requests("register");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<testing::RecordedRequest>{};
  }

  static CloudStandin* standin_;
  fs::path root_;
  // One HTTP client shared by every Authenticator that MakeAuth builds in a test.
  CurlHttpClient client_{HttpClientOptions{}};
  SorvelLogin login_;
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<LogSink> previous_sink_;
};
CloudStandin* AuthTest::standin_ = nullptr;

TEST_F(AuthTest, SuccessDecodesLoginAndSendsExactRequest) {
  // Commands are kept as received, spacing and escapes included.
  const std::string commands =
      R"([ {"task":"settings","trace":{"id":"t-1", "x":"]}\"["},"settings":{"s3":{"bucket":"b"}}},)"
      R"({"task" : "sync", "trace": {"id":"t\u002d2"}} ])";
  // The unknown member must be ignored, not fail the decode.
  const std::string login_body =
      R"({"enterprise_id":"ent-9","agent_id":"agent-9",)"
      R"("session_id":"sess-9","state":{"last_scan_start_time":1700000000123},)"
      R"("unknown":[1,2],"commands":)" +
      commands + "}";
  ASSERT_TRUE(standin_->Script("register", {{{"status", 200}, {"body", login_body}}}).ok());
  Authenticator auth = MakeAuth();
  Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
  ASSERT_TRUE(out.status.ok()) << out.message;
  EXPECT_FALSE(out.give_up);
  EXPECT_EQ(login_.enterprise_id, "ent-9");
  EXPECT_EQ(login_.agent_id, "agent-9");
  EXPECT_EQ(login_.session_id, "sess-9");
  EXPECT_EQ(login_.state.last_scan_start_time, 1700000000123);
  ASSERT_EQ(login_.commands.size(), 2u);
  EXPECT_EQ(
      login_.commands[0],
      R"({"task":"settings","trace":{"id":"t-1", "x":"]}\"["},"settings":{"s3":{"bucket":"b"}}})");
  EXPECT_EQ(login_.commands[1], R"({"task" : "sync", "trace": {"id":"t\u002d2"}})");
  EXPECT_EQ(login_.client_id, "client-1");  // never taken from the answer
  EXPECT_EQ(ReadFile(root_ / "base" / ".sorvelai"), "agent-9");

  auto regs = Registrations();
  ASSERT_EQ(regs.size(), 1u);
  const auto& r = regs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/agent/register");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("x-api-id"), "client-1");
  EXPECT_EQ(r.Header("x-api-key"), "secret-1");
  EXPECT_EQ(r.Header("x-agent-version"), "4.3.82");
  EXPECT_EQ(r.Header("x-session-id"), std::nullopt);
  // 36 characters with '4' at index 14 is the hyphenated layout of a version-4 UUID.
  const std::string trace = r.Header("x-trace-id").value_or("");
  ASSERT_EQ(trace.size(), 36u);
  EXPECT_EQ(trace[14], '4');
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["fingerprint"], "abcdefgh01234567");
  EXPECT_EQ(body["host"]["hostname"], "web1.example");
  EXPECT_EQ(body["config"]["path"], "/etc/sorvel-agent.conf");
  EXPECT_EQ(body["config"]["tags"], nlohmann::json({"a", "b"}));
  EXPECT_FALSE(body["config"].contains("config"));

  // A second registration carries a fresh trace id.
  ASSERT_TRUE(auth.S3Authenticate(login_, Context()).status.ok());
  regs = Registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_NE(regs[1].Header("x-trace-id"), trace);
}

TEST_F(AuthTest, ServiceUrlEndingInSlashIsJoinedOnce) {
  // The built-in service URL ends with "/"; the endpoint path is joined without "//".
  Authenticator auth = MakeAuth(standin_->url() + "/");
  Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
  ASSERT_TRUE(out.status.ok()) << out.message;
  auto regs = Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].path, "/v2/agent/register");
}

TEST_F(AuthTest, RegistrationWithoutCredentialsIsRefusedByTheService) {
  // The stand-in refuses, as the service does, a registration missing a header it requires.
  login_.client_secret.clear();
  Authenticator auth = MakeAuth();
  Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
  EXPECT_FALSE(out.status.ok());
  EXPECT_FALSE(out.give_up);
  // The refusal carries the 401 reason and is retried, not given up.
  EXPECT_NE(out.message.find("bad credentials"), std::string::npos) << out.message;
  EXPECT_TRUE(Registrations().empty());
  auto refused = standin_->Refused("register");
  ASSERT_TRUE(refused.ok());
  ASSERT_EQ(refused.value().size(), 1u);
  // The missing header is named, and the refused request never counts as a registration.
  EXPECT_EQ(refused.value()[0].refused, std::vector<std::string>{"x-api-key"});
}

// Each answer is classified on its own: the give-up flag and a message prefix ending in
// ";client-1". 400 and 418 are given up like 405, while 401, 404, 429, 5xx, undecodable 200 bodies
// and dropped connections are retried. None of them writes the agent-id file.
TEST_F(AuthTest, StatusTable) {
  const struct {
    nlohmann::json answer;
    bool give_up;
    std::string message;
  } cases[] = {
      {{{"status", 401}},
       false,
       "Could not authenticate to Sorvel API: bad credentials - check configuration file "
       "(/etc/sorvel-agent.conf);client-1"},
      {{{"status", 404}},
       false,
       "Could not authenticate to Sorvel API: agent specified bad agent_id - check customer "
       "config file;client-1"},
      {{{"status", 405}},
       true,
       "Could not authenticate to Sorvel API: upgrade required - try auto upgrade;client-1"},
      {{{"status", 429}},
       false,
       "Could not authenticate to Sorvel API: too many requests - exponential backoff;client-1"},
      {{{"status", 418}},
       true,
       "Could not authenticate to Sorvel API: unknown error code: 418;client-1"},
      {{{"status", 400}, {"json", {{"error", "Bad Request"}}}},
       true,
       "Could not authenticate to Sorvel API: unknown error code: 400;client-1"},
      {{{"status", 500}},
       false,
       "Could not authenticate to Sorvel API: unknown error code: 500;client-1"},
      {{{"status", 503}},
       false,
       "Could not authenticate to Sorvel API: unknown error code: 503;client-1"},
      {{{"status", 200}, {"body", "<html>not json</html>"}}, false, "json_decode_error"},
      {{{"status", 200}, {"body", R"({"agent_id": 7})"}}, false, "json_decode_error"},
      // Dropped twice: libcurl resends once on a fresh connection when a reused one dies.
      {{{"close", true}}, false, "http_transport_error"},
  };
  Authenticator auth = MakeAuth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto answers = nlohmann::json::array({c.answer});
    if (c.answer.contains("close")) answers.push_back(c.answer);
    ASSERT_TRUE(standin_->Script("register", answers).ok());
    Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
    EXPECT_FALSE(out.status.ok());
    EXPECT_EQ(out.give_up, c.give_up);
    EXPECT_TRUE(out.message.starts_with(c.message)) << out.message;
    EXPECT_FALSE(fs::exists(root_ / "base" / ".sorvelai"));
  }
  EXPECT_EQ(login_.agent_id, "");  // no failed answer changed the login
}

// The logged message drops the ";client-1" ending and carries the status as a separate field. Only
// the retried 401 says "- retrying".
TEST_F(AuthTest, GiveUpAndRetryAreLoggedWithTheReason) {
  ASSERT_TRUE(standin_->Script("register", {{{"status", 405}}, {{"status", 401}}}).ok());
  Authenticator auth = MakeAuth();
  (void)auth.S3Authenticate(login_, Context());
  (void)auth.S3Authenticate(login_, Context());
  std::vector<std::string> warnings;
  for (const auto& e : sink_->Entries()) {
    if (e.level == LogLevel::kWarning) {
      warnings.push_back(e.msg + " status=" + Field(e, "status"));
    }
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Could not authenticate to Sorvel API: upgrade required - try auto upgrade "
                "status=405",
                "Could not authenticate to Sorvel API - retrying: bad credentials - check "
                "configuration file (/etc/sorvel-agent.conf) status=401"}));
}

// A 400 whose body decodes logs one error entry per text in `errors`, with `error` and the status
// as fields, and its Registration has an ok error. A body that is not JSON yields
// json_decode_error and one generic entry with no Error field.
TEST_F(AuthTest, BadRequestLogsEachErrorText) {
  ASSERT_TRUE(standin_
                  ->Script("register", {{{"status", 400},
                                         {"json",
                                          {{"status", 400},
                                           {"error", "Bad Request"},
                                           {"errors", {"fingerprint missing", "host missing"}}}}},
                                        {{"status", 400}, {"body", "not json"}}})
                  .ok());
  Authenticator auth = MakeAuth();
  Authenticator::Registration first = auth.GetS3BucketKeys(login_, Context());
  EXPECT_EQ(first.status, 400);
  EXPECT_TRUE(first.error.ok());
  Authenticator::Registration second = auth.GetS3BucketKeys(login_, Context());
  EXPECT_EQ(second.status, 400);
  ASSERT_FALSE(second.error.ok());
  EXPECT_EQ(second.error.error().code, "json_decode_error");

  std::vector<std::string> errors;
  for (const auto& e : sink_->Entries()) {
    if (e.level == LogLevel::kError) {
      errors.push_back(e.msg + "|" + Field(e, "Error") + "|" + Field(e, "http_status_code"));
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"fingerprint missing|Bad Request|400",
                                              "host missing|Bad Request|400",
                                              "cloud authentication returned 400|<absent>|400"}));
}

// A 409 removes the old fingerprint in the base directory and writes a fresh 16-character one from
// kFingerprintAlphabet to the state directory. It then puts that fingerprint into the login and
// registers again within the same call. The outcome still reports the 409 reason and is retried.
TEST_F(AuthTest, ConflictRenewsFingerprintAndRegistersAgainAtOnce) {
  const fs::path old_fp = root_ / "base" / ".sorvelfp";
  const fs::path fp = root_ / "state" / ".sorvelfp";
  // Both fingerprint files exist beforehand, so the test can see that one is removed and the other
  // replaced.
  std::ofstream(old_fp) << "0000000000000000";
  std::ofstream(fp) << "abcdefgh01234567";
  ASSERT_TRUE(standin_->Script("register", {{{"status", 409}}}).ok());
  Authenticator auth = MakeAuth();
  Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
  EXPECT_FALSE(out.status.ok());
  EXPECT_FALSE(out.give_up);
  EXPECT_EQ(out.message,
            "Could not authenticate to Sorvel API: bad fingerprint - will clear and "
            "re-generate;client-1");

  EXPECT_FALSE(fs::exists(old_fp));
  const std::string fresh = ReadFile(fp);
  ASSERT_EQ(fresh.size(), 16u);
  EXPECT_EQ(fresh.find_first_not_of(kFingerprintAlphabet), std::string::npos);
  EXPECT_NE(fresh, "abcdefgh01234567");
  EXPECT_EQ(login_.fingerprint, fresh);

  auto regs = Registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(regs[0].body)["fingerprint"], "abcdefgh01234567");
  EXPECT_EQ(nlohmann::json::parse(regs[1].body)["fingerprint"], fresh);
}

// Six scripted failures, each retried: 401, 500, an unfinished JSON object, 429, and one dropped
// connection scripted twice because it is resent once. The clock is never advanced, so the waits
// read off as the schedule 5, 10, 20, 40, 80 s. The seventh registration gets the server's default
// login.
TEST_F(AuthTest, RetriesWithTheBackoffScheduleUntilAccepted) {
  ASSERT_TRUE(standin_
                  ->Script("register", {{{"status", 401}},
                                        {{"status", 500}},
                                        {{"status", 200}, {"body", "{"}},
                                        {{"status", 429}},
                                        {{"close", true}},
                                        {{"close", true}}})
                  .ok());
  Authenticator auth = MakeAuth();
  FakeClock clock;  // never advanced: each wait's deadline minus now is its delay
  std::vector<Duration> waits;
  AuthRetryHooks hooks;
  hooks.attempt = [&] {
    Authenticator::Outcome o = auth.S3Authenticate(login_, Context());
    return AuthAttempt{o.status.ok(), o.give_up};
  };
  hooks.wait = [&](MonoTime until) {
    waits.push_back(until - clock.MonotonicNow());
    return AuthWaitEnd::kDelayPassed;
  };
  AuthAttempt last = RetryWithAuthBackoff(clock, hooks);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(5), seconds(10), seconds(20), seconds(40),
                                          seconds(80)}));
  EXPECT_EQ(Registrations().size(), 7u);  // the dropped connection was tried twice
  EXPECT_EQ(login_.agent_id, "agent-standin");

  // A stop during a wait ends the loop without another attempt.
  ASSERT_TRUE(standin_->SetDefault("register", {{"status", 401}}).ok());
  int attempts = 0;
  hooks.attempt = [&] {
    ++attempts;
    Authenticator::Outcome o = auth.S3Authenticate(login_, Context());
    return AuthAttempt{o.status.ok(), o.give_up};
  };
  hooks.wait = [&](MonoTime) {
    return attempts < 3 ? AuthWaitEnd::kDelayPassed : AuthWaitEnd::kStopped;
  };
  last = RetryWithAuthBackoff(clock, hooks);
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(attempts, 3);
}

TEST_F(AuthTest, UnreachableServiceIsRetried) {
  // Nothing listens on port 1 of the loopback address: the connection is refused.
  Authenticator auth = MakeAuth("http://127.0.0.1:1");
  Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
  EXPECT_FALSE(out.give_up);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().code, kHttpTransportError);
  // A refused connection is a transport error the HTTP layer counts as transient, so registration
  // keeps trying.
  EXPECT_TRUE(isTransientHttpError(out.status.error()));
}

// The server holds its answer for 30 s. The test cancels once the request is recorded and expects
// S3Authenticate to return within 100 ms with give_up and kContextCanceled, so cancelling
// interrupts the transfer in progress.
TEST_F(AuthTest, StopInterruptsRegistrationOnAHangingServer) {
  ASSERT_TRUE(standin_->Script("register", {{{"delay_ms", 30000}}}).ok());
  Authenticator auth = MakeAuth();
  Context ctx = Context().WithCancel();
  Authenticator::Outcome out;
  std::chrono::steady_clock::time_point returned;
  std::thread t([&] {
    out = auth.S3Authenticate(login_, ctx);
    returned = std::chrono::steady_clock::now();
  });
  // Up to 500 polls of 10 ms each, so the cancel comes only after the server has recorded the
  // request.
  for (int i = 0; i < 500 && Registrations().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  t.join();
  EXPECT_LT(returned - cancelled, milliseconds(100));
  EXPECT_TRUE(out.give_up);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().code, kContextCanceled);
}

// A second server with TLS, whose CA file is handed to a separate client. The base directory has
// no trailing slash here.
TEST_F(AuthTest, HttpsWithTestCa) {
  testing::StandinOptions tls;
  tls.tls = true;
  auto s = CloudStandin::Start(tls);
  ASSERT_TRUE(s.ok()) << s.error().details;
  HttpClientOptions options;
  options.ca_file = s.value()->ca_file();
  CurlHttpClient client(options);
  Authenticator auth(client, RealFileSystem(),
                     {s.value()->url(), (root_ / "base").string(), (root_ / "state").string()},
                     TestHost, nullptr);
  Authenticator::Outcome out = auth.S3Authenticate(login_, Context());
  ASSERT_TRUE(out.status.ok()) << out.message;
  EXPECT_EQ(login_.session_id, "session-standin");
}

// A longer old id must leave no trailing bytes behind. The file must end with mode 0644 and with
// no temporary file beside it.
TEST_F(AuthTest, AgentIdFileIsReplacedWhole) {
  const fs::path id_file = root_ / "base" / ".sorvelai";
  std::ofstream(id_file) << "a-much-longer-agent-id-from-before";
  ASSERT_TRUE(standin_->SetLogin({{"agent_id", "short"}, {"session_id", "s"}}).ok());
  Authenticator auth = MakeAuth();
  ASSERT_TRUE(auth.S3Authenticate(login_, Context()).status.ok());
  EXPECT_EQ(ReadFile(id_file), "short");
  struct stat st {};
  ASSERT_EQ(stat(id_file.c_str(), &st), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "base")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".sorvelai"});

  // The file is best effort: a missing base directory does not fail the registration.
  fs::remove_all(root_ / "base");
  EXPECT_TRUE(auth.S3Authenticate(login_, Context()).status.ok());
}

// A fault while replacing the agent-id file is reported and leaves the previous file whole.
TEST_F(AuthTest, AgentIdFileFaultsKeepThePreviousFile) {
  using ::sv::testing::FsFault;
  using ::sv::testing::FsOp;
  const fs::path base = root_ / "base";
  const fs::path id_file = base / ".sorvelai";
  // One fault for each step of the replacement: opening the temporary file, writing with ENOSPC or
  // EIO, syncing, renaming, and a simulated crash at the rename. Each must give file_write_error
  // and leave "agent-before" in place.
  const FsFault faults[] = {
      FsFault::Error(FsOp::kOpen, ".sorvelai.tmp", ENOSPC),
      FsFault::Error(FsOp::kWrite, ".sorvelai", ENOSPC),
      FsFault::Error(FsOp::kWrite, ".sorvelai", EIO),
      FsFault::Error(FsOp::kFsync, ".sorvelai", EIO),
      FsFault::Error(FsOp::kRename, ".sorvelai", EIO),
      FsFault::Crash(FsOp::kRename, ".sorvelai"),
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op));
    // Every case starts from a fresh directory holding the old id, so one fault's leftovers cannot
    // affect the next.
    fs::remove_all(base);
    fs::create_directories(base);
    std::ofstream(id_file) << "agent-before";
    ::sv::testing::FaultyFileSystem faulty(RealFileSystem());
    faulty.Inject(fault);
    Status s = WriteAgentIdFile(faulty, base.string(), "agent-after");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), "file_write_error");
    EXPECT_EQ(ReadFile(id_file), "agent-before");
  }
  ::sv::testing::FaultyFileSystem faulty(RealFileSystem());
  // A 4-byte short write is not a failure: the whole id still ends up in the file, so the writer
  // carries on after it.
  faulty.Inject(FsFault::Short(FsOp::kWrite, 4));
  ASSERT_TRUE(WriteAgentIdFile(faulty, base.string(), "agent-after").ok());
  EXPECT_EQ(ReadFile(id_file), "agent-after");
}

// Each case decodes into a copy of base. Absent or null members keep their values, and an empty
// commands array clears the list. Each failing case leaves everything unchanged, even agent_id
// "a1" decoded beside a numeric session_id. The failing cases are a fractional or beyond-int64
// number, a non-array commands, a string command, a non-object body, empty input and trailing
// text.
TEST(DecodeLoginTest, MembersOverwrittenOnlyWhenCarried) {
  SorvelLogin base;
  base.enterprise_id = "e0";
  base.agent_id = "a0";
  base.session_id = "s0";
  base.state.last_scan_start_time = 5;
  base.commands = {"{}"};
  const struct {
    std::string body;
    bool ok;
    std::string agent_id;
    int64_t last_scan;
    size_t commands;
  } cases[] = {
      {R"({"agent_id":"a1"})", true, "a1", 5, 1},
      {R"({"agent_id":null,"state":null,"commands":null})", true, "a0", 5, 1},
      {R"({"state":{"last_scan_start_time":9},"commands":[]})", true, "a0", 9, 0},
      {R"({"state":{"last_scan_start_time":1.5}})", false, "a0", 5, 1},
      {R"({"state":{"last_scan_start_time":18446744073709551615}})", false, "a0", 5, 1},
      {R"({"commands":{}})", false, "a0", 5, 1},
      {R"({"commands":["sync"]})", false, "a0", 5, 1},
      {R"({"agent_id":"a1","session_id":3})", false, "a0", 5, 1},
      {R"([])", false, "a0", 5, 1},
      {"", false, "a0", 5, 1},
      {R"({"agent_id":"a1"} trailing)", false, "a0", 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SorvelLogin l = base;
    Status s = DecodeLogin(c.body, l);
    EXPECT_EQ(s.ok(), c.ok);
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, "json_decode_error");
    }
    EXPECT_EQ(l.agent_id, c.agent_id);
    EXPECT_EQ(l.state.last_scan_start_time, c.last_scan);
    EXPECT_EQ(l.commands.size(), c.commands);
  }
}

// The later commands array replaces the earlier one whole, and its elements are kept without the
// spaces around them.
TEST(DecodeLoginTest, DuplicateCommandsMemberKeepsTheLast) {
  SorvelLogin l;
  ASSERT_TRUE(
      DecodeLogin(R"({"commands":[{"task":"a"}], "commands" : [ {"task":"b"} ,{"task":"c"} ]})", l)
          .ok());
  EXPECT_EQ(l.commands, (std::vector<std::string>{R"({"task":"b"})", R"({"task":"c"})"}));
}

}  // namespace
}  // namespace sv
