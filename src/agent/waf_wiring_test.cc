/*
 * Drives WafWiring end to end over loopback. FixedDownloader serves a known rule file whose
 * SHA-256 the tests compute with OpenSSL. Settings arrive through TaskSettings::Apply, whose zolta
 * hook calls ApplyZoltaGroup. The Python script standin.py, run through RealProcessRunner, asks
 * the link for rules or sends stats. Each test gets a fresh temporary sorvel directory and fresh
 * ports, and TearDown ends the run before removing the directory.
 */
#include "agent/waf_wiring.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "commands/task_settings.h"
#include "core/settings_store.h"
#include "os/file_system.h"
#include "os/process_runner.h"

namespace sv {
namespace {

using namespace std::chrono_literals;

// Once loaded, its ruleset_version 2.0.0 is what the heartbeat and the script's answers report.
constexpr char kRules[] =
    R"({"ruleset_is_current":false,"version":"9","ruleset_version":"2.0.0","enabled":true,)"
    R"("rules":[{"id":"r1","action":"block","conditions":[{"inputs":["args"],"operator":"rx",)"
    R"("value":["select.*from"]}]}]})";

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digest; len comes back as 32 for SHA-256.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High nibble then low nibble in lowercase, so the byte 0xAB becomes "ab".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// Serves one fixed body for every URL, as a download server would.
class FixedDownloader final : public FileDownloader {
 public:
  explicit FixedDownloader(std::string body) : body_(std::move(body)) {}
  Result<DownloadOutcome> Fetch(const Context&, const std::string&, int fd,
                                int64_t limit) override {
    // Honours the caller's byte limit the way a real download would, before writing anything.
    if (static_cast<int64_t>(body_.size()) > limit) {
      return MakeAgentError("file_too_large", "over the limit");
    }
    if (::write(fd, body_.data(), body_.size()) != static_cast<ssize_t>(body_.size())) {
      return MakeAgentError("http_download_failed", "write");
    }
    // Reports the digest of exactly what was written; the wiring's check compares it with
    // rules_sha256.
    return DownloadOutcome{static_cast<int64_t>(body_.size()), Sha256Hex(body_)};
  }

 private:
  std::string body_;
};

// Binds port 0 on loopback so the kernel picks a port, reads the port back and closes the socket.
int FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class WafWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_waf_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns it.
    dir_ = ::mkdtemp(tmpl);
    SorvelSettings initial;
    initial.sorvel_directory = dir_;
    store_ = std::make_unique<SettingsStore>(initial);
    WafWiringDeps d;
    d.clock = &SystemClock();
    d.fs = &RealFileSystem();
    d.settings = store_.get();
    d.downloader = &downloader_;
    d.lifetime = root_;
    // With zero retries, a failed download or check fails the apply at once.
    d.download_retries = 0;
    d.router_options.io_timeout = 2s;
    waf_ = std::make_unique<WafWiring>(std::move(d));
    settings_deps_.store = store_.get();
    settings_deps_.clock = &SystemClock();
    // TaskSettings::Apply calls this hook with the command's zolta group.
    settings_deps_.group_hooks["zolta"] = [this](const nlohmann::json& g) {
      return waf_->ApplyZoltaGroup(g);
    };
    // The command port is TCP and the traffic port UDP, matching the socket types the router
    // binds.
    command_port_ = FreePort(SOCK_STREAM);
    traffic_port_ = FreePort(SOCK_DGRAM);
  }
  void TearDown() override {
    // EndRun comes before the directory is removed, so the link's workers are joined first.
    waf_->EndRun();
    std::filesystem::remove_all(dir_);
  }

  commands::SettingsOutcome ApplyZolta(nlohmann::json group) {
    return commands::TaskSettings::Apply(settings_deps_, nlohmann::json{{"zolta", group}});
  }
  nlohmann::json EnabledGroup(const std::string& sha) {
    return {{"enabled", true},
            {"ip_address", "127.0.0.1"},
            {"command_port", command_port_},
            {"traffic_port", traffic_port_},
            {"rules_url", "https://rules.example/r.json"},
            {"rules_sha256", sha}};
  }

  // Runs the companion stand-in; its standard output, or "exit N: stderr".
  std::string Standin(std::vector<std::string> args) {
    const char* src = std::getenv("SV_SOURCE_DIR");
    ProcessSpec proc;
    // SV_SOURCE_DIR locates the script; without it the path is relative to the working directory.
    proc.argv = {"/usr/bin/python3",
                 std::string(src ? src : ".") + "/tests/zolta_standin/standin.py"};
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.timeout = 30s;
    auto r = RealProcessRunner().Run(proc, root_);
    if (!r.ok()) return "start failed";
    if (r.value().exit_code != 0) {
      // The "exit N: " prefix lets tests detect a failed connection with a prefix check.
      return "exit " + std::to_string(r.value().exit_code) + ": " + r.value().stderr_data;
    }
    std::string out = r.value().stdout_data;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Ask(const std::string& version) {
    return Standin({"ask", "127.0.0.1", std::to_string(command_port_), version});
  }

  std::string dir_;
  Context root_ = Context::Background(SystemClock());
  FixedDownloader downloader_{kRules};
  std::unique_ptr<SettingsStore> store_;
  std::unique_ptr<WafWiring> waf_;
  commands::TaskSettingsDeps settings_deps_;
  int command_port_ = 0;
  int traffic_port_ = 0;
};

TEST_F(WafWiringTest, TheLinkServesTheRuleSetAndIsBackAfterAReload) {
  Context run1 = root_.WithCancel();
  waf_->StartRun(run1);
  // Before any zolta group, the rule store reports disabled with version 0.0.0.
  EXPECT_EQ(waf_->HeartbeatJson(), R"({"enabled":false,"ruleset_version":"0.0.0"})");
  auto out = ApplyZolta(EnabledGroup(Sha256Hex(kRules)));
  ASSERT_TRUE(out.complete) << out.error << ": " << out.cause;
  EXPECT_EQ(waf_->HeartbeatJson(), R"({"enabled":true,"ruleset_version":"2.0.0"})");
  ASSERT_TRUE(waf_->WaitListening(10s));
  // Asking with an older version returns the loaded rules; asking with the current one returns
  // "current".
  EXPECT_EQ(Ask("1.0.0"), "rules 2.0.0");
  EXPECT_EQ(Ask("2.0.0"), "current");
  // Polls up to 500 × 10 ms, about 5 s, for the UDP stats for id 4321 to reach the rule store.
  EXPECT_EQ(Standin({"stats", "127.0.0.1", std::to_string(traffic_port_), "4321", "8"}), "");
  for (int i = 0; i < 500 && waf_->rules().Stats().count(4321) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(waf_->rules().Stats().count(4321), 1u);

  // A reload ends the run and starts the next one; no settings command comes in between.
  run1.Cancel();
  waf_->EndRun();
  // rfind(..., 0) == 0 checks the prefix, meaning the script failed to connect.
  EXPECT_EQ(Ask("1.0.0").rfind("exit ", 0), 0u);  // nobody listens between runs
  Context run2 = root_.WithCancel();
  waf_->StartRun(run2);
  ASSERT_TRUE(waf_->WaitListening(10s));
  EXPECT_EQ(Ask("1.0.0"), "rules 2.0.0");
  // The test expects a leading "v" on the asked version still to match 2.0.0.
  EXPECT_EQ(Ask("v2.0.0"), "current");
  EXPECT_EQ(waf_->HeartbeatJson(), R"({"enabled":true,"ruleset_version":"2.0.0"})");
}

TEST_F(WafWiringTest, ARuleSetThatFailsItsCheckIsNotServed) {
  Context run = root_.WithCancel();
  waf_->StartRun(run);
  ASSERT_TRUE(ApplyZolta(EnabledGroup(Sha256Hex(kRules))).complete);
  ASSERT_TRUE(waf_->WaitListening(10s));
  EXPECT_EQ(Ask("1.0.0"), "rules 2.0.0");

  // Sixty-four zeros never match the body's digest, so the check fails after the download.
  auto bad = ApplyZolta(EnabledGroup(std::string(64, '0')));
  EXPECT_FALSE(bad.complete);
  EXPECT_EQ(bad.error, "non_matching_source_sha256");
  // The heartbeat reads the rule store's status, not enabled_, so it shows disabled while the link
  // stays enabled.
  EXPECT_EQ(waf_->HeartbeatJson(), R"({"enabled":false,"ruleset_version":"0.0.0"})");
  // The link still answers, with "disabled" rather than a failed connection, because only the
  // rules were unloaded.
  EXPECT_EQ(Ask("2.0.0"), "disabled");
  // Nothing is left in the agent's tmp directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));

  // Turning the link off closes the port; turning it on again opens it.
  ASSERT_TRUE(ApplyZolta({{"enabled", false}}).complete);
  EXPECT_FALSE(waf_->Enabled());
  // Disabling stops the link, so the connection now fails.
  EXPECT_EQ(Ask("1.0.0").rfind("exit ", 0), 0u);
  ASSERT_TRUE(ApplyZolta(EnabledGroup(Sha256Hex(kRules))).complete);
  ASSERT_TRUE(waf_->WaitListening(10s));
  EXPECT_EQ(Ask("1.0.0"), "rules 2.0.0");
}

TEST_F(WafWiringTest, EnabledWithoutARunStartsWithTheNextRun) {
  // Enabled before any run: run_ctx_ is empty, so StartLinkLocked returns without starting
  // anything.
  ASSERT_TRUE(ApplyZolta(EnabledGroup(Sha256Hex(kRules))).complete);
  EXPECT_FALSE(waf_->WaitListening(10ms));
  Context run = root_.WithCancel();
  waf_->StartRun(run);
  // StartRun sees enabled_ and starts the link on this run, with the rules loaded earlier.
  ASSERT_TRUE(waf_->WaitListening(10s));
  EXPECT_EQ(Ask("2.0.0"), "current");
}

}  // namespace
}  // namespace sv
