/*
 * Drives ProtectSignalHandler through a fixture that joins it to an analyzer bed over a scratch
 * script directory, to three bounded channels (auto-remediation results, samples and upload
 * tasks), to a quarantine function that only records paths, and to a random draw fixed per
 * handler. Each test writes scripts and sets the bed's settings, then builds the handler and feeds
 * it signal bodies. It checks the JSON reply, the counters and what reached the channels.
 * Quarantine results are inspected only after Flush, and the last test reaches the same handler
 * through the real stream and UDP server.
 */
#include "protect/signal_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/worker.h"
#include "os/socket.h"
#include "protect/signal_test_support.h"
#include "protect/socket_server.h"
#include "protect/wire.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::AnalyzerBed;
using testing::ScriptDir;

// The test registers this text's SHA-256 as malicious and also writes it to disk, so the hash the
// handler computes from the file matches.
constexpr char kShell[] = "<?php system($_GET['c']);";

// Records the paths it is asked to quarantine and answers with a successful item.
struct RecordingQuarantine {
  // Guards paths; the test reads the list under the same lock after Flush.
  std::mutex mu;
  std::vector<std::string> paths;
  AutoQuarantineFn Fn() {
    // The lambda captures this, so the recorder must outlive every handler holding the function;
    // as a fixture member it outlives the handlers each test creates.
    return [this](const Context&, const std::string& path) {
      std::lock_guard lock(mu);
      paths.push_back(path);
      commands::TaskResponseItem item;
      item.success = true;
      return std::optional<commands::TaskResponseItem>(item);
    };
  }
};

class SignalHandlerTest : public ::testing::Test {
 protected:
  // bed_ can use dir_.path() here because dir_ is declared first and so is constructed before
  // bed_.
  SignalHandlerTest() : bed_(dir_.path()) {
    // The handler learns that the run is closing through this callback, so setting closed_ later
    // takes effect on an already built handler.
    queues_.closed = [this] { return closed_.load(); };
    queues_.auto_remediation = &auto_remediation_;
    queues_.samples = &samples_;
    queues_.tasks = &tasks_;
  }
  // Every random draw returns draw. Going by the sampling cases, a signal is sampled when the draw
  // is below the applicable rate: a draw of 0.4 under a rate of 0.5 samples, and 0.9 over 0.5 does
  // not.
  std::unique_ptr<ProtectSignalHandler> MakeHandler(float draw = 0.5F) {
    return std::make_unique<ProtectSignalHandler>(*bed_.analyzer, queues_, quarantine_.Fn(), run_,
                                                  [draw] { return draw; });
  }

  ScriptDir dir_;
  AnalyzerBed bed_;
  // The same context is given to the handler at construction and to each HandleSignal call.
  Context run_ = Context::Background(SystemClock());
  std::atomic<bool> closed_{false};
  // Capacities of 100 leave room for everything one test produces, and tests read with TryReceive,
  // which does not wait.
  Channel<remediation::AutoRemediationResult> auto_remediation_{100};
  Channel<std::shared_ptr<const ProtectSignalSample>> samples_{100};
  Channel<commands::TaskPackage> tasks_{100};
  SignalRunQueues queues_;
  RecordingQuarantine quarantine_;
};

// Four bodies fail in different ways (empty, truncated JSON, a non-object, a pid of the wrong
// kind), and each one counts once as malformed.
TEST_F(SignalHandlerTest, MalformedSignalsAndAClosingRunGetTheEmptyReply) {
  auto handler = MakeHandler();
  CounterCapture counters;
  for (const char* body : {"", "{", "[1]", R"({"pid":"x"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(handler->HandleSignal(body, {}, run_), "{}");
  }
  EXPECT_EQ(counters.Count("protect_signal_malformed"), 4);
  // Once the run reports closed, even a well-formed signal gets the empty reply.
  closed_ = true;
  EXPECT_EQ(handler->HandleSignal(R"({"trace":1})", {}, run_), "{}");
}

// A known-malicious script is blocked with its context and quarantined by the path that was
// resolved and hashed (not the relative path the message named); the result travels to the
// auto-remediation queue tagged and carrying the signal.
TEST_F(SignalHandlerTest, KnownMaliciousScriptIsBlockedAndQuarantined) {
  // Written under site/ so that the signal's relative ./shell.php, resolved against a cwd of
  // dir/site, names this file; Write returns the full path the quarantine must receive.
  const std::string shell = dir_.Write("site/shell.php", kShell);
  bed_.malicious.insert(testing::Sha256Hex(kShell));
  bed_.SetSettings(R"({"signal_processing_enabled":true,"terminate_bad_hashes":true,
                       "signal_processing_stats_enabled":true})",
                   true);
  auto handler = MakeHandler();
  CounterCapture counters;
  const std::string body = json{
      {"path", "./shell.php"},
      {"cwd", dir_.path() + "/site"},
      {"trace", 99},
      {"is_self_mutation",
       true}}.dump();
  // Action 2 is the blocking reply, and the context carries the file's hash only because a
  // known-malicious file blocked the request.
  const json reply = json::parse(handler->HandleSignal(body, {}, run_));
  EXPECT_EQ(reply["action"], 2);
  EXPECT_EQ(reply["trace"], 99);
  EXPECT_EQ(reply["context"]["sha256"], testing::Sha256Hex(kShell));
  EXPECT_EQ(counters.Count("protect_signal_self_mutation"), 1);

  // Quarantine and the auto-remediation result come after the reply, so both are checked only once
  // Flush has returned.
  handler->Flush();
  {
    std::lock_guard lock(quarantine_.mu);
    ASSERT_EQ(quarantine_.paths, std::vector<std::string>{shell});
  }
  auto result = auto_remediation_.TryReceive();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->action, remediation::AutoRemediationAction::kQuarantine);
  EXPECT_EQ(result->item.context.tags, (std::set<std::string>{"protect", "signal"}));
  // activation holds the signal's JSON, so its trace matches the request's 99.
  EXPECT_EQ(json::parse(result->item.activation)["trace"], 99);
}

TEST_F(SignalHandlerTest, SamplesCarryTheSignalAndItsAnalysis) {
  struct Case {
    const char* name;
    std::string sampling;
    float draw;
    bool sampled;
  } cases[] = {
      {"sampling off", R"({"enabled":false,"all":1})", 0.0F, false},
      {"all", R"({"enabled":true,"all":1})", 0.9F, true},
      {"all below the draw", R"({"enabled":true,"all":0.5})", 0.9F, false},
      {"self mutation rate", R"({"enabled":true,"self_mutation":0.5})", 0.4F, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bed_.SetSettings(R"({"signal_processing_enabled":true,"signal_sampling":)" + c.sampling + "}",
                     true);
    auto handler = MakeHandler(c.draw);
    (void)handler->HandleSignal(R"({"path":"/nope.php","is_self_mutation":true,"trace":3})", {},
                                run_);
    // At most one sample per case reaches the channel and it is consumed here, so nothing carries
    // over into the next case.
    auto sample = samples_.TryReceive();
    ASSERT_EQ(sample.has_value(), c.sampled);
    if (sample) {
      EXPECT_EQ((*sample)->signal.trace, 3);
      EXPECT_EQ((*sample)->analysis.action_context, "file_unavailable");
    }
  }
}

// The draw is always 0.99, so only a rate of 1 can take a sample. The block and cli rates are 1,
// so blocked or cli signals are sampled; a sample rule's rate of 0.5 is consulted before the block
// rate and declines even though the analysis blocks.
TEST(ShouldSampleSignalTest, RatesInOrder) {
  SignalSamplingSettings s;
  s.enabled = true;
  s.action_block = 1;
  s.cli = 1;
  const auto never = [] { return 0.99F; };
  ProtectSignalAnalysis blocked;
  blocked.action = kActionBlock;
  ProtectSignalAnalysis sample_rule;
  sample_rule.sample_rate = 0.5F;
  sample_rule.action = kActionBlock;
  struct Case {
    const char* name;
    SignalFromProtect signal;
    ProtectSignalAnalysis analysis;
    bool want;
  } cases[] = {
      {"a blocked signal draws the block rate", {}, blocked, true},
      {"a sample rule's rate decides first", {}, sample_rule, false},
      {"cli", {.sapi = "cli"}, {}, true},
      {"nothing reported", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldSampleSignal(s, c.signal, c.analysis, 0, never), c.want);
  }
}

// The whole road over the real stream socket: a forked client's type-8 frame is analysed and
// answered with the blocking action; the same signal over UDP is answered too, but its script is
// never offered for upload.
TEST_F(SignalHandlerTest, SignalsThroughTheRealSocketServer) {
  // The first two signals differ only in runtime_sec, which the handler compares with the
  // 30-second limit in the settings.
  const std::string script = dir_.Write("site/long.php", "<?php sleep(100);");
  bed_.SetSettings(R"({"signal_processing_enabled":true,"terminate_long_running_secs":30,
                       "detect_bad_hashes":true,"upload_self_deletion_limit_bytes":1000})",
                   false);
  auto handler = MakeHandler();
  ProtectChannels channels;
  Channel<ProtectModuleInfo> module_info(10);
  ConfigReplySet replies([] { return ProtectReplySettings{}; }, SystemClock());
  // Answers no direct request, so only signal frames get replies in this test.
  struct NoDirect : DirectRequestHandler {
    std::optional<std::string> HandleDirectRequest(std::string_view, const MessageOrigin&,
                                                   const Context&) override {
      return std::nullopt;
    }
  } direct;
  RouterDeps deps{&channels, &module_info, &replies, handler.get(), &direct, &SystemClock()};
  ProtectServerOptions options;
  // Port 0 lets the system choose the port; the bound address is read back through UdpAddress.
  options.udp_address = "127.0.0.1:0";
  // A leading @ puts the socket in Linux's abstract namespace, so no file is left behind; the pid
  // keeps concurrent runs apart.
  options.stream_name = "@sorvel-signal-test-" + std::to_string(::getpid());
  options.worker_threads = 2;
  ProtectSocketServer server(options, deps, SystemClock());
  // The server runs on its own worker; Stop and Join at the end shut it down before the fixture's
  // channels go away.
  Worker run = Worker::Start(
      "protect-signal-test", [&](const Context& ctx) { (void)server.Run(ctx); },
      Context::Background(SystemClock()));
  // Connecting before the listener is ready could fail, hence the wait.
  ASSERT_TRUE(server.WaitReady(5s));

  auto fd = ConnectUnixStream(options.stream_name);
  ASSERT_TRUE(fd.ok());
  // With timeouts set, a missing reply ends the read with an error instead of hanging the test.
  ASSERT_TRUE(SetSocketTimeouts(fd.value().get(), 5000).ok());
  // Sends one type-8 frame that asks for a reply, then reads one byte at a time up to kFrameEnd; a
  // failed or closed read yields a null json, which fails the comparison.
  auto ask = [&](const json& signal) {
    const std::string frame =
        EncodeStreamFrame(EncodeMessage({.type = kSignal, .reply = 1}, signal.dump()));
    EXPECT_TRUE(SendSome(fd.value().get(), frame).ok());
    std::string reply;
    char c;
    while (true) {
      auto n = ReadSome(fd.value().get(), {&c, 1});
      if (!n.ok() || n.value() == 0) return json();
      if (c == kFrameEnd) return json::parse(reply);
      reply += c;
    }
  };
  // A runtime of 31 exceeds the 30-second limit, so the request is blocked with action 2.
  json r = ask({{"path", script}, {"runtime_sec", 31}, {"trace", 11}});
  EXPECT_EQ(r, json::parse(R"({"action":2,"context":{},"trace":11})"));
  // A runtime of 1 is within the limit, so the reply is action 0, yet this self-deleting script
  // leaves one upload task.
  r = ask({{"path", script}, {"runtime_sec", 1}, {"trace", 12}, {"is_self_deletion", true}});
  EXPECT_EQ(r, json::parse(R"({"action":0,"context":{},"trace":12})"));
  // The stream peer (this process) owns the script inside the scan base: offered once.
  EXPECT_EQ(tasks_.Len(), 1u);

  // Over UDP: answered, never offered (another script, so the uploaded-hash cache does not
  // hide it).
  auto client = BindUdp(MakeIpAddress("127.0.0.1", 0).value());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(SetSocketTimeouts(client.value().get(), 5000).ok());
  // reply = 1 asks the server to answer the datagram.
  const std::string dgram =
      EncodeMessage({.type = kSignal, .reply = 1},
                    json{{"path", dir_.Write("site/other.php", "<?php unlink(__FILE__);")},
                         {"is_self_deletion", true},
                         {"trace", 13}}
                        .dump());
  ASSERT_TRUE(SendDatagram(client.value().get(), dgram, *server.UdpAddress()).ok());
  // Sized to the largest message, so a reply is never truncated.
  std::vector<char> buf(kMaxMessageBytes);
  auto got = ReceiveDatagram(client.value().get(), buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::parse(std::string(buf.data(), got.value().length)),
            json::parse(R"({"action":0,"context":{},"trace":13})"));
  // Still one task: the UDP signal was answered but its script was not offered.
  EXPECT_EQ(tasks_.Len(), 1u);

  run.Stop();
  run.Join();
}

}  // namespace
}  // namespace sv::protect
