// Direct runtime-protection requests and activation batches.
//
// 1. Visitor-state requests (type 10, "state:inc" and "state:get") answered by the protection
//    socket server over the abstract stream socket, beside a bare echo over a unix stream socket
//    in the same run (the limit of the machine). One client thread, closed loop: messages per
//    second are 1 / round-trip.
// 2. Activation batches of 5,000 items encoded as the cloud message and published through the
//    publisher with Snappy framing (to a store that keeps the bytes in memory), beside raw Snappy
//    framing of the same bytes.
//
//   protect_direct_bench [seconds per phase, default 2]
//
// CPU seconds are the whole process's for the phase. Pin with `taskset -c 0` to compare on one
// processor.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/snappy_framing.h"
#include "base/worker.h"
#include "cloud/publisher.h"
#include "core/settings.h"
#include "os/socket.h"
#include "protect/activation_collator.h"
#include "protect/config_reply.h"
#include "protect/direct_requests.h"
#include "protect/socket_server.h"
#include "protect/wire.h"
#include "visitors/visitor_state_cache.h"

namespace sv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sums user and system time of the whole process, all threads, so each figure includes the server
// and echo threads running in this process as well as the client. Seconds and microseconds are
// added separately, e.g. 1 s 600,000 us user plus 0 s 500,000 us system gives 1 + 1.1 = 2.1 s.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One row of the printed table: round trips completed, the phase's wall and CPU seconds, and each
// round trip's latency in microseconds.
struct Measured {
  const char* name;
  size_t count = 0;
  double wall = 0, cpu = 0;
  std::vector<double> us;
};

// Sorts the samples in place, so percentiles can be read by index; the rate is count divided by
// the phase's wall time.
void Print(Measured& r) {
  std::sort(r.us.begin(), r.us.end());
  auto pct = [&](double p) {
    // The index is floor(p * size), clamped to the last sample: with 1,000 samples p99 reads index
    // 990; with one sample both percentiles read index 0. No samples prints 0.
    return r.us.empty() ? 0.0 : r.us[std::min(r.us.size() - 1, size_t(p * r.us.size()))];
  };
  std::printf("%-22s %9.0f msg/s  p50 %7.1f us  p99 %7.1f us  wall %.2f s  cpu %.2f s\n", r.name,
              r.count / r.wall, pct(0.5), pct(0.99), r.wall, r.cpu);
}

template <typename F>
Measured Measure(const char* name, double secs, F round_trip) {
  Measured r{name};
  const double cpu0 = CpuSeconds();
  const auto start = SteadyClock::now();
  // The deadline is checked before each round trip starts, so the last one may end past it; that
  // overrun is counted in wall.
  const auto until = start + std::chrono::duration<double>(secs);
  for (;;) {
    const auto t0 = SteadyClock::now();
    if (t0 >= until) break;
    // A failed round trip ends the phase early; the row still prints with what was counted so far.
    if (!round_trip()) {
      std::fprintf(stderr, "%s: round trip failed\n", name);
      break;
    }
    // The latency covers sending the request and waiting for the whole reply frame.
    r.us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    ++r.count;
  }
  r.wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  r.cpu = CpuSeconds() - cpu0;
  return r;
}

// Loops because a stream send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE; a zero or negative return gives false.
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// `buf` persists between calls: the bytes already buffered are checked before reading, and
// anything after the consumed frame stays for the next call. The reply's content is dropped; only
// its arrival is timed.
bool ReadFrame(int fd, std::string& buf) {
  char tmp[4096];
  for (;;) {
    if (auto pos = buf.find(protect::kFrameEnd); pos != std::string::npos) {
      buf.erase(0, pos + 1);
      return true;
    }
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    // End of stream or a read error gives false, which stops the Measure loop.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Keeps the last object in memory.
class MemoryStore : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& input, const Context&) override {
    // Only the running total of body sizes is recorded per put, so the measured publish cost is
    // the encoding and framing done before this call.
    bytes += input.body.size();
    return Status::Ok();
  }
  // Any key gets the same fixed request; this never fails.
  Result<PresignedRequest> PresignPutObject(const std::string& key, std::chrono::seconds) override {
    return PresignedRequest{"http://x/" + key, "PUT", {}};
  }
  size_t bytes = 0;
};

void DirectRequests(double secs) {
  // Visitor state for the direct requests, with the keys "hits" and "blocks"; the requests below
  // touch only "hits".
  visitors::VisitorStateCache cache(SystemClock(), true, 10000, {"hits", "blocks"},
                                    std::chrono::hours(1));
  auto settings = std::make_shared<const SorvelSettings>();
  protect::DirectRequestDeps d;
  d.clock = &SystemClock();
  // Every call returns the same default settings object.
  d.settings = [settings] { return settings; };
  d.visitors = &cache;
  protect::DirectRequestService service(std::move(d));

  protect::ProtectChannels channels;
  Channel<protect::ProtectModuleInfo> modules(100);
  protect::ConfigReplySet replies([] { return protect::ProtectReplySettings{}; }, SystemClock());
  // Answers any signal with an empty JSON object; this phase sends only direct requests.
  struct NoSignals : protect::SignalHandler {
    std::string HandleSignal(std::string_view, const protect::MessageOrigin&,
                             const Context&) override {
      return "{}";
    }
  } signals;
  protect::RouterDeps deps{&channels, &modules, &replies, &signals, &service, &SystemClock()};
  protect::ProtectServerOptions options;
  options.udp_address = "";
  // The process id in the name keeps concurrent runs from binding the same abstract name.
  options.stream_name = "@sorvel-direct-bench-" + std::to_string(::getpid());
  protect::ProtectSocketServer server(options, deps, SystemClock());
  Context root = Context::Background(SystemClock()).WithCancel();
  // The server runs on its own worker under a cancellable root; measuring starts only once it
  // reports ready.
  Worker serving = Worker::Start(
      "protect-router", [&](const Context& ctx) { (void)server.Run(ctx); }, root);
  if (!server.WaitReady(std::chrono::seconds(5))) return;

  // Both requests differ only in the action; they name the same visitor and key, so each inc grows
  // one counter that get then reads. The header asks for a reply, which ReadFrame waits for.
  auto frame = [](std::string_view action) {
    const std::string body = std::string(R"({"path":"/srv/www/index.php","rasp":{"version":"1",)") +
                             R"("action":")" + std::string(action) +
                             R"(","payload":{"visitor_id":"a1b2c3d4e5","keys":["hits"]}}})";
    return protect::EncodeStreamFrame(
        protect::EncodeMessage({.type = protect::kRaspDirect, .reply = 1}, body));
  };
  const std::string inc = frame("state:inc");
  const std::string get = frame("state:get");
  std::vector<Measured> table;
  {
    // One connection carries both phases; `buf` carries any leftover bytes from the first into the
    // second.
    auto fd = ConnectUnixStream(options.stream_name);
    std::string buf;
    const int c = fd.value().get();
    table.push_back(
        Measure("state:inc stream", secs, [&] { return WriteAll(c, inc) && ReadFrame(c, buf); }));
    table.push_back(
        Measure("state:get stream", secs, [&] { return WriteAll(c, get) && ReadFrame(c, buf); }));
  }
  {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    // Bare baseline: returns each complete frame unchanged, frame end included, so the client's
    // ReadFrame sees the same framing as with the server.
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
    table.push_back(Measure("echo stream", secs,
                            [&] { return WriteAll(sv[0], inc) && ReadFrame(sv[0], buf); }));
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
  }
  // Printed after every phase so that output does not fall inside a timed loop.
  for (Measured& r : table) Print(r);
  serving.Stop();
  serving.Join();
}

// Three timed loops of `secs` each over the same 5,000 items: full flush through the publisher,
// encoding alone, and Snappy framing of one encoded message; each reported in items per second.
void ActivationBatches(double secs) {
  constexpr size_t kItems = 5000;
  std::vector<protect::ActivationItem> items(kItems);
  for (size_t i = 0; i < kItems; ++i) {
    protect::ActivationItem& it = items[i];
    // Items are varied by index: for i = 123 the path is
    // /home/user23/public_html/wp-content/plugins/p123/index.php, the owner user23, and the hash
    // 64 copies of character 11 of the hex digits, 'b'.
    it.file.path = "/home/user" + std::to_string(i % 50) + "/public_html/wp-content/plugins/p" +
                   std::to_string(i) + "/index.php";
    it.file.hash.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
    it.file.size = 1000 + static_cast<int64_t>(i);
    it.file.owner = "user" + std::to_string(i % 50);
    it.activation.path = it.file.path;
    it.activation.action = 1;
    it.activation.count = 3;
    it.activation.start = 1700000000000;
    it.activation.php = "8.2.10";
    it.activation.sapi = "fpm-fcgi";
    it.activation.url = "/wp-admin/admin-ajax.php?action=x" + std::to_string(i);
    // The backtrace is parsed once per item here, outside any timed loop.
    it.activation.backtrace = nlohmann::json::parse(
        R"([{"function":"file_put_contents","file":"/home/u/x.php","line":12,"args":["a.php"]}])");
  }
  auto store = std::make_shared<MemoryStore>();
  Publisher publisher(SystemClock());
  publisher.Install({store, /*compress_snappy=*/true, "token", "session", {"ent", "agent"}});
  protect::CollatorDeps deps{
      .clock = &SystemClock(),
      .settings = [] { return protect::CollatorSettings{}; },
      .now_ms = [] { return int64_t{1700000000999}; },
      .publish =
          [&](const Context& ctx, const std::string& trace_id, const std::string& json) {
            // Each flush's JSON is marshalled, validated and published with Snappy framing under a
            // standard "activation" key built from the trace id.
            return publisher.MarshallValidateAndPublishJson(
                json, publisher.StandardKey("activation", trace_id), ctx);
          }};
  size_t batches = 0;
  const double cpu0 = CpuSeconds();
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < std::chrono::duration<double>(secs)) {
    // A failed flush ends the function with nothing printed.
    if (!protect::FlushActivation(deps, Context(), items).ok()) return;
    ++batches;
  }
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  size_t encoded = 0;
  const double ecpu0 = CpuSeconds();
  const auto estart = SteadyClock::now();
  while (SteadyClock::now() - estart < std::chrono::duration<double>(secs)) {
    // Only non-empty encodings are counted, so an empty result would lower the reported rate.
    encoded += protect::EncodeActivationMessage(items, "trace", 1, 0).empty() ? 0 : 1;
  }
  const double ewall = std::chrono::duration<double>(SteadyClock::now() - estart).count();
  const double ecpu = CpuSeconds() - ecpu0;
  // One encoding is reused so the third loop times framing alone.
  const std::string json = protect::EncodeActivationMessage(items, "trace", 1, 0);
  size_t raw = 0;
  const double rcpu0 = CpuSeconds();
  const auto rstart = SteadyClock::now();
  while (SteadyClock::now() - rstart < std::chrono::duration<double>(secs)) {
    std::string out;
    // `out` is fresh in each iteration, so its allocation is part of the measured cost.
    AppendSnappyFramed(json, &out);
    raw += out.size() > 0 ? 1 : 0;
  }
  const double rwall = std::chrono::duration<double>(SteadyClock::now() - rstart).count();
  const double rcpu = CpuSeconds() - rcpu0;
  // Batches times 5,000 over wall: 40 batches in 2.0 s gives 100,000 items/s.
  const double items_s = static_cast<double>(batches * kItems) / wall;
  const double raw_s = static_cast<double>(raw * kItems) / rwall;
  std::printf(
      "activation batch (5000 items, %zu bytes JSON): %.0f items/s  wall %.2f s  cpu %.2f s\n",
      json.size(), items_s, wall, cpu);
  std::printf("encoding alone:                          %.0f items/s  wall %.2f s  cpu %.2f s\n",
              static_cast<double>(encoded * kItems) / ewall, ewall, ecpu);
  std::printf("raw snappy of the same bytes:            %.0f items/s  wall %.2f s  cpu %.2f s\n",
              raw_s, rwall, rcpu);
  // Below 1 means the full path is slower than bare framing: 100,000 against 400,000 items/s
  // prints 0.25x.
  std::printf("ratio: %.2fx\n", items_s / raw_s);
}

}  // namespace
}  // namespace sv

int main(int argc, char** argv) {
  // Both benchmarks get the same per-phase duration; the socket server is stopped before the
  // batches start.
  const double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  sv::DirectRequests(secs);
  sv::ActivationBatches(secs);
  return 0;
}
