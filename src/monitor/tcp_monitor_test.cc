/*
 * Tests the table parser on hand-written lines, the file streamer on overlong and IPv4-mapped
 * lines, and TCPMonitor driven by a FakeClock over tables written to a per-test temporary folder.
 * The settings sit behind a mutex because Run's thread reads them while the test changes them.
 * Report starts Run on a thread only long enough to take one report. The last test reads the live
 * kernel table with real loopback connections.
 */
#include "monitor/tcp_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fake_clock.h"
#include "base/json_writer.h"
#include "monitor/tcp_monitor_table.h"
#include "os/socket.h"

namespace sv::monitor {
namespace {

// The header line, which every reader skips.
constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A table line whose remote end is `remote_ip` (dotted IPv4).
std::string Line(int slot, const std::string& remote_ip, const char* state = "01") {
  in_addr a{};
  inet_pton(AF_INET, remote_ip.c_str(), &a);
  uint32_t word = 0;
  std::memcpy(&word, &a, 4);
  char buf[256];
  std::snprintf(buf, sizeof(buf),
                "%4d: 0100007F:1F90 %08X:C350 %s 00000000:00000000 00:00000000 00000000  1000  "
                "      0 %d 1 0000000000000000 20 4 30 10 -1\n",
                slot, word, state, 1000 + slot);
  return buf;
}

TEST(TcpTableTest, ParsesLinesAndSkipsShortOrMalformedOnes) {
  auto c = ParseTCPLine(
      "   7: 0100007F:1F90 0200000A:C350 01 0000001A:00000002 02:000000FF 00000003  1000        "
      "4 12345 2 0000000000000000 20 4 30 10 -1");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->slot, 7);
  EXPECT_EQ(c->local, (ProcAddress{"127.0.0.1", 8080}));
  EXPECT_EQ(c->remote, (ProcAddress{"10.0.0.2", 50000}));
  EXPECT_EQ(c->state, "01");
  // The queue fields are hexadecimal: 1A gives 26. The timer's FF gives 255.
  EXPECT_EQ(c->tx_queue, 26);
  EXPECT_EQ(c->rx_queue, 2);
  EXPECT_EQ(c->timer_kind, 2);
  EXPECT_EQ(c->timer_expiry, 255);
  EXPECT_EQ(c->retransmit_timeouts, 3);
  EXPECT_EQ(c->uid, 1000);
  EXPECT_EQ(c->unanswered_probes, 4);
  EXPECT_EQ(c->inode, 12345);
  EXPECT_EQ(c->ref_count, 2);

  const std::vector<std::string> skipped = {
      // 11 fields
      "0: 0100007F:1F90 0200000A:C350 01 00000000:00000000 00:00000000 0 1000 0 1 1",
      // queue field without ":"
      "0: 0100007F:1F90 0200000A:C350 01 0000000000000000 00:00000000 0 1000 0 1 1 0",
      // timer field with three parts
      "0: 0100007F:1F90 0200000A:C350 01 00000000:00000000 00:00:00 0 1000 0 1 1 0",
      "",
  };
  for (const auto& line : skipped) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseTCPLine(line).has_value());
  }
  // Numbers that do not parse count as 0.
  auto bad = ParseTCPLine("x: zz yy 0A aa:bb cc:dd ee ff gg hh ii jj");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->slot, 0);
  EXPECT_EQ(bad->uid, 0);
  EXPECT_EQ(bad->remote.ip, "");
  EXPECT_EQ(bad->state, "0A");
}

TEST(TcpTableTest, ReadsTablesSkippingTheHeader) {
  // The "garbage" line has a single field and is dropped, which leaves two connections.
  const std::string text =
      std::string(kHeader) + Line(0, "10.0.0.1") + "garbage\n" + Line(1, "10.0.0.2");
  auto all = ReadTCPConnections(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].remote.ip, "10.0.0.2");
  // A lone line is taken as the header.
  EXPECT_TRUE(ReadTCPConnections(Line(0, "10.0.0.1")).empty());  // only a header
  EXPECT_TRUE(ReadTCPConnections("").empty());
}

// The file reader keeps the kernel-table rules: the header is not a connection, a line of up
// to 4,096 bytes is read, a longer one is skipped without losing the lines after it, and an
// IPv4-mapped remote stays an IPv6 address.
TEST(TcpTableTest, StreamsAFileSkippingTheHeaderAndOverlongLines) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("tcpmon-stream-" + std::to_string(::getpid()));
  // Pads a line to exactly `size` bytes before its newline, so 4096 sits on the buffer's edge and
  // 4097 just past it.
  auto padded = [](std::string line, size_t size) {
    line.pop_back();  // the newline
    line.resize(size, ' ');
    return line + "\n";
  };
  const std::string mapped =
      "   9: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000200000A:C350 01 "
      "00000000:00000000 00:00000000 00000000  1000        0 77 1 0000000000000000 20 4 30 10 "
      "-1\n";
  // Expected: the 4,097-byte line and the 10,000-byte line are dropped, and the mapped line's
  // remote is reported as ::ffff:10.0.0.2.
  std::ofstream(path) << kHeader << Line(0, "10.0.0.1") << padded(Line(1, "10.0.0.2"), 4096)
                      << padded(Line(2, "10.0.0.3"), 4097) << std::string(10000, 'x') << "\n"
                      << mapped << Line(3, "10.0.0.4");
  std::vector<std::string> remotes;
  Result<size_t> n =
      ForEachTCPConnection(path, [&](const TCPConnection& c) { remotes.push_back(c.remote.ip); });
  std::filesystem::remove(path);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 4u);
  EXPECT_EQ(remotes,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::ffff:10.0.0.2", "10.0.0.4"}));

  // The file was removed above, so opening it now fails.
  Result<size_t> missing = ForEachTCPConnection(path, [](const TCPConnection&) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "tcp_table_read_failed");
}

class TcpMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the pid and the test name, so concurrent test runs do not share
    // tables.
    dir_ = std::filesystem::temp_directory_path() /
           ("tcpmon-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    table_ = (dir_ / "tcp").string();
    settings_.enabled = true;
    settings_.max_tolerable_connections = 5;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteTable(const std::vector<std::pair<std::string, int>>& remotes) {
    std::string text = kHeader;
    int slot = 0;
    for (const auto& [ip, n] : remotes) {
      // Alternating states 01 and 06 shows that the count ignores the state.
      for (int i = 0; i < n; ++i) text += Line(slot++, ip, i % 2 ? "06" : "01");
    }
    std::ofstream(table_) << text;
  }

  std::unique_ptr<TCPMonitor> Make(std::string table = "") {
    TCPMonitor::Deps d;
    d.clock = &clock_;
    // The settings are copied under mu_, because Run's thread calls this while tests change
    // settings_.
    d.settings = [this] {
      std::lock_guard l(mu_);
      return settings_;
    };
    d.table_path = table.empty() ? table_ : table;
    return std::make_unique<TCPMonitor>(std::move(d));
  }

  // Runs the monitor on a worker thread just long enough to take one report.
  TCPMonitorReport Report(TCPMonitor& m) {
    Context root = Context::Background(clock_);
    Context run = root.WithCancel();
    std::thread t([&] { m.Run(run); });
    // Cancelling only after the report arrives lets Run answer it, and join then waits for Run's
    // loop to end.
    auto r = m.RequestReport(root, std::chrono::seconds(5));
    run.Cancel();
    t.join();
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : TCPMonitorReport{};
  }

  std::filesystem::path dir_;
  std::string table_;
  FakeClock clock_;
  std::mutex mu_;
  TcpMonitorSettings settings_;
};

TEST_F(TcpMonitorTest, RemembersTheHighestCountAboveTheLimitAndResetsOnReport) {
  auto m = Make();
  WriteTable({{"10.0.0.6", 6}, {"10.0.0.5", 5}, {"0.0.0.0", 7}});
  EXPECT_TRUE(m->Tick());
  clock_.Advance(std::chrono::seconds(60));
  WriteTable({{"10.0.0.6", 4}});
  EXPECT_TRUE(m->Tick());

  TCPMonitorReport r = Report(*m);
  EXPECT_EQ(r.ips_over_limit, (std::map<std::string, int64_t>{{"0.0.0.0", 7}, {"10.0.0.6", 6}}));
  EXPECT_EQ(r.num_scans, 2);
  // The first scan parsed 6+5+7 = 18 lines and the second only 4, and the larger value is kept.
  EXPECT_EQ(r.max_num_entries, 18);
  JsonWriter w;
  r.ToJson(w);
  EXPECT_EQ(w.str(),
            "{\"ips_over_limit\":{\"0.0.0.0\":7,\"10.0.0.6\":6},\"max_num_entries\":18,"
            "\"num_scans\":2,\"scan_elapsed_time_ms\":0}");

  // The report started the list over.
  TCPMonitorReport again = Report(*m);
  EXPECT_TRUE(again.ips_over_limit.empty());
  EXPECT_EQ(again.num_scans, 0);
}

TEST_F(TcpMonitorTest, TruncationDropsTheOldestUpdatesFirst) {
  settings_.truncate_limit = 2;
  auto m = Make();
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    // Each address gets its count one fake second after the previous one, so last_seen orders
    // them.
    WriteTable({{ip, 6}});
    EXPECT_TRUE(m->Tick());
    clock_.Advance(std::chrono::seconds(1));
  }
  // 10.0.0.1 is updated last with a higher count: it survives, the oldest (10.0.0.2) goes.
  WriteTable({{"10.0.0.1", 9}});
  EXPECT_TRUE(m->Tick());
  EXPECT_EQ(Report(*m).ips_over_limit,
            (std::map<std::string, int64_t>{{"10.0.0.1", 9}, {"10.0.0.3", 6}}));
}

TEST_F(TcpMonitorTest, DisabledOrUnreadableTicksDoNothing) {
  WriteTable({{"10.0.0.6", 6}});
  {
    SCOPED_TRACE("disabled");
    settings_.enabled = false;
    auto m = Make();
    // A disabled monitor still answers reports, because Run serves requests whatever the settings
    // say.
    EXPECT_FALSE(m->Tick());
    EXPECT_EQ(Report(*m).num_scans, 0);
  }
  {
    SCOPED_TRACE("no limit");
    settings_.enabled = true;
    settings_.max_tolerable_connections = 0;
    EXPECT_FALSE(Make()->Tick());
  }
  {
    SCOPED_TRACE("table missing");
    settings_.max_tolerable_connections = 5;
    // A table that cannot be opened makes the scan fail, so Tick reports no scan.
    EXPECT_FALSE(Make((dir_ / "missing").string())->Tick());
  }
}

TEST_F(TcpMonitorTest, IntervalIsReReadOnlyAfterACompletedScan) {
  settings_.enabled = false;
  settings_.time_between_scans_sec = 60;
  auto m = Make();
  // Disabled, the monitor starts on the 600-second default even though 60 is set.
  EXPECT_EQ(m->interval(), std::chrono::seconds(600));
  {
    std::lock_guard l(mu_);
    settings_.enabled = true;
  }
  WriteTable({{"10.0.0.6", 6}});
  // Still the 600-second tick until a scan completes.
  EXPECT_EQ(m->interval(), std::chrono::seconds(600));
  EXPECT_TRUE(m->Tick());
  EXPECT_EQ(m->interval(), std::chrono::seconds(60));
}

TEST_F(TcpMonitorTest, RunScansOnItsTick) {
  settings_.time_between_scans_sec = 60;
  auto m = Make();
  WriteTable({{"10.0.0.6", 6}});
  Context root = Context::Background(clock_);
  Context run = root.WithCancel();
  std::thread t([&] { m->Run(run); });
  // This waits until Run is blocked on the fake clock, so the tick deadline is already fixed
  // before the test acts.
  clock_.AwaitWaiters(1);
  // Before the tick: nothing scanned.
  auto before = m->RequestReport(root, std::chrono::seconds(5));
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.value().num_scans, 0);
  // Answering the request restarted Run's wait, so the test waits for it to block again before
  // advancing the clock.
  clock_.AwaitWaiters(1);
  clock_.Advance(std::chrono::seconds(60));
  // The tick's scan shows in a report once the monitor got to it.
  int64_t scans = 0;
  // The scan runs on Run's thread some time after Advance, so the loop polls. Each report resets
  // the counters, hence the sum. A total of exactly 1 shows that one 60-second advance fires one
  // scan, not a burst.
  for (int i = 0; i < 100000 && scans == 0; ++i) {
    auto r = m->RequestReport(root, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok());
    scans += r.value().num_scans;
    if (scans == 0) std::this_thread::yield();
  }
  run.Cancel();
  t.join();
  EXPECT_EQ(scans, 1);
}

TEST_F(TcpMonitorTest, ReportRequestHasADeadline) {
  // Nothing ever takes the request, so Send gives up after 50 ms of real time.
  auto m = Make();  // never run
  Context root = Context::Background(SystemClock());
  auto r = m->RequestReport(root, std::chrono::milliseconds(50));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "tcp_monitor_timeout");
}

TEST_F(TcpMonitorTest, CountsRealLoopbackConnections) {
  auto addr = MakeIpAddress("127.0.0.1", 0);
  ASSERT_TRUE(addr.ok());
  auto listener = ListenTcpNonBlocking(addr.value(), 16);
  ASSERT_TRUE(listener.ok());
  auto bound = LocalAddress(listener.value().get());
  ASSERT_TRUE(bound.ok());
  std::vector<UniqueFd> clients;
  // Six connections to one listener exceed the limit of 5.
  for (int i = 0; i < 6; ++i) {
    auto c = ConnectTcp(bound.value(), 2000);
    ASSERT_TRUE(c.ok());
    clients.push_back(std::move(c).value());
  }
  auto m = Make(kDefaultTcpTablePath);
  ASSERT_TRUE(m->Tick());
  TCPMonitorReport r = Report(*m);
  ASSERT_TRUE(r.ips_over_limit.count("127.0.0.1"));
  // Each connection is listed twice: the client's end and the (queued) server end.
  EXPECT_GE(r.ips_over_limit["127.0.0.1"], 12);
  // Twelve connection ends plus at least the listening socket's own line.
  EXPECT_GE(r.max_num_entries, 13);
}

}  // namespace
}  // namespace sv::monitor
