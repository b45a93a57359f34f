/*
 * Tests the JSON-RPC framing helpers and both sides of the audit RPC. The frame finder and the
 * resumable scanner are checked on the same inputs, and the encoders against exact text. The
 * server and CallAuditRpc are tested against a Python companion script run as a child process.
 * RpcServerTest runs a server on an ephemeral loopback port on its own thread and stops it by
 * cancelling the run's context in TearDown. RpcClientTest runs the companion in serve mode and
 * learns its port from a file the companion writes. Tests that need a peer not owned by root fork
 * a child that switches to uid 65534, and they are skipped unless the test runs as root.
 */
#include "monitor/audit_rpc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/counter_capture.h"
#include "os/process_runner.h"

namespace sv::monitor {
namespace {

// The script is looked up under SV_SOURCE_DIR, or under the current directory when that variable
// is unset.
std::string Companion() {
  const char* src = std::getenv("SV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/auditd_companion/companion.py";
}

TEST(RpcFramingTest, FindsTheEndOfTheFirstObject) {
  struct Case {
    const char* name;
    std::string text;
    size_t want;  // 0: incomplete
    // When bad is set, FindRpcFrameEnd must fail with "auditd_rpc_malformed" and want is not
    // checked; the byte-by-byte scan below is run only for good cases.
    bool bad = false;
  };
  // After the outer "{", these kMaxRpcDepth+1 brackets reach depth kMaxRpcDepth+2 (66 for a limit
  // of 64), past the limit.
  const std::string deep = std::string(kMaxRpcDepth + 1, '[');
  // Lengths worked out: " \n\t{}" is 3 spaces plus 2 braces, so 5, and the second "{}" stays
  // unread. "Deepest allowed" reaches exactly kMaxRpcDepth levels (the "{" plus 63 brackets) and
  // is 5 + 63 + 63 + 1 = 132 = 2*64+4 bytes.
  const std::vector<Case> cases = {
      {"one object", "{\"id\":1}", 8},
      {"white space before it is consumed", " \n\t{}\n{}", 5},
      {"braces inside strings", "{\"a\":\"}{\\\"}\"}", 13},
      {"nested", "{\"a\":{\"b\":[1,{}]}}xyz", 18},
      {"incomplete", "{\"a\":{\"b\":1}", 0},
      {"open string", "{\"a\":\"}", 0},
      {"nothing yet", "  \n", 0},
      {"not an object", "[1,2]", 0, true},
      {"garbage", "hello\n", 0, true},
      {"mismatched close", "{\"a\":[1}}", 0, true},
      {"too deep", "{\"a\":" + deep, 0, true},
      {"deepest allowed",
       "{\"a\":" + std::string(kMaxRpcDepth - 1, '[') + std::string(kMaxRpcDepth - 1, ']') + "}",
       static_cast<size_t>(2 * kMaxRpcDepth + 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = FindRpcFrameEnd(c.text);
    if (c.bad) {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().code, "auditd_rpc_malformed");
      continue;
    }
    ASSERT_TRUE(end.ok()) << end.error().details;
    EXPECT_EQ(end.value().length, c.want);
    // Fed a byte at a time, the resumable scanner agrees.
    RpcFrameScanner scanner;
    size_t got = 0;
    // The loop stops at the first non-zero length, where a reader would consume the frame. For an
    // incomplete case, got is still 0 after the last byte.
    for (size_t i = 1; i <= c.text.size() && got == 0; ++i) {
      // Each call passes the whole prefix so far, one byte longer than the previous call.
      auto step = scanner.Scan(std::string_view(c.text).substr(0, i));
      ASSERT_TRUE(step.ok());
      got = step.value().length;
    }
    EXPECT_EQ(got, c.want);
  }
}

// The expected text lists keys alphabetically, as nlohmann::json's default object type sorts them.
// A null parameter is still wrapped as [null], and a failed result sends the error's details, not
// its code, as "error".
TEST(RpcFramingTest, EncodesRequestsAndResponses) {
  EXPECT_EQ(EncodeRpcRequest("CommandAndControl.Init", nullptr, 7),
            "{\"id\":7,\"method\":\"CommandAndControl.Init\",\"params\":[null]}\n");
  EXPECT_EQ(EncodeRpcResponse(3, nlohmann::json(200)),
            "{\"error\":null,\"id\":3,\"result\":200}\n");
  EXPECT_EQ(EncodeRpcResponse("x", MakeAgentError("c", "went wrong")),
            "{\"error\":\"went wrong\",\"id\":\"x\",\"result\":null}\n");
}

// A server on an ephemeral loopback port, run on a thread of the test.
class RpcServerTest : public ::testing::Test {
 protected:
  // The address is always replaced by an ephemeral loopback port. An idle timeout left at its 60 s
  // default is cut to 5 s, while a test that sets another value keeps it.
  void Start(AuditRpcServerOptions o = {}) {
    o.address = [] { return std::string("127.0.0.1:0"); };
    if (o.idle_timeout == std::chrono::seconds(60)) o.idle_timeout = std::chrono::seconds(5);
    server_ = std::make_unique<AuditRpcServer>(std::move(o), SystemClock());
    // Echo runs on the server's thread while the test reads params_ on its own, hence the lock. It
    // records every argument and always answers 200.
    server_->Register("Auditd.Echo", [this](const nlohmann::json& p) -> Result<nlohmann::json> {
      std::lock_guard l(mu_);
      params_.push_back(p);
      return nlohmann::json(200);
    });
    // The error's details "it failed" become the response's "error" text.
    server_->Register("Auditd.Fail", [](const nlohmann::json&) -> Result<nlohmann::json> {
      return MakeAgentError("nope", "it failed");
    });
    // run_ is derived from root_, so cancelling it in TearDown ends only the server's run.
    run_ = root_.WithCancel();
    thread_ = std::thread([this] { server_->Run(run_); });
    // BoundAddress has a value only once the listener is up, so the dereference on the next line
    // relies on this wait having succeeded.
    ASSERT_TRUE(server_->WaitReady(std::chrono::seconds(5)));
    port_ = server_->BoundAddress()->port();
  }
  void TearDown() override {
    // Cancelling makes Run close the listener and any current connection and return, which lets
    // the join finish.
    run_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  UniqueFd Connect() {
    auto addr = MakeIpAddress("127.0.0.1", port_);
    // A failed connect is recorded as a test failure, and an empty UniqueFd is returned instead.
    auto fd = ConnectTcp(addr.value(), 2000);
    EXPECT_TRUE(fd.ok());
    return fd.ok() ? std::move(fd).value() : UniqueFd();
  }

  // Sends `data` and reads until the server closes (or 5 s pass): what came back.
  std::string SendAndDrain(int fd, const std::string& data) {
    (void)SendSome(fd, data);
    (void)SetSocketTimeouts(fd, 5000);
    std::string got;
    char buf[4096];
    // Reading ends at end of stream or at any failed read, including one ended by the 5 s socket
    // timeout, so a server that never closes cannot hang the test.
    for (;;) {
      auto n = ReadSome(fd, buf);
      if (!n.ok() || n.value() == 0) break;
      got.append(buf, n.value());
    }
    return got;
  }

  Context root_ = Context::Background(SystemClock());
  Context run_;
  std::unique_ptr<AuditRpcServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<nlohmann::json> params_;
};

// In "call" mode the companion sends the three requests in order and prints each response with
// Python's json spacing, using ids 1 to 3. Only Echo records its argument, so exactly one
// parameter is expected. The unknown method gets an error response instead of a closed connection.
TEST_F(RpcServerTest, ServesTheStandInCompanion) {
  Start();
  ProcessSpec request;
  request.argv = {"python3",     Companion(),
                  "call",        std::to_string(port_),
                  "Auditd.Echo", "{\"pid\": 12, \"ppid\": 1}",
                  "Auditd.Fail", "{}",
                  "Auditd.Nope", "null"};
  // The child gets only this PATH and nothing else from the test's environment.
  request.env = {"PATH=/usr/bin:/bin"};
  request.timeout = std::chrono::seconds(20);
  auto r = SystemProcessRunner().Run(request, root_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().exit_code, 0) << r.value().stderr_data;
  EXPECT_EQ(r.value().stdout_data,
            "{\"error\": null, \"id\": 1, \"result\": 200}\n"
            "{\"error\": \"it failed\", \"id\": 2, \"result\": null}\n"
            "{\"error\": \"rpc: can't find method Auditd.Nope\", \"id\": 3, \"result\": null}\n");
  std::lock_guard l(mu_);
  ASSERT_EQ(params_.size(), 1u);
  EXPECT_EQ(params_[0], nlohmann::json::parse("{\"pid\": 12, \"ppid\": 1}"));
}

TEST_F(RpcServerTest, RefusesAPeerThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  Start();
  CounterCapture counters;
  // The child sets the group before the user, because after giving up root it could no longer
  // change its group. Exit codes 10, 11 and 12 tell the parent which step failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto addr = MakeIpAddress("127.0.0.1", port_);
    auto fd = ConnectTcp(addr.value(), 2000);
    if (!fd.ok()) ::_exit(11);
    const std::string req = EncodeRpcRequest("Auditd.Echo", 1, 1);
    (void)SendSome(fd.value().get(), req);
    (void)SetSocketTimeouts(fd.value().get(), 5000);
    char buf[256];
    auto n = ReadSome(fd.value().get(), buf);
    // Closed without an answer (a reset when the request was left unread).
    const bool closed = n.ok() ? n.value() == 0 : n.error().err == ECONNRESET;
    ::_exit(closed ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The rejection is counted exactly once, and Echo never ran.
  EXPECT_EQ(counters.Count("auditd_rpc_peer_rejected"), 1);
  std::lock_guard l(mu_);
  EXPECT_TRUE(params_.empty());
}

// With max_frame at 1024 and a 300 ms idle timeout, every bad case is closed without a reply and
// bumps only its own counter. Some cases worked through: a 2048-byte string makes a complete
// object that is still over the limit. The brace-delimited text frames correctly but fails to
// parse, so it is malformed. The 900 spaces stay under max_frame and never open an object, so that
// peer ends by idle timeout.
TEST_F(RpcServerTest, ClosesOnBadFramesAndIdlePeersThenServesTheNext) {
  AuditRpcServerOptions o;
  o.max_frame = 1024;
  o.idle_timeout = std::chrono::milliseconds(300);
  Start(std::move(o));
  struct Case {
    const char* name;
    std::string data;
    const char* counter;
  };
  const std::vector<Case> cases = {
      {"oversize", "{\"method\":\"" + std::string(4096, 'a'), "auditd_rpc_frame_too_large"},
      {"complete but oversize", "{\"a\":\"" + std::string(2048, 'a') + "\"}",
       "auditd_rpc_frame_too_large"},
      {"garbage", "hello\n", "auditd_rpc_malformed"},
      {"not JSON inside braces", "{method: nope}", "auditd_rpc_malformed"},
      {"silent peer", "", "auditd_rpc_idle_timeout"},
      {"endless line", std::string(900, ' '), "auditd_rpc_idle_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case makes each count 1 for that case alone.
    CounterCapture counters;
    UniqueFd fd = Connect();
    EXPECT_EQ(SendAndDrain(fd.get(), c.data), "");
    EXPECT_EQ(counters.Count(c.counter), 1);
  }
  // The server still serves a good peer.
  UniqueFd fd = Connect();
  (void)SendSome(fd.get(), EncodeRpcRequest("Auditd.Echo", "ok", 9));
  // With nothing sent, the drain ends when the server's 300 ms idle timeout closes the connection
  // after its one answer. Because the server serves one connection at a time, this answer shows it
  // moved on after every closed case.
  EXPECT_EQ(SendAndDrain(fd.get(), ""), "{\"error\":null,\"id\":9,\"result\":200}\n");
}

TEST_F(RpcServerTest, TheRunsEndClosesListenerAndConnection) {
  Start();
  UniqueFd fd = Connect();
  // Make sure the connection is being served.
  (void)SendSome(fd.get(), EncodeRpcRequest("Auditd.Echo", 1, 1));
  (void)SetSocketTimeouts(fd.get(), 5000);
  char buf[256];
  // Reading the Echo answer shows this connection is the one being served, not one still waiting
  // in the backlog.
  ASSERT_TRUE(ReadSome(fd.get(), buf).ok());
  run_.Cancel();
  thread_.join();
  // After cancel and join, the client sees end of stream, new connects fail because the listener
  // is closed, and BoundAddress is cleared.
  auto n = ReadSome(fd.get(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  auto addr = MakeIpAddress("127.0.0.1", port_);
  EXPECT_FALSE(ConnectTcp(addr.value(), 2000).ok());
  EXPECT_FALSE(server_->BoundAddress().has_value());
}

TEST_F(RpcServerTest, RetriesTheListenerUntilTheAddressIsFree) {
  auto addr = MakeIpAddress("127.0.0.1", 0);
  // Holding the port makes the server's bind fail, so it keeps retrying with back-off starting at
  // 10 ms and doubling.
  auto holder = ListenTcpNonBlocking(addr.value(), 1);
  ASSERT_TRUE(holder.ok());
  const uint16_t port = LocalAddress(holder.value().get()).value().port();
  AuditRpcServerOptions o;
  o.address = [port] { return "127.0.0.1:" + std::to_string(port); };
  o.first_retry = std::chrono::milliseconds(10);
  AuditRpcServer server(std::move(o), SystemClock());
  Context run = root_.WithCancel();
  std::thread t([&] { server.Run(run); });
  // Not ready after 100 ms shows the bind kept failing; freeing the port must let a later retry
  // succeed within 10 s.
  EXPECT_FALSE(server.WaitReady(std::chrono::milliseconds(100)));
  holder.value().reset();
  EXPECT_TRUE(server.WaitReady(std::chrono::seconds(10)));
  run.Cancel();
  t.join();
}

// The client side, against the stand-in's server.
class RpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by pid and test name, so concurrent runs and tests do not share a
    // port file.
    dir_ = std::filesystem::temp_directory_path() /
           ("auditrpc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    run_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // When silent is true, "silent" is passed to the companion; the deadline test relies on the call
  // getting no answer. The port file is polled for up to 1000 × 10 ms = 10 s. If it never appears,
  // the port reads as 0, which the tests reject.
  uint16_t Serve(bool silent) {
    const std::string port_file = (dir_ / "port").string();
    ProcessSpec request;
    request.argv = {"python3", Companion(), "serve", port_file};
    if (silent) request.argv.push_back("silent");
    request.env = {"PATH=/usr/bin:/bin"};
    request.timeout = std::chrono::seconds(60);
    run_ = root_.WithCancel();
    // request is captured by value because the thread outlives Serve's frame. output_ is written
    // only when the process finishes, so it may be read only after joining.
    thread_ = std::thread([this, request] {
      auto r = SystemProcessRunner().Run(request, run_);
      if (r.ok()) output_ = r.value().stdout_data;
    });
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file);
    int port = 0;
    in >> port;
    return static_cast<uint16_t>(port);
  }
  std::filesystem::path dir_;
  Context root_ = Context::Background(SystemClock());
  Context run_;
  std::thread thread_;
  std::string output_;
};

TEST_F(RpcClientTest, CallsTheCompanion) {
  AuditRpcCallOptions o;
  o.port = Serve(false);
  ASSERT_NE(o.port, 0);
  auto r = CallAuditRpc(root_, o, "CommandAndControl.Init", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().details;
  EXPECT_EQ(r.value(), 200);
  // Joining waits for the companion to exit after its call, which makes output_ safe to read.
  thread_.join();
  EXPECT_NE(output_.find("\"method\": \"CommandAndControl.Init\""), std::string::npos) << output_;
}

TEST_F(RpcClientTest, APeerThatNeverAnswersMeetsTheDeadline) {
  CounterCapture counters;
  AuditRpcCallOptions o;
  o.port = Serve(true);
  // The call must fail as "auditd_rpc_call_failed" well within 5 s and post exactly one publish
  // error.
  o.deadline = std::chrono::milliseconds(500);
  auto t0 = std::chrono::steady_clock::now();
  auto r = CallAuditRpc(root_, o, "CommandAndControl.Init", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "auditd_rpc_call_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(counters.Count("auditd_rpc_publish_errors"), 1);
}

TEST_F(RpcClientTest, NoListenerOrANonRootListenerIsUnavailable) {
  CounterCapture counters;
  // A port nobody listens on: bind one and close it.
  uint16_t port = 0;
  {
    // The port is bound and closed again at the end of this scope, leaving a port that nothing
    // listens on.
    auto holder = ListenTcpNonBlocking(MakeIpAddress("127.0.0.1", 0).value(), 1);
    port = LocalAddress(holder.value().get()).value().port();
  }
  AuditRpcCallOptions o;
  o.port = port;
  auto r = CallAuditRpc(root_, o, "CommandAndControl.Init", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "connection_unavailable");
  EXPECT_EQ(r.error().details, "connection unavailable");

  // Without root the test stops here, after the first check; the counter check at the end is then
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The child listens as uid 65534, reports its port through the pipe, and pauses until the
    // parent kills it.
    auto l = ListenTcpNonBlocking(MakeIpAddress("127.0.0.1", 0).value(), 4);
    if (!l.ok()) ::_exit(11);
    const uint16_t p = LocalAddress(l.value().get()).value().port();
    (void)!::write(pipefd[1], &p, sizeof(p));
    ::pause();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  uint16_t p = 0;
  // The port travels as the raw bytes of a uint16_t, which both sides of the fork read the same
  // way.
  ASSERT_EQ(::read(pipefd[0], &p, sizeof(p)), static_cast<ssize_t>(sizeof(p)));
  ::close(pipefd[0]);
  o.port = p;
  auto refused = CallAuditRpc(root_, o, "CommandAndControl.Init", nullptr);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "connection_unavailable");
  EXPECT_NE(refused.error().details.find("uid 65534"), std::string::npos)
      << refused.error().details;
  // The capture spans both calls, so each failure posted one publish error.
  EXPECT_EQ(counters.Count("auditd_rpc_publish_errors"), 2);
}

}  // namespace
}  // namespace sv::monitor
