/*
 * Tests VerifyIPsForPID against real processes and real /proc tables, and tests
 * VerifiedVisitorCache against a recording fake verifier and a fake clock. Listener opens loopback
 * listening sockets, and ConnectedChild starts a python3 process that connects to them and keeps
 * the connections open. The cases then check that only the queried pid's own connections verify.
 * The fixture's Recording verifier logs each pid it receives in `pids`, so a test can count how
 * many lookups actually ran. It verifies only the address in `connected`, or fails when `fail` is
 * set.
 */
#include "visitors/verified_visitor_cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fake_clock.h"

namespace sv::visitors {
namespace {

using Strings = std::vector<std::string>;

// A listening TCP socket on a loopback address, on an ephemeral port.
class Listener {
 public:
  Listener(int family, const std::string& host) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof(*a);
    }
    // `ok_` stays false if bind or listen fails; the tests assert it before using the port. The
    // child's connections complete into the backlog of 16, and this code never accepts them.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 16) == 0;
    sockaddr_storage bound{};
    socklen_t blen = sizeof(bound);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    // The port in the socket address is in network byte order, hence ntohs.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// A real child process (python3) that opens TCP connections to the given (host, port) pairs,
// says so on its standard output and then waits until it is killed.
class ConnectedChild {
 public:
  // The script splits each "host,port" argument at its last comma, so IPv6 colons are left intact.
  // It keeps every socket in `held` so the connections stay open, and it writes "ready" only after
  // the loop. A failed connect raises and ends the process before that line is written.
  explicit ConnectedChild(const std::vector<std::pair<std::string, int>>& targets) {
    std::string script =
        "import socket,sys,time\n"
        "held=[]\n"
        "for t in sys.argv[1:]:\n"
        "  h,p=t.rsplit(',',1)\n"
        "  held.append(socket.create_connection((h,int(p))))\n"
        "sys.stdout.write('ready\\n'); sys.stdout.flush()\n"
        "time.sleep(600)\n";
    std::vector<std::string> args = {"python3", "-c", script};
    for (const auto& [h, p] : targets) args.push_back(h + "," + std::to_string(p));
    int out[2];
    // If the pipe cannot be made, `pid_` stays -1 and `ready_` false. The dup2 copy does not
    // inherit O_CLOEXEC, so the child's stdout survives exec while both original pipe ends close.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[16] = {};
    // This is a single read: ready is true only when the child got through every connect and wrote
    // "ready".
    ready_ = ::read(out[0], buf, sizeof(buf)) > 0 && std::string(buf).starts_with("ready");
    ::close(out[0]);
  }
  ~ConnectedChild() { Reap(); }
  // SIGKILL then waitpid, so no zombie keeps a /proc entry. The pid is kept in `reaped_` so pid()
  // still returns it afterwards. A second call returns early.
  void Reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = pid_;
    pid_ = -1;
  }
  pid_t pid() const { return pid_ > 0 ? pid_ : reaped_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  pid_t reaped_ = -1;
  bool ready_ = false;
};

TEST(VerifyIPsForPIDTest, OnlyThePeerProcessOwnConnectionsVerify) {
  Listener a4(AF_INET, "127.0.0.2");
  Listener b4(AF_INET, "127.0.0.3");
  Listener a6(AF_INET6, "::1");
  ASSERT_TRUE(a4.ok() && b4.ok() && a6.ok());
  ConnectedChild php({{"127.0.0.2", a4.port()}, {"::1", a6.port()}});
  ConnectedChild other({{"127.0.0.3", b4.port()}});
  ASSERT_TRUE(php.ready());
  ASSERT_TRUE(other.ready());

  struct Case {
    const char* name;
    pid_t pid;
    Strings given;
    Strings want;
  };
  const Case cases[] = {
      {"own IPv4 and IPv6 connections, in the given order and form",
       php.pid(),
       {"::1", "::ffff:127.0.0.2", "127.0.0.2"},
       {"::1", "::ffff:127.0.0.2", "127.0.0.2"}},
      // 127.0.0.3 is connected by the other process; 127.0.0.1 is the remote end of this test's
      // accepted sockets: both are in the namespace's table, neither is the peer's.
      {"connections of other processes", php.pid(), {"127.0.0.3", "127.0.0.1"}, {}},
      {"the other process sees only its own",
       other.pid(),
       {"127.0.0.2", "127.0.0.3", "::1"},
       {"127.0.0.3"}},
      {"text that is not an address", php.pid(), {"not-an-ip", "127.0.0.2/32", ""}, {}},
      {"nothing asked", php.pid(), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyIPsForPID("/proc", c.pid, c.given);
    ASSERT_TRUE(got.ok()) << got.error().details;
    EXPECT_EQ(got.value(), c.want);
  }
}

// After Reap the pid's /proc directory is gone, so neither tcp table can be opened and the lookup
// fails instead of returning an empty list.
TEST(VerifyIPsForPIDTest, GoneProcessIsAnError) {
  Listener l(AF_INET, "127.0.0.2");
  ConnectedChild gone({{"127.0.0.2", l.port()}});
  ASSERT_TRUE(gone.ready());
  gone.Reap();
  auto got = VerifyIPsForPID("/proc", gone.pid(), {"127.0.0.2"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, "proc_net_unreadable");
}

class VerifiedVisitorCacheTest : public ::testing::Test {
 protected:
  // The verifier captures `this`, so setting `fail` or `connected` between calls changes what
  // later lookups return.
  VerifiedVisitorCache::VerifyFn Recording() {
    return [this](pid_t pid, const Strings& addresses) -> Result<Strings> {
      pids.push_back(pid);
      if (fail) return MakeAgentError("proc_net_unreadable", "gone");
      Strings out;
      for (const auto& a : addresses) {
        if (a == connected) out.push_back(a);
      }
      return out;
    };
  }
  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::vector<pid_t> pids;
  bool fail = false;
  std::string connected = "203.0.113.7";
};

// TTL 60: after advancing 61 seconds v1's expiry has passed, while v2's empty list is still a
// stored answer, unlike the unknown v3.
TEST_F(VerifiedVisitorCacheTest, StoresWhatWasVerifiedUntilItExpires) {
  VerifiedVisitorCache cache(clock, true, 100, std::chrono::seconds(60), Recording());
  auto got = cache.Verify(ctx, "v1", {"198.51.100.2", "203.0.113.7"}, MessagePeer::Stream(42));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), Strings{"203.0.113.7"});
  EXPECT_EQ(pids, std::vector<pid_t>{42});
  // A visitor with no connection gets an empty entry, which is an answer too.
  ASSERT_TRUE(cache.Verify(ctx, "v2", {"198.51.100.2"}, MessagePeer::Stream(42)).ok());
  EXPECT_EQ(cache.Get("v1"), Strings{"203.0.113.7"});
  EXPECT_EQ(cache.Get("v2"), Strings{});
  EXPECT_EQ(cache.Get("v3"), std::nullopt);
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(cache.Get("v1"), std::nullopt);
  EXPECT_EQ(cache.Len(), 1u);  // v1 dropped on lookup
}

// The datagram and credential-less calls return before the verifier runs. The failing lookup
// reaches it, which records pid 42, and stores nothing. The cancelled context stops the last call
// before the lookup.
TEST_F(VerifiedVisitorCacheTest, PeersThatCannotBeCheckedVerifyNothing) {
  VerifiedVisitorCache cache(clock, true, 100, std::chrono::seconds(60), Recording());
  auto udp = cache.Verify(ctx, "v1", {"203.0.113.7"}, MessagePeer::Datagram());
  ASSERT_TRUE(udp.ok());
  EXPECT_TRUE(udp.value().empty());
  auto nocred = cache.Verify(ctx, "v1", {"203.0.113.7"},
                             MessagePeer::StreamWithoutCredentials("getsockopt failed"));
  ASSERT_FALSE(nocred.ok());
  EXPECT_EQ(nocred.error().code, "peer_credentials_unavailable");
  fail = true;
  auto failed = cache.Verify(ctx, "v1", {"203.0.113.7"}, MessagePeer::Stream(42));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "proc_net_unreadable");
  EXPECT_EQ(cache.Get("v1"), std::nullopt);
  EXPECT_EQ(cache.Len(), 0u);
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  fail = false;
  EXPECT_FALSE(cache.Verify(cancelled, "v1", {"203.0.113.7"}, MessagePeer::Stream(42)).ok());
  // Only the failing Stream(42) call reached the verifier.
  EXPECT_EQ(pids.size(), 1u);
}

// After disabling, even a datagram peer gets its whole list back, including the non-address "x",
// without a lookup; `pids` keeps only the first call.
TEST_F(VerifiedVisitorCacheTest, DisabledPassesEverythingAndForgets) {
  VerifiedVisitorCache cache(clock, true, 100, std::chrono::seconds(60), Recording());
  ASSERT_TRUE(cache.Verify(ctx, "v1", {"203.0.113.7"}, MessagePeer::Stream(42)).ok());
  cache.SetEnabled(false);
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Get("v1"), std::nullopt);
  auto got = cache.Verify(ctx, "v1", {"198.51.100.2", "x"}, MessagePeer::Datagram());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (Strings{"198.51.100.2", "x"}));
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(cache.Len(), 0u);
}

// `max_size` 2 is below 4, so capacity starts at 10,000, and Resize(3) also falls back to 10,000.
// SetEntryTTL(0) is ignored, so the entry lives 600 seconds: alive at 599, gone at 601.
TEST_F(VerifiedVisitorCacheTest, SettersAndSettings) {
  auto cache = VerifiedVisitorCache::FromSettings(
      clock,
      VerifiedVisitorSettings::FromProtect(
          R"({"rasp":{"verified_visitor_cache":{"enabled":true,"max_size":2}}})"),
      Recording());
  EXPECT_TRUE(cache->Enabled());
  EXPECT_EQ(cache->Capacity(), 10000u);
  cache->Resize(50);
  EXPECT_EQ(cache->Capacity(), 50u);
  cache->Resize(3);
  EXPECT_EQ(cache->Capacity(), 10000u);
  // The default lifetime is 600 seconds; a lifetime of 0 is refused.
  cache->SetEntryTTL(Duration::zero());
  ASSERT_TRUE(cache->Verify(ctx, "v1", {"203.0.113.7"}, MessagePeer::Stream(1)).ok());
  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(cache->Get("v1").has_value());
  clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(cache->Get("v1").has_value());

  // Both members are applied: 7 is at least 4, so capacity becomes 7, and a 5-second lifetime has
  // run out after 6 seconds.
  cache->ApplySettings(nlohmann::json::parse(R"({"max_age_seconds":5,"max_size":7})"));
  EXPECT_EQ(cache->Capacity(), 7u);
  ASSERT_TRUE(cache->Verify(ctx, "v1", {"203.0.113.7"}, MessagePeer::Stream(1)).ok());
  clock.Advance(std::chrono::seconds(6));
  EXPECT_FALSE(cache->Get("v1").has_value());
  cache->ApplySettings(nlohmann::json::parse(R"({"enabled":false})"));
  EXPECT_FALSE(cache->Enabled());

  // Text that is not JSON gives the default settings: disabled, 10,000 entries, 600 seconds.
  const VerifiedVisitorSettings none = VerifiedVisitorSettings::FromProtect("{not json");
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.Size(), 10000);
  EXPECT_EQ(none.Ttl(), std::chrono::seconds(600));
}

}  // namespace
}  // namespace sv::visitors
