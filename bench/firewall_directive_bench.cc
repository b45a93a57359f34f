// End-to-end cost of an address-list directive: the `firewall` settings group with one `add`
// directive goes through FirewallController::ReceiveFirewallConfig (backend selection, live
// snapshot, download over HTTP with libcurl, SHA-256, parse, set creation, bulk load, rules,
// clean-up), side by side with one plain `nft -f -` of the same list as a single statement, in
// the same run, inside a network namespace the bench creates (root and nft needed; the host's
// tables are never touched). Then the same payload is applied again unchanged (the reload).
//
//   firewall_directive_bench [N ...]            (default: 100000 1000000)
//
// How it measures:
//  - The list is served by a small HTTP/1.1 server on 127.0.0.1 inside the namespace, in a
//    process of its own forked before anything else, with every body built before it listens:
//    its CPU and memory are in neither column.
//  - Each N runs the agent side in a child process forked from the single-threaded bench, so the
//    agent's memory is its own. Its VmHWM is reset (writing "5" to /proc/self/clear_refs) right
//    before the first load and again before the reload; the figure printed is VmHWM after the
//    load, beside VmRSS at the reset (what the process held before it started: the bench's own
//    code and libraries).
//  - Every nft run, the plain one included, goes through this binary started as "nft" (a symlink
//    in a scratch directory, given to the Firewall as its nft binary): it runs /usr/sbin/nft,
//    waits for it and appends its wall time, CPU time, peak RSS, exit status and arguments to a
//    log, so each phase lists the nft runs it made. The wrapper costs one extra exec per run (a
//    few milliseconds), on both sides.
//  - CPU is user + system: "agent" is the agent process itself, "nft" is the sum of the logged
//    nft runs (the wrapper's own start-up is not in it).
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "firewall/address_list.h"
#include "firewall/firewall.h"
#include "firewall/firewall_controller.h"
#include "firewall/firewall_error.h"
#include "firewall/managed_sets.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace {

constexpr const char* kRealNft = "/usr/sbin/nft";
constexpr const char* kRunLog = "nft-runs.log";

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double SelfCpu() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return Seconds(self.ru_utime) + Seconds(self.ru_stime);
}

// ---- nft wrapper mode: run the real nft and log what it cost. ----
int WrapNft(char** argv) {
  std::string log = std::filesystem::path(argv[0]).parent_path() / kRunLog;
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    argv[0] = const_cast<char*>(kRealNft);
    execv(kRealNft, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double wall = Now() - start;
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  std::string line;
  char head[160];
  std::snprintf(head, sizeof(head), "%.4f %.4f %ld %d", wall,
                Seconds(ru.ru_utime) + Seconds(ru.ru_stime), ru.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  line = head;
  for (int i = 1; argv[i] != nullptr; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct NftRun {
  double wall = 0, cpu = 0;
  long max_rss_kb = 0;
  int exit = 0;
  std::string args;
};

std::vector<NftRun> ReadRuns(const std::string& log) {
  std::vector<NftRun> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    NftRun r;
    fields >> r.wall >> r.cpu >> r.max_rss_kb >> r.exit;
    std::getline(fields, r.args);
    if (!r.args.empty() && r.args.front() == ' ') r.args.erase(0, 1);
    out.push_back(r);
  }
  return out;
}

// ---- the list and its server ----
std::string ListBody(size_t n) {
  std::string body = "# bench list\n";
  body.reserve(n * 15 + 16);
  for (size_t i = 0; i < n; ++i) {
    body += std::to_string(10 + (i >> 24) % 200) + "." + std::to_string((i >> 16) & 255) + "." +
            std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
  }
  return body;
}

std::string Sha256Hex(const std::string& body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Forks a process serving GET /list-<N> on 127.0.0.1 (one connection at a time, closed after
// the answer). Returns its pid and the port; the bodies are built before it answers.
pid_t StartServer(const std::vector<size_t>& sizes, int* port) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    int p = 0;
    if (pid < 0 || read(ready[0], &p, sizeof(p)) != static_cast<ssize_t>(sizeof(p))) p = 0;
    close(ready[0]);
    *port = p;
    return p > 0 ? pid : -1;
  }
  close(ready[0]);
  signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> bodies;
  for (size_t n : sizes) bodies["/list-" + std::to_string(n)] = ListBody(n);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int p = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      listen(s, 16) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    p = ntohs(addr.sin_port);
  }
  (void)!write(ready[1], &p, sizeof(p));
  close(ready[1]);
  if (p == 0) _exit(1);
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t r = read(c, buf, sizeof(buf));
      if (r <= 0) break;
      request.append(buf, static_cast<size_t>(r));
    }
    std::string path;
    if (request.rfind("GET ", 0) == 0) path = request.substr(4, request.find(' ', 4) - 4);
    auto it = bodies.find(path);
    std::string head = it == bodies.end()
                           ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                           : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(it->second.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (WriteAll(c, head.data(), head.size()) && it != bodies.end()) {
      WriteAll(c, it->second.data(), it->second.size());
    }
    close(c);
  }
}

// ---- the agent side ----
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  const size_t len = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::atol(line.c_str() + len + 1);
    }
  }
  return -1;
}

// Starts a new peak: VmHWM becomes the current VmRSS. Returns VmRSS (kB) at the reset.
long ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKb("VmRSS");
}

struct PhaseResult {
  double wall = 0, agent_cpu = 0;
  long rss_at_reset_kb = 0, peak_kb = 0;
  bool ok = false;
  std::string error;
};

void PrintRuns(const char* phase, size_t n, const PhaseResult& r, const std::vector<NftRun>& runs,
               bool agent = true) {
  double nft_cpu = 0, nft_wall = 0;
  long nft_rss = 0;
  for (const NftRun& run : runs) {
    nft_cpu += run.cpu;
    nft_wall += run.wall;
    nft_rss = std::max(nft_rss, run.max_rss_kb);
  }
  std::printf(
      "%-7s N=%-8zu wall %7.3f s  cpu agent %6.3f s  cpu nft %6.3f s  (cpu total %6.3f s)  "
      "nft runs %zu (%.3f s)  nft peak %7.1f MB",
      phase, n, r.wall, r.agent_cpu, nft_cpu, r.agent_cpu + nft_cpu, runs.size(), nft_wall,
      static_cast<double>(nft_rss) / 1024);
  if (agent) {
    std::printf("  agent peak %6.1f MB (at reset %5.1f MB)", static_cast<double>(r.peak_kb) / 1024,
                static_cast<double>(r.rss_at_reset_kb) / 1024);
  }
  std::printf("%s%s\n", r.ok ? "" : "  FAILED: ", r.error.c_str());
  for (const NftRun& run : runs) {
    std::string args = run.args.size() > 70 ? run.args.substr(0, 70) + "..." : run.args;
    std::printf("          nft %7.3f s wall %7.3f s cpu %7.1f MB exit %d: %s\n", run.wall, run.cpu,
                static_cast<double>(run.max_rss_kb) / 1024, run.exit, args.c_str());
  }
  std::fflush(stdout);
}

// Runs in the forked child: the first load, then the same payload again.
int AgentChild(size_t n, const std::string& payload_text, const std::string& wrapper,
               const std::string& log) {
  nlohmann::json payload = nlohmann::json::parse(payload_text);
  sv::firewall::FirewallOptions options;
  options.nft_binary = wrapper;
  sv::firewall::Firewall firewall(sv::SystemProcessRunner(), sv::SystemClock(), options);
  sv::firewall::ManagedSets managed(firewall);
  sv::firewall::CurlAddressListSource lists;
  sv::firewall::FirewallController controller(firewall, managed, lists, nullptr);
  sv::Context ctx;
  int failures = 0;
  for (const char* phase : {"first", "reload"}) {
    std::filesystem::remove(log);
    PhaseResult r;
    r.rss_at_reset_kb = ResetPeak();
    double wall0 = Now(), cpu0 = SelfCpu();
    sv::Status st = controller.ReceiveFirewallConfig(ctx, &payload);
    r.wall = Now() - wall0;
    r.agent_cpu = SelfCpu() - cpu0;
    r.peak_kb = StatusKb("VmHWM");
    r.ok = st.ok();
    if (!st.ok()) r.error = sv::firewall::ErrorMessage(st.error());
    failures += r.ok ? 0 : 1;
    PrintRuns(phase, n, r, ReadRuns(log));
  }
  return failures == 0 ? 0 : 1;
}

bool PlainNft(const std::string& wrapper, const std::string& script) {
  sv::ProcessSpec request;
  request.argv = {wrapper, "-f", "-"};
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  request.stdin_data = script;
  request.timeout = std::chrono::seconds(600);
  sv::Result<sv::ProcessResult> r = sv::SystemProcessRunner().Run(request, sv::Context());
  if (!r.ok() || !r.value().Succeeded()) {
    std::fprintf(stderr, "nft failed: %s\n", r.ok() ? r.value().stderr_data.c_str() : "start");
    return false;
  }
  return true;
}

bool RunTool(std::vector<std::string> argv) {
  sv::ProcessSpec request;
  request.argv = std::move(argv);
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  sv::Result<sv::ProcessResult> r = sv::SystemProcessRunner().Run(request, sv::Context());
  return r.ok() && r.value().Succeeded();
}

}  // namespace

int main(int argc, char** argv) {
  if (std::filesystem::path(argv[0]).filename() == "nft") return WrapNft(argv);

  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};

  const std::string& netns = sv::firewall::testing::EnterPrivateNetworkNamespace();
  if (!netns.empty()) {
    std::fprintf(stderr, "%s\n", netns.c_str());
    return 1;
  }
  if (!RunTool({"/usr/sbin/ip", "link", "set", "lo", "up"})) {
    std::fprintf(stderr, "cannot bring up the namespace's loopback\n");
    return 1;
  }
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(var);
  }
  sv::firewall::testing::ToolDir scratch;
  const std::string wrapper = scratch.path() + "/nft";
  const std::string log = scratch.path() + "/" + kRunLog;
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::canonical("/proc/self/exe"), wrapper, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make the nft wrapper: %s\n", ec.message().c_str());
    return 1;
  }
  int port = 0;
  pid_t server = StartServer(sizes, &port);
  if (server < 0) {
    std::fprintf(stderr, "cannot start the list server\n");
    return 1;
  }

  int status = 0;
  for (size_t n : sizes) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/list-" + std::to_string(n);
    std::string body = ListBody(n);
    const std::string sha = Sha256Hex(body);

    // One plain nft -f of the whole list as a single statement.
    std::string plain = "add element inet sorvel_agent plain {";
    bool first = true;
    for (size_t at = 0, end; at < body.size(); at = end + 1) {
      end = body.find('\n', at);
      if (body[at] == '#') continue;
      plain += first ? " " : ", ";
      plain.append(body, at, end - at);
      first = false;
    }
    plain += " }\n";
    body.clear();
    body.shrink_to_fit();
    if (!PlainNft(wrapper,
                  "flush ruleset\nadd table inet sorvel_agent\nadd set inet sorvel_agent "
                  "plain { type ipv4_addr ; flags interval,timeout ; }\n")) {
      return 1;
    }
    std::filesystem::remove(log);
    PhaseResult r;
    double wall0 = Now();
    r.ok = PlainNft(wrapper, plain);
    r.wall = Now() - wall0;
    PrintRuns("plain", n, r, ReadRuns(log), false);
    plain.clear();
    plain.shrink_to_fit();
    if (!r.ok || !PlainNft(wrapper, "flush ruleset\n")) return 1;
    malloc_trim(0);

    // The agent: the settings group with one add directive, in a process of its own.
    nlohmann::json payload = {{"enabled", true},
                              {"command_timeout_s", 600},
                              {"directives", nlohmann::json::array({{{"directive", "add"},
                                                                     {"key", "bench"},
                                                                     {"family", "ipv4"},
                                                                     {"action", "block"},
                                                                     {"version", "1.0"},
                                                                     {"priority", 10},
                                                                     {"source_url", url},
                                                                     {"source_sha256", sha}}})}};
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) _exit(AgentChild(n, payload.dump(), wrapper, log));
    int child_status = 0;
    while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
    PlainNft(wrapper, "flush ruleset\n");
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return status;
}
