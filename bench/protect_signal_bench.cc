// Signals (type 8) for a script whose state is cached, answered by the protection socket server
// over the abstract stream socket and over UDP, beside a bare echo over the same socket types in
// the same run (the limit of the machine); then the process's RSS and thread count with 10,000
// idle stream connections and under a flood of oversize frames.
//
//   protect_signal_bench [seconds per phase, default 2]
//
// One client thread sends a message and waits for its reply (closed loop), so messages per
// second are 1 / round-trip. CPU seconds are the whole process's (client and server) for the
// phase. Pin with `taskset -c 0` (or run the client elsewhere) to compare with one processor.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"
#include "core/settings.h"
#include "os/socket.h"
#include "protect/config_reply.h"
#include "protect/signal_service.h"
#include "protect/socket_server.h"
#include "protect/wire.h"

namespace sv {
namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of every thread, so each phase counts the server's work beside the
// client's.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Re-reads /proc/self/status on each call and parses the number after the field's colon: "VmRSS:
// 12345 kB" gives 12345, since stol skips the leading blanks and stops at " kB". A missing field
// gives -1.
long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    // A prefix test at position 0; the colon in the prefix keeps a longer field name that starts
    // the same from matching.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

struct Result {
  const char* name;
  size_t count = 0;
  double wall = 0, cpu = 0;
  std::vector<double> us;
};

void Print(Result& r) {
  std::sort(r.us.begin(), r.us.end());
  auto pct = [&](double p) {
    // floor(p * size) clamped to the last index: 1,000 samples put p99 at index 990; empty gives
    // 0.
    return r.us.empty() ? 0.0 : r.us[std::min(r.us.size() - 1, size_t(p * r.us.size()))];
  };
  std::printf("%-22s %9.0f msg/s  p50 %7.1f us  p99 %7.1f us  wall %.2f s  cpu %.2f s\n", r.name,
              r.count / r.wall, pct(0.5), pct(0.99), r.wall, r.cpu);
}

// Runs `round_trip` (one request and its reply) for `secs` seconds.
template <typename F>
Result Measure(const char* name, double secs, F round_trip) {
  Result r{name};
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(secs);
  for (;;) {
    const auto t0 = Clock::now();
    // Checked before each round trip, so the last may overrun; wall includes that overrun.
    if (t0 >= until) break;
    if (!round_trip()) {
      std::fprintf(stderr, "%s: round trip failed\n", name);
      break;
    }
    // Each sample spans the send and the wait for the full reply.
    r.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++r.count;
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = CpuSeconds() - cpu0;
  return r;
}

// Releases the descriptor from its owning wrapper, so the caller must close it; -1 on failure.
int ConnectStream(const std::string& name) {
  auto fd = ConnectUnixStream(name);
  return fd.ok() ? std::move(fd).value().release() : -1;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // Partial sends are resumed; MSG_NOSIGNAL turns a closed peer into a false return instead of
    // SIGPIPE.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadFrame(int fd, std::string& buf) {
  char tmp[4096];
  for (;;) {
    // Leftover bytes after a frame end stay in `buf` for the next call; the reply's content is
    // dropped.
    if (auto pos = buf.find(protect::kFrameEnd); pos != std::string::npos) {
      buf.erase(0, pos + 1);
      return true;
    }
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

int UdpClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connected datagram socket needs no address per send, and its recv accepts datagrams only
  // from that loopback port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

int Main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  // Each idle connection costs one descriptor here for the client end and one for any end the
  // server accepts, both in this process, so 10,000 connections need more than the usual default
  // limit.
  rlimit nofile{20000, 20000};
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  // A script whose state the analyzer caches after the first signal.
  char tmpl[] = "/tmp/sv-protect-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string script = dir + "/index.php";
  // A script of about 2 KB, inside the 1 byte to 1 MiB file size range set below.
  std::ofstream(script) << "<?php echo 'hello'; // " << std::string(2000, 'x') << "\n";

  auto settings = std::make_shared<SorvelSettings>();
  settings->protect.received = R"({"signal_processing_enabled":true,"detect_bad_hashes":true})";
  settings->min_file_size_bytes = 1;
  settings->max_file_size_bytes = 1 << 20;
  protect::SignalServiceDeps sd;
  sd.clock = &SystemClock();
  // Hands out the same settings object, converted to a const pointer.
  sd.settings = [settings] { return std::shared_ptr<const SorvelSettings>(settings); };
  protect::SignalService service(std::move(sd));
  Context root = Context::Background(SystemClock()).WithCancel();
  Channel<remediation::AutoRemediationResult> results(100);
  Channel<commands::TaskPackage> tasks(100);
  // The run's handler answers the signals the router passes on; the run lives under `root`.
  protect::SignalService::Run run =
      service.StartRun(root, {.auto_remediation = &results, .tasks = &tasks});

  protect::ProtectChannels channels;
  Channel<protect::ProtectModuleInfo> modules(100);
  protect::ConfigReplySet replies([] { return protect::ProtectReplySettings{}; }, SystemClock());
  // Returns nothing for any direct request; only type 8 signals are sent here.
  struct NoDirect : protect::DirectRequestHandler {
    std::optional<std::string> HandleDirectRequest(std::string_view, const protect::MessageOrigin&,
                                                   const Context&) override {
      return std::nullopt;
    }
  } direct;
  protect::RouterDeps deps{&channels,         &modules, &replies,
                           run.handler.get(), &direct,  &SystemClock()};
  protect::ProtectServerOptions options;
  // Port 0 lets the system choose the port, which is read back once the server is ready.
  options.udp_address = "127.0.0.1:0";
  options.stream_name = "@sorvel-protect-bench-" + std::to_string(::getpid());
  // Far below the 10,000 idle connections tried later, so the "served" figure shows how many the
  // server keeps open.
  options.max_connections = 1024;
  protect::ProtectSocketServer server(options, deps, SystemClock());
  Worker serving = Worker::Start(
      "protect-router", [&](const Context& ctx) { (void)server.Run(ctx); }, root);
  if (!server.WaitReady(std::chrono::seconds(5))) return 1;
  const uint16_t udp_port = server.UdpAddress()->port();

  const std::string body = R"({"path":")" + script +
                           R"(","pid":1,"request_start_time":1,"php":"8.2","sapi":"fpm-fcgi",)"
                           R"("intercepted_function":"system","trace":7})";
  // The same message goes raw as one UDP datagram and, wrapped by EncodeStreamFrame, over the
  // stream socket.
  const std::string message = protect::EncodeMessage({.type = 8, .reply = 0}, body);
  const std::string frame = protect::EncodeStreamFrame(message);

  std::vector<Result> results_table;
  {
    int fd = ConnectStream(options.stream_name);
    std::string buf;
    results_table.push_back(
        Measure("signal stream", secs, [&] { return WriteAll(fd, frame) && ReadFrame(fd, buf); }));
    ::close(fd);
  }
  {
    int fd = UdpClient(udp_port);
    // 65,536 bytes hold any datagram IPv4 loopback can carry.
    char reply[65536];
    results_table.push_back(Measure("signal udp", secs, [&] {
      return ::send(fd, message.data(), message.size(), 0) > 0 &&
             ::recv(fd, reply, sizeof reply, 0) > 0;
    }));
    ::close(fd);
  }
  // Bare echo servers over the same socket types: read one frame (or datagram), write it back.
  {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    // Bare stream baseline: echoes each complete frame unchanged.
    std::thread echo([fd = sv[1]] {
      std::string buf;
      char tmp[4096];
      for (;;) {
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buf.find(protect::kFrameEnd)) != std::string::npos) {
          if (!WriteAll(fd, buf.substr(0, pos + 1))) return;
          buf.erase(0, pos + 1);
        }
      }
    });
    std::string buf;
    results_table.push_back(Measure(
        "echo stream", secs, [&] { return WriteAll(sv[0], frame) && ReadFrame(sv[0], buf); }));
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
  }
  {
    // UDP echo on an ephemeral loopback port; getsockname reads back the port it was given.
    auto bound = BindUdp(MakeIpAddress("127.0.0.1", 0).value());
    UniqueFd server_fd = std::move(bound).value();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(server_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::thread echo([&, fd = server_fd.get()] {
      char tmp[65536];
      while (!stop) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, tmp, sizeof tmp, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        ::sendto(fd, tmp, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    int fd = UdpClient(ntohs(a.sin_port));
    char reply[65536];
    results_table.push_back(Measure("echo udp", secs, [&] {
      return ::send(fd, message.data(), message.size(), 0) > 0 &&
             ::recv(fd, reply, sizeof reply, 0) > 0;
    }));
    stop = true;
    ::send(fd, "x", 1, 0);
    echo.join();
    ::close(fd);
  }
  for (Result& r : results_table) Print(r);

  // Memory and thread count before any idle connection, to compare with the next two lines.
  std::printf("baseline                rss %6ld kB  threads %3ld\n", StatusField("VmRSS"),
              StatusField("Threads"));
  std::vector<int> idle;
  // Stops at the first failed connect, so the count printed is how many were opened.
  for (int i = 0; i < 10000; ++i) {
    int fd = ConnectStream(options.stream_name);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  // Gives the server a second to accept the connections before memory, threads and open
  // connections are read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%5zu idle connections  rss %6ld kB  threads %3ld  served %zu\n", idle.size(),
              StatusField("VmRSS"), StatusField("Threads"), server.OpenConnections());
  for (int fd : idle) ::close(fd);

  // Oversize frames: 2,000 connections each sending 70,000 bytes without a frame end.
  const std::string oversize(70000, 'a');
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  long peak_rss = 0, peak_threads = 0;
  // Each connection writes 70,000 bytes with no frame end and closes; the write's result is not
  // needed since only the server's resource use is being watched.
  for (int i = 0; i < 2000; ++i) {
    int fd = ConnectStream(options.stream_name);
    if (fd < 0) continue;
    (void)WriteAll(fd, oversize);
    ::close(fd);
    // Sampling every 100th connection (20 samples, at 0, 100 through 1900) keeps the /proc reads
    // from dominating; the peaks are those of the samples.
    if (i % 100 == 0) {
      peak_rss = std::max(peak_rss, StatusField("VmRSS"));
      peak_threads = std::max(peak_threads, StatusField("Threads"));
    }
  }
  std::printf(
      "2000 oversize frames    peak rss %6ld kB  peak threads %3ld  wall %.2f s  cpu %.2f s\n",
      peak_rss, peak_threads, std::chrono::duration<double>(Clock::now() - t0).count(),
      CpuSeconds() - cpu0);
  // Still serving afterwards.
  {
    // A normal frame must still get its reply after the flood.
    int fd = ConnectStream(options.stream_name);
    std::string buf;
    std::printf("served after the flood: %s\n",
                fd >= 0 && WriteAll(fd, frame) && ReadFrame(fd, buf) ? "yes" : "NO");
    ::close(fd);
  }
  // Cancelling the root reaches both the server worker and the signal-service run started under
  // it; the join then waits for the worker.
  root.Cancel();
  serving.Join();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace sv

// Forwards to the benchmark inside the namespace.
int main(int argc, char** argv) { return sv::Main(argc, argv); }
