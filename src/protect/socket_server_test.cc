/*
 * Exercises ProtectSocketServer end to end over real sockets in this process. The fixture wires
 * the router to real channels, a config reply set whose stats interval a test can change, a signal
 * handler that echoes the peer and can block, and a direct handler that never answers. Each test
 * edits `options_` and calls Start, which runs the server on a Worker and waits for its channels.
 * It then talks through blocking stream or UDP clients and checks replies, counters, thread counts
 * and descriptor counts. The destructor releases any held signal before stopping and joining the
 * run.
 */
#include "protect/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/counter_capture.h"
#include "base/worker.h"
#include "core/settings.h"
#include "os/process_runner.h"
#include "protect/wire.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers signals with the pid and uid it saw, and can hold a signal until released.
class RecordingSignals : public SignalHandler {
 public:
  // The reply echoes an integer "trace" field (0 when missing or not an integer), the peer's pid
  // and uid when the origin carries them, and the stream flag, so tests can tell which channel and
  // which process a message came from.
  std::string HandleSignal(std::string_view body, const MessageOrigin& origin,
                           const Context&) override {
    std::unique_lock lock(mu_);
    // The exact body {"hold":true} parks this worker until Release; cv_.wait drops mu_ while
    // parked, so AwaitHeld and Release can still lock it.
    if (body == R"({"hold":true})") {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    // Parsing without exceptions turns a malformed body into a discarded value, so is_object fails
    // and "trace" falls back to 0.
    const json in = json::parse(body, nullptr, /*allow_exceptions=*/false);
    const json* trace = in.is_object() && in.contains("trace") ? &in["trace"] : nullptr;
    json r = {
        {"action", 0},
        {"context", json::object()},
        {"trace", trace != nullptr && trace->is_number_integer() ? trace->get<int64_t>() : 0}};
    // Only stream connections carry SO_PEERCRED data; datagrams leave `peer` empty, which
    // DatagramsAreAnswered checks by the missing "pid".
    if (origin.peer) {
      r["pid"] = origin.peer->pid;
      r["uid"] = origin.peer->uid;
    }
    r["stream"] = origin.stream;
    return r.dump();
  }
  // Returns once at least one hold message is inside the handler, so the caller knows a reply is
  // owed before it ends the run.
  void AwaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }
  // `released_` never goes back to false, so every later hold message passes straight through;
  // Stop calls this first so a parked worker cannot block the join.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class NoDirect : public DirectRequestHandler {
 public:
  std::optional<std::string> HandleDirectRequest(std::string_view, const MessageOrigin&,
                                                 const Context&) override {
    return std::nullopt;
  }
};

// The leading '@' picks the abstract namespace, so nothing is left on disk; the pid plus a
// per-process counter give each fixture a name no other test or test process is using.
std::string UniqueSocketName() {
  static std::atomic<int> n{0};
  return "@sorvel-protect-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Polls `done` for up to five seconds.
bool WaitFor(const std::function<bool()>& done) {
  // 500 polls 10 ms apart make the five seconds; the last call after the loop catches a condition
  // that became true during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Reads the "Threads:" line of /proc/self/status, e.g. "Threads:\t7": substr(8) is "\t7" and stoul
// skips the tab, giving 7. Returns 0 when the line is missing.
size_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// F_GETFD fails on a closed descriptor, so this counts the open ones among 0..4095; both client
// and server ends count, since they share this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

// A blocking client of the stream socket.
class StreamClient {
 public:
  // A failed connect is a non-fatal test failure and leaves `fd_` empty. The 5000 ms timeouts
  // bound every blocking read and write, so a silent server makes ReadReply return nullopt instead
  // of hanging.
  explicit StreamClient(const std::string& name) {
    auto fd = ConnectUnixStream(name);
    EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().Message());
    if (fd.ok()) fd_ = std::move(fd).value();
    (void)SetSocketTimeouts(fd_.get(), 5000);
  }
  // SendSome may write only part of the bytes, so the loop resends the rest; the first error ends
  // it with false.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = SendSome(fd_.get(), bytes);
      if (!n.ok()) return false;
      bytes.remove_prefix(n.value());
    }
    return true;
  }
  bool SendMessage(int32_t type, int32_t reply, std::string_view body) {
    return Send(EncodeStreamFrame(EncodeMessage({.type = type, .reply = reply}, body)));
  }
  // The next reply without its frame end; nullopt on time-out, end of stream or error.
  std::optional<std::string> ReadReply() {
    // Reading one byte at a time never consumes bytes of a following reply; the frame end is
    // dropped, not returned.
    std::string out;
    char c;
    for (;;) {
      auto n = ReadSome(fd_.get(), {&c, 1});
      if (!n.ok() || n.value() == 0) return std::nullopt;
      if (c == kFrameEnd) return out;
      out.push_back(c);
    }
  }
  // True when the server closed the connection (end of stream or reset) within the time-out.
  bool ClosedByServer() {
    // Discards any data until end of stream or an error; a time-out (EAGAIN) is neither ECONNRESET
    // nor EPIPE and so yields false.
    char buf[256];
    for (;;) {
      auto n = ReadSome(fd_.get(), buf);
      if (n.ok() && n.value() == 0) return true;
      if (!n.ok()) return n.error().err == ECONNRESET || n.error().err == EPIPE;
    }
  }
  // True when nothing arrives within `millis`.
  bool Silent(int64_t millis) {
    (void)SetSocketTimeouts(fd_.get(), millis);
    // Only a time-out counts as silence: arriving data, end of stream or a reset all return false,
    // which TrickledBytesDoNotExtendTheFrameDeadline uses to notice the close.
    char c;
    auto n = ReadSome(fd_.get(), {&c, 1});
    (void)SetSocketTimeouts(fd_.get(), 5000);
    return !n.ok() && (n.error().err == EAGAIN || n.error().err == EWOULDBLOCK);
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class SocketServerTest : public ::testing::Test {
 protected:
  // The getter reads `stats_interval_` on every call, so a test can change it and call MarkDirty.
  // `stats_interval_` is declared before `replies_` and is initialised whenever the getter runs.
  // Port 0 binds an ephemeral port; a cap of 16 connections and 2 workers keep the flood test
  // small.
  SocketServerTest()
      : replies_(
            [this] {
              ProtectReplySettings s;
              s.stats_interval = stats_interval_.load();
              return s;
            },
            SystemClock()) {
    deps_ = {&channels_, &module_info_, &replies_, &signals_, &direct_, &SystemClock()};
    options_.udp_address = "127.0.0.1:0";
    options_.stream_name = UniqueSocketName();
    options_.max_connections = 16;
    options_.worker_threads = 2;
  }
  // Stop releases held signals before joining, so a worker parked in HandleSignal can finish and
  // the run can end.
  ~SocketServerTest() override { Stop(); }

  // Builds a fresh server from the current `options_`, so tests set options before calling it. The
  // run's status lands in `result_`. A fatal assertion here returns only from Start, not from the
  // calling test.
  void Start() {
    server_ = std::make_unique<ProtectSocketServer>(options_, deps_, SystemClock());
    run_ = Worker::Start(
        "protect-test", [this](const Context& ctx) { result_ = server_->Run(ctx); }, root_);
    ASSERT_TRUE(server_->WaitReady(5s));
  }
  void Stop() {
    signals_.Release();
    run_.Stop();
    run_.Join();
  }
  // Dereferences without a check: only valid after Start with a working UDP channel.
  IpAddress Udp() { return *server_->UdpAddress(); }

  // Sends one datagram from a loopback socket and returns the reply, if any within `millis`.
  std::optional<std::string> Datagram(std::string_view bytes, int64_t millis = 5000) {
    // A fresh loopback socket per call means a late reply to an earlier datagram cannot be read as
    // this one's. Nullopt means nothing arrived within `millis`, which tests use to assert that no
    // reply was sent.
    auto client = BindUdp(MakeIpAddress("127.0.0.1", 0).value());
    EXPECT_TRUE(client.ok());
    (void)SetSocketTimeouts(client.value().get(), millis);
    EXPECT_TRUE(SendDatagram(client.value().get(), bytes, Udp()).ok());
    std::vector<char> buf(kMaxMessageBytes);
    auto got = ReceiveDatagram(client.value().get(), buf);
    if (!got.ok()) return std::nullopt;
    return std::string(buf.data(), got.value().length);
  }

  // Atomic because the reply set's getter reads it on server worker threads while the test thread
  // writes it.
  std::atomic<int64_t> stats_interval_{60};
  Context root_ = Context::Background(SystemClock());
  ProtectChannels channels_;
  Channel<ProtectModuleInfo> module_info_{1000};
  ConfigReplySet replies_;
  RecordingSignals signals_;
  NoDirect direct_;
  RouterDeps deps_;
  ProtectServerOptions options_;
  std::unique_ptr<ProtectSocketServer> server_;
  Worker run_;
  Status result_;
};

// The execution frame has reply flag 0 and gets nothing, while the module message gets the config
// record. Silent(200) confirms that no second reply follows; the execution still reaches
// activationDataChannel and the "protect_exec" counter.
TEST_F(SocketServerTest, StreamFramesAreServedInOrderWithOneReplyEach) {
  CounterCapture counters;
  Start();
  StreamClient c(options_.stream_name);
  // A type-7 frame (its first byte is the frame end) and then a module message on one write.
  std::string both =
      EncodeStreamFrame(EncodeMessage({.type = kExecution, .reply = 0}, R"({"path":"/e.php"})"));
  // Both frames go in one write, so the decoder must split them even though the first frame starts
  // with the end byte.
  both += EncodeStreamFrame(EncodeMessage({.type = kModuleInfo, .reply = 1}, R"({"config_id":0})"));
  ASSERT_TRUE(c.Send(both));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply)["config_id"], replies_.ConfigId());
  EXPECT_TRUE(c.Silent(200));
  auto exec = channels_.activationDataChannel.TryReceive();
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->kind, ActivationKind::kExecution);
  EXPECT_EQ(exec->body, R"({"path":"/e.php"})");
  EXPECT_EQ(counters.Count("protect_exec"), 1);

  // A 23-byte frame gets nothing, not even "{}"; the connection goes on.
  ASSERT_TRUE(c.Send(EncodeStreamFrame(std::string(23, 'a'))));
  // The 23 bytes are one short of the 24-byte header ReadHeader needs (five fields at offsets 0 to
  // 16). The type-99 reply shows that frame was skipped without closing or desynchronising the
  // connection.
  ASSERT_TRUE(c.SendMessage(99, 1, "{}"));
  EXPECT_EQ(c.ReadReply(), "{}");
  // The current id gets the short record.
  const int64_t id = replies_.ConfigId();
  ASSERT_TRUE(c.SendMessage(kSharedConfigRequest, 1, json({{"config_id", id}}).dump()));
  EXPECT_EQ(c.ReadReply(), json({{"config_id", id}}).dump());
  // A shutdown module closes the connection without a reply.
  ASSERT_TRUE(c.SendMessage(kModuleInfo, 1, R"({"status":"shutdown"})"));
  EXPECT_TRUE(c.ClosedByServer());
}

// Each round changes the interval, marks the replies dirty, and sends the last id seen. Starting
// from 0, each reply must carry the new interval and a strictly larger id. A module message is
// answered here even with reply flag 0.
TEST_F(SocketServerTest, SettingsChangesInOneSecondEachReachTheExtension) {
  Start();
  StreamClient c(options_.stream_name);
  int64_t held = 0;
  for (int64_t interval : {61, 62}) {
    SCOPED_TRACE(interval);
    stats_interval_ = interval;
    replies_.MarkDirty();
    ASSERT_TRUE(c.SendMessage(kModuleInfo, 0, json({{"config_id", held}}).dump()));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value());
    json j = json::parse(*reply);
    EXPECT_EQ(j["stats_interval_secs"], interval);
    EXPECT_GT(j["config_id"].get<int64_t>(), held);
    held = j["config_id"];
  }
}

// A forked child connects, so the expected pid differs from the test process's own. Exit codes 1
// to 4 name the step that failed in the child.
TEST_F(SocketServerTest, PeerCredentialsAreThoseOfTheConnectingProcess) {
  Start();
  const std::string frame = EncodeStreamFrame(EncodeMessage({.type = kSignal, .reply = 0}, "{}"));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string name = options_.stream_name;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: connect, send, read the reply, hand it to the parent.
    auto fd = ConnectUnixStream(name);
    if (!fd.ok()) ::_exit(1);
    if (::write(fd.value().get(), frame.data(), frame.size()) !=
        static_cast<ssize_t>(frame.size())) {
      ::_exit(2);
    }
    char buf[512];
    ssize_t total = 0;
    // Reads into a 512-byte buffer until the last byte read is the frame end; total - 1 drops that
    // byte before the reply goes to the parent.
    while (total < static_cast<ssize_t>(sizeof(buf))) {
      const ssize_t n = ::read(fd.value().get(), buf + total, sizeof(buf) - total);
      if (n <= 0) ::_exit(3);
      total += n;
      if (buf[total - 1] == kFrameEnd) break;
    }
    if (::write(pipe_fds[1], buf, total - 1) != total - 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Reading to end of file works because the parent closed its write end just above; the child's
  // copy closes when it exits.
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0) reply.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  json j = json::parse(reply);
  // The child's pid, not the parent's, proves the credentials come from the connecting process.
  EXPECT_EQ(j["pid"], child);
  EXPECT_EQ(j["uid"], ::getuid());
  EXPECT_EQ(j["stream"], true);
}

// The oversize message is kMaxMessageBytes + 1 bytes with no end byte, and the decoder refuses it
// once that many bytes are pending. The other live connection and a new one are still served. The
// at-cap message is padded with NULs, which MessageBody trims, leaving body "{}".
TEST_F(SocketServerTest, OversizeFrameClosesOnlyThatConnection) {
  CounterCapture counters;
  Start();
  StreamClient big(options_.stream_name);
  StreamClient other(options_.stream_name);
  // One byte over the cap, with no frame end: the server must not wait for one.
  std::string oversize = EncodeMessage({.type = kSignal, .reply = 1}, "");
  oversize.resize(kMaxMessageBytes + 1, ' ');
  big.Send(oversize);
  EXPECT_TRUE(big.ClosedByServer());
  EXPECT_EQ(counters.Count("protect_auds_frame_too_large"), 1);
  ASSERT_TRUE(other.SendMessage(99, 1, "{}"));
  EXPECT_EQ(other.ReadReply(), "{}");
  StreamClient next(options_.stream_name);
  ASSERT_TRUE(next.SendMessage(99, 1, "{}"));
  EXPECT_EQ(next.ReadReply(), "{}");

  // A frame of exactly the cap is served.
  std::string at_cap = EncodeMessage({.type = kSignal, .reply = 0}, "{}");
  at_cap.resize(kMaxMessageBytes, '\0');
  ASSERT_TRUE(next.Send(EncodeStreamFrame(at_cap)));
  EXPECT_TRUE(next.ReadReply().has_value());
}

// The 60 s idle time-out keeps flood connections from timing out during the test. The warm-up
// exchange and the wait for zero open connections put whatever the first served message needs into
// the baseline thread count.
TEST_F(SocketServerTest, ConnectionFloodIsCappedWithoutNewThreadsOrDescriptors) {
  CounterCapture counters;
  options_.idle_timeout = [] { return Duration(60s); };
  Start();
  {
    StreamClient warm(options_.stream_name);
    ASSERT_TRUE(warm.SendMessage(99, 1, "{}"));
    ASSERT_EQ(warm.ReadReply(), "{}");
  }
  ASSERT_TRUE(WaitFor([&] { return server_->OpenConnections() == 0; }));
  const size_t threads_before = ThreadCount();
  std::vector<UniqueFd> flood;
  // Failed connects are skipped, so the expectations use flood.size(): if all 400 connect, 400 -
  // 16 = 384 must be closed by the server.
  for (int i = 0; i < 400; ++i) {
    auto fd = ConnectUnixStream(options_.stream_name);
    if (fd.ok()) flood.push_back(std::move(fd).value());
  }
  // Every connection beyond the cap is closed by the server as soon as it is accepted; the
  // others stay open (the server never writes to an idle connection).
  auto count_closed = [&] {
    std::vector<pollfd> fds;
    for (auto& fd : flood) fds.push_back({fd.get(), POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    size_t n = 0;
    for (auto& p : fds) n += (p.revents & (POLLIN | POLLHUP)) != 0 ? 1 : 0;
    return n;
  };
  const size_t expected = flood.size() - options_.max_connections;
  EXPECT_TRUE(WaitFor([&] { return count_closed() >= expected; }));
  // Recounting after a pause with EXPECT_EQ checks that the server closed only the excess and kept
  // the capped connections open.
  std::this_thread::sleep_for(100ms);
  const size_t closed = count_closed();
  EXPECT_EQ(closed, flood.size() - options_.max_connections);
  EXPECT_LE(server_->OpenConnections(), options_.max_connections);
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_GE(counters.Count("protect_auds_connection_limit"),
            static_cast<int>(flood.size() - options_.max_connections));
  // Taken while both ends of every flood connection are open in this process.
  const size_t fds_with_flood = OpenDescriptors();
  flood.clear();
  // Once the idle clients leave, a new client is served and the server's descriptors are back.
  StreamClient after(options_.stream_name);
  ASSERT_TRUE(after.SendMessage(99, 1, "{}"));
  EXPECT_EQ(after.ReadReply(), "{}");
  // A count of 1 means the server has noticed that all the idle capped connections closed, leaving
  // only `after`.
  EXPECT_TRUE(WaitFor([&] { return server_->OpenConnections() == 1; }));
  EXPECT_LT(OpenDescriptors() + options_.max_connections, fds_with_flood);
}

// The partial frame never ends, so only the 200 ms idle limit can close the connection; the
// counter must read exactly 1.
TEST_F(SocketServerTest, IdleConnectionTimesOut) {
  CounterCapture counters;
  options_.idle_timeout = [] { return Duration(200ms); };
  Start();
  StreamClient c(options_.stream_name);
  ASSERT_TRUE(c.Send("partial frame without end"));
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(counters.Count("protect_auds_timeout"), 1);
}

// A byte every ~50 ms would keep a per-read timer alive forever. Closing within 2 s under a 300 ms
// limit shows the deadline runs from the frame's start. The loop stops when Silent sees end of
// stream or a reset, or when Send fails. ClosedByServer covers the case where Send failed.
TEST_F(SocketServerTest, TrickledBytesDoNotExtendTheFrameDeadline) {
  options_.idle_timeout = [] { return Duration(300ms); };
  Start();
  StreamClient c(options_.stream_name);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 3s) {
    if (!c.Send("x")) break;
    closed = !c.Silent(50);
  }
  EXPECT_TRUE(closed || c.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Over UDP, a signal reply has the stream flag false and no pid. A module message with reply flag
// 0 is still answered with the current config id. The type-99 reply after the unanswered error
// datagram shows the server still serves, and the error reached errorDataChannel.
TEST_F(SocketServerTest, DatagramsAreAnswered) {
  CounterCapture counters;
  Start();
  json signal = json::parse(*Datagram(EncodeMessage({.type = kSignal, .reply = 0}, "{}")));
  EXPECT_EQ(signal["stream"], false);
  EXPECT_FALSE(signal.contains("pid"));
  json config = json::parse(*Datagram(EncodeMessage({.type = kModuleInfo, .reply = 0}, "{}")));
  EXPECT_FALSE(config.contains("rinit_enabled"));
  EXPECT_EQ(config["config_id"], replies_.ConfigId());
  // Six bytes: type 4 and a reply flag of 1 read from the zero-filled rest.
  EXPECT_EQ(Datagram(std::string("\x04\x00\x00\x00\x01\x00", 6)), "{}");
  EXPECT_EQ(counters.Count("protect_module_malformed"), 1);
  // No reply flag, nothing back; the server goes on answering.
  EXPECT_EQ(Datagram(EncodeMessage({.type = kError, .reply = 0}, "{}"), 200), std::nullopt);
  EXPECT_EQ(Datagram(EncodeMessage({.type = 99, .reply = 1}, "{}")), "{}");
  EXPECT_EQ(channels_.errorDataChannel.Len(), 1u);
}

// The held signal makes a reply owed when the run's context ends. Connects must fail while it is
// still held, and the reply must arrive after Release. Run returns the cancelled context's code.
TEST_F(SocketServerTest, EndOfRunWritesOwedRepliesAndReleasesTheNames) {
  Start();
  StreamClient c(options_.stream_name);
  ASSERT_TRUE(c.SendMessage(kSignal, 1, R"({"hold":true})"));
  signals_.AwaitHeld();
  run_.Stop();  // the run ends while the signal is being analysed
  // The listener closes at once; the owed reply is still written.
  EXPECT_TRUE(WaitFor([&] { return !ConnectUnixStream(options_.stream_name).ok(); }));
  signals_.Release();
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply)["action"], 0);
  run_.Join();
  EXPECT_EQ(result_.code(), "context_canceled");
}

// Rebinding the exact port, and the same stream name, succeeds only because the first run closed
// both sockets when it ended.
TEST_F(SocketServerTest, NextRunBindsTheSameSocketAndPort) {
  Start();
  const IpAddress first = Udp();
  run_.Stop();
  run_.Join();
  options_.udp_address = first.ToString();
  Start();
  EXPECT_EQ(Udp().port(), first.port());
  StreamClient c(options_.stream_name);
  ASSERT_TRUE(c.SendMessage(99, 1, "{}"));
  EXPECT_EQ(c.ReadReply(), "{}");
  EXPECT_EQ(Datagram(EncodeMessage({.type = 99, .reply = 1}, "{}")), "{}");
}

// The test itself holds the name first, so opening fails and is counted before WaitReady returns.
// Abstract names are freed when their last socket closes, so reset frees it. While held, a connect
// would reach the test's listener; after reset, connects fail until a retry binds.
TEST_F(SocketServerTest, BusyNamesAreRetried) {
  CounterCapture counters;
  auto taken = ListenUnixStreamNonBlocking(options_.stream_name, 4);
  ASSERT_TRUE(taken.ok());
  options_.retry_interval = 100ms;
  Start();
  EXPECT_GE(counters.Count("protect_router_open_auds_failed"), 1);
  taken.value().reset();
  // Served once the name is free again.
  EXPECT_TRUE(WaitFor([&] { return ConnectUnixStream(options_.stream_name).ok(); }));
  StreamClient c(options_.stream_name);
  ASSERT_TRUE(c.SendMessage(99, 1, "{}"));
  EXPECT_EQ(c.ReadReply(), "{}");
}

// An unresolvable port disables UDP for the run. WaitReady still succeeds and the stream channel
// still serves.
TEST_F(SocketServerTest, UnusableUdpAddressLeavesTheStreamSocketServing) {
  options_.udp_address = "127.0.0.1:not-a-port";
  Start();
  EXPECT_FALSE(server_->UdpAddress().has_value());
  StreamClient c(options_.stream_name);
  ASSERT_TRUE(c.SendMessage(99, 1, "{}"));
  EXPECT_EQ(c.ReadReply(), "{}");
}

// In a network namespace of its own (loopback up, 192.0.2.1 on it as a second address), a server
// listening on every address hears the loopback sender and drops the other one.
TEST_F(SocketServerTest, DatagramsFromOutsideTheLoopbackRangeAreDropped) {
  CounterCapture counters;
  options_.udp_address = "0.0.0.0:0";
  bool skipped = false;
  std::thread in_namespace([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ASSERT_EQ(::ioctl(ctl.get(), SIOCGIFFLAGS, &lo), 0);
    lo.ifr_flags |= IFF_UP | IFF_RUNNING;
    ASSERT_EQ(::ioctl(ctl.get(), SIOCSIFFLAGS, &lo), 0);
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    sin->sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.1", &sin->sin_addr), 1);
    ASSERT_EQ(::ioctl(ctl.get(), SIOCSIFADDR, &alias), 0);
    Start();  // the server's threads are made here, inside the namespace

    const uint16_t port = Udp().port();
    const std::string message = EncodeMessage({.type = 99, .reply = 1}, "{}");
    std::vector<char> buf(256);
    auto outside = BindUdp(MakeIpAddress("192.0.2.1", 0).value());
    ASSERT_TRUE(outside.ok());
    (void)SetSocketTimeouts(outside.value().get(), 300);
    ASSERT_TRUE(
        SendDatagram(outside.value().get(), message, MakeIpAddress("192.0.2.1", port).value())
            .ok());
    EXPECT_FALSE(ReceiveDatagram(outside.value().get(), buf).ok());

    auto local = BindUdp(MakeIpAddress("127.0.0.1", 0).value());
    ASSERT_TRUE(local.ok());
    (void)SetSocketTimeouts(local.value().get(), 5000);
    ASSERT_TRUE(
        SendDatagram(local.value().get(), message, MakeIpAddress("127.0.0.1", port).value()).ok());
    auto got = ReceiveDatagram(local.value().get(), buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf.data(), got.value().length), "{}");
  });
  in_namespace.join();
  if (skipped) GTEST_SKIP() << "no permission to make a network namespace";
  EXPECT_EQ(counters.Count("protect_udp_non_loopback_dropped"), 1);
}

// A missing port or an empty port fails to resolve; a bracketed IPv6 address keeps its brackets
// when printed.
TEST(ProtectUdpAddressTest, MadeFromTheProtectGroup) {
  SorvelSettings settings;
  settings.protect.ip_address = "127.0.0.1";
  settings.protect.port = 1721;
  EXPECT_EQ(ProtectUdpAddress(settings), "127.0.0.1:1721");
  auto resolved = ResolveUdpAddress(ProtectUdpAddress(settings));
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value().ToString(), "127.0.0.1:1721");
  EXPECT_FALSE(ResolveUdpAddress("no-port").ok());
  EXPECT_FALSE(ResolveUdpAddress("127.0.0.1:").ok());
  EXPECT_EQ(ResolveUdpAddress("[::1]:9").value().ToString(), "[::1]:9");
}

TEST(IpAddressTest, LoopbackRange) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.5", true},  {"192.0.2.1", false},  {"10.0.0.1", false},
      {"::ffff:192.0.2.1", false}, {"::", false},         {"0.0.0.0", false},
  };
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    auto addr = MakeIpAddress(text, 1);
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(addr.value().IsLoopback(), loopback);
  }
}

// The extension simulator (tests/ext_sim) sends every message type on both channels and checks
// every reply as strictly as the extension does.
TEST_F(SocketServerTest, ExtensionSimulatorAcceptsEveryReply) {
  Start();
  const char* src = std::getenv("SV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  ProcessSpec request;
  request.argv = {"python3",  std::string(src) + "/tests/ext_sim/ext_sim.py",
                  "--socket", options_.stream_name,
                  "--udp",    Udp().ToString(),
                  "all"};
  request.timeout = 60s;
  auto result = SystemProcessRunner().Run(request, root_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().exit_code, 0)
      << result.value().stdout_data << result.value().stderr_data;
}

}  // namespace
}  // namespace sv::protect
