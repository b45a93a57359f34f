/*
 * Exercises HandleRequest against real ProtectChannels, a module-info channel of capacity 100, a
 * ConfigReplySet built from fixed settings, and fake signal and direct-request handlers, all on a
 * fake clock. Route frames a message with EncodeMessage, routes it, and returns the request so
 * each test can inspect its reply and flags. The tests cover queue routing under both reply flags,
 * immediate answers, dropped types, module info over stream and UDP, malformed and shutdown
 * bodies, short messages, cancelled contexts, back-pressure on a full queue and the bounded drain.
 */
#include "protect/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "protect/wire.h"

namespace sv::protect {
namespace {

using nlohmann::json;

class FakeSignals : public SignalHandler {
 public:
  std::string HandleSignal(std::string_view body, const MessageOrigin& origin,
                           const Context&) override {
    last_body = std::string(body);
    last_stream = origin.stream;
    // A fixed non-empty answer lets the tests tell the signal handler's reply apart from the
    // router's "{}".
    return R"({"action":1,"context":{},"trace":7})";
  }
  std::string last_body;
  bool last_stream = false;
};

class FakeDirect : public DirectRequestHandler {
 public:
  std::optional<std::string> HandleDirectRequest(std::string_view body, const MessageOrigin&,
                                                 const Context&) override {
    // Only this body yields nullopt, so the test can check that the router substitutes "{}".
    if (body == R"({"none":true})") return std::nullopt;
    return R"({"direct":"answer"})";
  }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : replies_(
            [] {
              ProtectReplySettings s;
              s.stats_interval = 60;
              return s;
            },
            clock_) {
    // The order follows RouterDeps: channels, module info, replies, signals, direct requests,
    // clock.
    deps_ = {&channels_, &module_info_, &replies_, &signals_, &direct_, &clock_};
  }

  ProtectRequest Route(int32_t type, int32_t reply, std::string_view body, bool stream = true) {
    ProtectRequest req;
    req.message = EncodeMessage({.type = type, .reply = reply}, body);
    req.origin.stream = stream;
    HandleRequest(ctx_, req, deps_);
    return req;
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  ProtectChannels channels_;
  Channel<ProtectModuleInfo> module_info_{100};
  ConfigReplySet replies_;
  FakeSignals signals_;
  FakeDirect direct_;
  RouterDeps deps_;
};

TEST_F(RouterTest, BodiesReachTheirQueuesAndReplyFlagGetsEmptyObject) {
  CounterCapture counters;
  struct Case {
    int32_t type;
    Channel<std::string>* queue;  // null: the activation queue
    ActivationKind kind;
  };
  const Case cases[] = {
      {kActivation, nullptr, ActivationKind::kActivation},
      {kExecution, nullptr, ActivationKind::kExecution},
      {kDeposit, &channels_.depositDataChannel, {}},
      {kRaspActivation, &channels_.raspDataChannel, {}},
      {kRaspDirect, &channels_.raspDirectDataChannel, {}},
      {kError, &channels_.errorDataChannel, {}},
  };
  for (const auto& c : cases) {
    for (int32_t flag : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " flag " << flag);
      if (c.type == kRaspDirect && flag == 1) continue;  // answered at once, below
      // Trailing zero bytes are not part of the body.
      ProtectRequest req = Route(c.type, flag, std::string(R"({"path":"/x"})") + '\0' + '\0');
      if (flag == 1) {
        EXPECT_EQ(req.reply, "{}");
      } else {
        EXPECT_FALSE(req.reply.has_value());
      }
      if (c.queue == nullptr) {
        auto got = channels_.activationDataChannel.TryReceive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->body, R"({"path":"/x"})");
        EXPECT_EQ(got->kind, c.kind);
      } else {
        EXPECT_EQ(c.queue->TryReceive(), R"({"path":"/x"})");
      }
    }
  }
  // Only the execution type is counted, once for each of the two flags.
  EXPECT_EQ(counters.Count("protect_exec"), 2);
}

TEST_F(RouterTest, SynchronousAnswersAndDroppedTypes) {
  EXPECT_EQ(Route(kSignal, 0, R"({"path":"/a.php"})").reply,
            R"({"action":1,"context":{},"trace":7})");
  EXPECT_EQ(signals_.last_body, R"({"path":"/a.php"})");
  // A UDP request still gets the handler's answer, and the handler sees stream as false.
  EXPECT_FALSE(Route(kSignal, 1, "{}", /*stream=*/false).reply->empty());
  EXPECT_FALSE(signals_.last_stream);
  EXPECT_EQ(Route(kRaspDirect, 1, "{}").reply, R"({"direct":"answer"})");
  EXPECT_EQ(Route(kRaspDirect, 1, R"({"none":true})").reply, "{}");
  // A direct request with the reply flag is answered and never queued, even when the handler has
  // no reply.
  EXPECT_EQ(channels_.raspDirectDataChannel.Len(), 0u);
  // Unrouted types, including negative and very large values, reach no queue; the reply flag alone
  // decides whether "{}" comes back.
  for (int32_t type : {0, 1, 5, 6, 13, -1, 1 << 30}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Route(type, 1, "{}").reply, "{}");
    EXPECT_FALSE(Route(type, 0, "{}").reply.has_value());
  }
  // After all the requests above, every queue is still empty.
  for (const auto& [name, stats] : channels_.Stats()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stats.length, 0u);
  }
}

TEST_F(RouterTest, ModuleInformationGetsTheConfigurationOfItsChannel) {
  CounterCapture counters;
  // A config_id of 0 on a stream gets a reply with rinit_enabled false and a config_id that a
  // later request sends back.
  ProtectRequest first =
      Route(kModuleInfo, 0, R"({"php":"8.2.1","sapi":"fpm-fcgi","config_id":0})");
  ASSERT_TRUE(first.reply.has_value());
  json stream_reply = json::parse(*first.reply);
  EXPECT_EQ(stream_reply["rinit_enabled"], false);
  const int64_t id = stream_reply["config_id"];
  auto info = module_info_.TryReceive();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->php, "8.2.1");
  EXPECT_EQ(info->last_heard, clock_.WallNow());

  // A shared-config request over UDP gets the UDP form, which has no rinit_enabled key.
  json udp_reply = json::parse(*Route(kSharedConfigRequest, 0, "{}", /*stream=*/false).reply);
  EXPECT_FALSE(udp_reply.contains("rinit_enabled"));
  // Sending back the id from the first reply yields a reply holding only that id.
  EXPECT_EQ(*Route(kModuleInfo, 1, json({{"config_id", id}}).dump()).reply,
            json({{"config_id", id}}).dump());
  // Two module-info messages and one shared-config request, each counted under its own name.
  EXPECT_EQ(counters.Count("protect_module"), 2);
  EXPECT_EQ(counters.Count("protect_shared_config_request"), 1);
}

TEST_F(RouterTest, MalformedAndShutdownModuleMessages) {
  CounterCapture counters;
  // Each body fails decoding: not JSON, not an object, a string config_id, a negative uid, and an
  // empty body.
  for (std::string body : {"not json", "[1]", R"({"config_id":"x"})", R"({"uid":-1})", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Route(kModuleInfo, 1, body).reply, "{}");
    EXPECT_FALSE(Route(kModuleInfo, 0, body).reply.has_value());
  }
  // Five bodies, each sent once with and once without the reply flag, give ten malformed counts,
  // and none reaches the module queue.
  EXPECT_EQ(counters.Count("protect_module_malformed"), 10);
  EXPECT_EQ(module_info_.Len(), 0u);

  // Over a stream, a shutdown closes the connection and gets no reply even with the reply flag;
  // over UDP it gets "{}". Both are still queued as module info.
  ProtectRequest stream = Route(kModuleInfo, 1, R"({"status":"shutdown"})");
  EXPECT_TRUE(stream.close_connection);
  EXPECT_FALSE(stream.reply.has_value());
  ProtectRequest udp = Route(kModuleInfo, 1, R"({"status":"shutdown"})", /*stream=*/false);
  EXPECT_FALSE(udp.close_connection);
  EXPECT_EQ(udp.reply, "{}");
  EXPECT_EQ(module_info_.Len(), 2u);
}

TEST_F(RouterTest, ShortMessagesAndEndedContextProduceNothing) {
  ProtectRequest short_req;
  // 23 bytes is too short for a header, so nothing is routed and no reply is set.
  short_req.message = std::string(23, '\x01');
  HandleRequest(ctx_, short_req, deps_);
  EXPECT_FALSE(short_req.reply.has_value());

  // An empty module-info body is malformed, yet the reply flag still earns "{}".
  ProtectRequest empty_body = Route(kModuleInfo, 1, "");
  EXPECT_EQ(empty_body.reply, "{}");

  Context ended = ctx_.WithCancel();
  ended.Cancel();
  ProtectRequest req;
  req.message = EncodeMessage({.type = kSignal, .reply = 1}, "{}");
  HandleRequest(ended, req, deps_);
  EXPECT_FALSE(req.reply.has_value());
}

TEST_F(RouterTest, FullQueueBlocksUntilContextEnds) {
  // The error queue is filled to capacity so that the router's next Send must wait.
  for (size_t i = 0; i < ProtectChannels::kByteQueueCapacity; ++i) {
    ASSERT_TRUE(channels_.errorDataChannel.TrySend("x"));
  }
  Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    // The cancel comes only once a waiter is registered on the fake clock, so Send is shown to
    // block and then return on cancellation.
    clock_.AwaitWaiters(1);
    ctx.Cancel();
  });
  ProtectRequest req;
  req.message = EncodeMessage({.type = kError, .reply = 1}, "{}");
  HandleRequest(ctx, req, deps_);
  canceller.join();
  // The blocked message was not added: the queue holds exactly its capacity.
  EXPECT_EQ(channels_.errorDataChannel.Len(), ProtectChannels::kByteQueueCapacity);
}

TEST_F(RouterTest, DrainWaitsForConsumersUpToTheLimitAndDiscardsNothing) {
  ASSERT_TRUE(channels_.depositDataChannel.TrySend("a"));
  ASSERT_TRUE(channels_.activationDataChannel.TrySend({"b", ActivationKind::kActivation}));
  // A consumer that takes the deposit only after the drain began.
  std::thread consumer([&] {
    // The consumer empties the deposit queue only after Drain is sleeping on the fake clock, then
    // advances 10 ms to wake the next poll.
    clock_.AwaitWaiters(1);
    (void)channels_.depositDataChannel.TryReceive();
    clock_.Advance(std::chrono::milliseconds(10));
  });
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    channels_.Drain(clock_, std::chrono::seconds(2));
    drained = true;
  });
  consumer.join();
  // The activation queue has no consumer: the drain gives up after the limit.
  while (!drained) {
    // Time moves in 500 ms steps only while Drain sleeps, until the activation stage's 2 s limit
    // passes.
    if (clock_.Waiters() > 0) {
      clock_.Advance(std::chrono::milliseconds(500));
    } else {
      std::this_thread::yield();
    }
  }
  drain.join();
  EXPECT_EQ(channels_.depositDataChannel.Len(), 0u);
  // Drain discards nothing, so the unconsumed activation item remains.
  EXPECT_EQ(channels_.activationDataChannel.Len(), 1u);
}

TEST(ActivationKindTest, Names) {
  EXPECT_EQ(ActivationKindName(0), "activation");
  EXPECT_EQ(ActivationKindName(1), "execution");
  EXPECT_EQ(ActivationKindName(2), "rasp");
  EXPECT_EQ(ActivationKindName(3), "invalid");
  EXPECT_EQ(ActivationKindName(-1), "invalid");
}

}  // namespace
}  // namespace sv::protect
