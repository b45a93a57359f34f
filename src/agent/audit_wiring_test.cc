/*
 * Checks that one AuditWiring serves two runs in a row, as a reload would. Each round starts both
 * workers, waits for the Auditd listener on the configured port, and gets an empty report from the
 * TCP monitor. It then cancels and joins the workers, and expects the port closed and report
 * requests refused.
 */
#include "agent/audit_wiring.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/activity_router.h"
#include "core/settings_store.h"
#include "os/socket.h"

namespace sv {
namespace {

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  // Port 0 lets the kernel choose a port; the listener closes on return, which frees the port for
  // the test to configure.
  auto l = ListenTcpNonBlocking(MakeIpAddress("127.0.0.1", 0).value(), 1);
  return LocalAddress(l.value().get()).value().port();
}

bool Listening(uint16_t port) {
  return ConnectTcp(MakeIpAddress("127.0.0.1", port).value(), 1000).ok();
}

TEST(AuditWiringTest, WorkersServeForTheRunAndCloseWithIt) {
  const uint16_t port = FreePort();
  SettingsStore store;
  store.Update([&](SorvelSettings& s) {
    s.auditd.rpc_inbound_port = port;
    s.auditd.customer_enabled = false;  // no companion calls, no auditctl
    s.tcp_monitor.enabled = true;
    s.tcp_monitor.max_tolerable_connections = 1000000;
  });
  AuditWiring wiring(AuditWiring::Deps{&SystemClock(), &store});
  for (int round = 0; round < 2; ++round) {  // a reload starts both again
    SCOPED_TRACE(round);
    ActivityRouter router;
    Context run = Context::Background(SystemClock()).WithCancel();
    std::vector<Worker> workers;
    workers.push_back(wiring.StartAuditd(run, router));
    workers.push_back(wiring.StartTcpMonitor(run));
    bool up = false;
    // Polls every 10 ms, up to 500 times (about five seconds), for the Auditd worker's listener.
    for (int i = 0; i < 500 && !up; ++i) {
      up = Listening(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up);
    auto report = wiring.TcpReport(run, std::chrono::seconds(5));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report.value().num_scans, 0);
    const std::string status = wiring.AuditdStatusJson();
    // An rfind at position 0 tests for a prefix.
    EXPECT_EQ(status.rfind("{\"can_initialize\":false,", 0), 0u) << status;

    run.Cancel();
    for (auto& w : workers) w.Stop();
    // Every worker is told to stop before any is joined; joins run in reverse start order.
    for (auto it = workers.rbegin(); it != workers.rend(); ++it) it->Join();
    EXPECT_FALSE(Listening(port));
    auto late = wiring.TcpReport(Context::Background(SystemClock()), std::chrono::milliseconds(50));
    // With the run's workers gone, a report request gets no answer within 50 ms.
    EXPECT_FALSE(late.ok());
  }
}

}  // namespace
}  // namespace sv
