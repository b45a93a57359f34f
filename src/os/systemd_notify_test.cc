/*
 * Tests the notifier against real datagram sockets bound in the test process, one abstract and one
 * under a temporary directory. The tests check that each state arrives byte for byte and that the
 * environment variable turns notifying on or off. They also check which names are refused as
 * invalid and which ones fail only at send time.
 */
#include "os/systemd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/trace_id.h"
#include "os/unique_fd.h"

namespace sv {
namespace {

// A datagram socket bound to `name` ("@..." abstract, else a path), standing in for the service
// manager.
UniqueFd Listen(const std::string& name) {
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  // Swapping '@' for NUL makes the bound name abstract, the same way Notify addresses it.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
  return fd;
}

std::string ReceiveOne(int fd) {
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  return n < 0 ? "<none>" : std::string(buf, n);
}

TEST(SystemdNotifyTest, DatagramReachesAbstractAndPathSockets) {
  char dir_template[] = "/tmp/sv-notify-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  // A fresh trace ID keeps the abstract name unique, so concurrent runs do not collide.
  const std::string names[] = {"@sv-notify-test-" + GetNewTraceID(),
                               std::string(dir_template) + "/notify"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    UniqueFd listener = Listen(name);
    SystemdNotifier notifier(name);
    ASSERT_TRUE(notifier.enabled());
    ASSERT_TRUE(notifier.Notify("READY=1").ok());
    EXPECT_EQ(ReceiveOne(listener.get()), "READY=1");
    ASSERT_TRUE(notifier.Notify("READY=1\nMAINPID=" + std::to_string(getpid())).ok());
    EXPECT_EQ(ReceiveOne(listener.get()), "READY=1\nMAINPID=" + std::to_string(getpid()));
    ASSERT_TRUE(notifier.Notify("STATUS=").ok());
    EXPECT_EQ(ReceiveOne(listener.get()), "STATUS=");
  }
  unlink(names[1].c_str());
  rmdir(dir_template);
}

TEST(SystemdNotifyTest, EnvironmentAndInvalidNames) {
  unsetenv("NOTIFY_SOCKET");
  SystemdNotifier none = SystemdNotifier::FromEnvironment();
  EXPECT_FALSE(none.enabled());
  EXPECT_TRUE(none.Notify("READY=1").ok()) << "no socket: nothing to do";

  std::string name = "@sv-notify-env-" + GetNewTraceID();
  UniqueFd listener = Listen(name);
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ASSERT_TRUE(SystemdNotifier::FromEnvironment().Notify("STOPPING=1").ok());
  EXPECT_EQ(ReceiveOne(listener.get()), "STOPPING=1");
  unsetenv("NOTIFY_SOCKET");

  // Each name is refused before any socket is made: one has neither a leading '/' nor '@', one is
  // a lone "@" under two bytes, and one has 200 bytes, more than sun_path holds.
  const std::string bad[] = {"relative/path", "@", std::string(200, '/')};
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(SystemdNotifier(b).Notify("READY=1").code(), "notify_socket_invalid");
  }
  // A well-formed path passes the checks, so the failure comes from sendto and carries the other
  // code.
  EXPECT_EQ(SystemdNotifier("/nonexistent-dir/sock").Notify("READY=1").code(), "notify_failed");
}

TEST(SystemdNotifyTest, ReloadingCarriesMonotonicMicroseconds) {
  std::string s = ReloadingState();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(s.rfind(prefix, 0), 0u);
  uint64_t usec = std::stoull(s.substr(prefix.size()));
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  EXPECT_LE(usec, now);
  // The stamp must be no later than the clock reading taken after it, and within 10 seconds of it.
  EXPECT_GT(usec + 10'000'000, now);
}

}  // namespace
}  // namespace sv
