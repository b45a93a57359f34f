/*
 * Decodes the header of one extension message, copies its body out, and then does one of three
 * things: forwards the body to a protection queue, asks a handler for an immediate answer, or
 * records module information and answers with a configuration reply. HandleRequest is the entry
 * point. HandleModuleInfo serves both module-info and shared-config messages. The ProtectChannels
 * helpers report queue statistics and wait for the queues to empty. A message that asked for a
 * reply, got none and is not closing its connection is answered with an empty JSON object.
 */
#include "protect/router.h"

#include "base/log.h"
#include "protect/wire.h"

namespace sv::protect {
namespace {

constexpr std::string_view kEmptyReply = "{}";

void HandleModuleInfo(const Context& ctx, ProtectRequest& req, std::string_view body,
                      const RouterDeps& deps) {
  // A body that fails to decode is counted and logged, and no reply is set here; HandleRequest
  // later supplies "{}" if the sender waits for one.
  auto info = DecodeModuleInfo(body);
  if (!info.ok()) {
    PostCounter("protect_module_malformed");
    LogWarning("unable to unmarshal payload in protect message",
               {{"message", info.error().details}, {"json", std::string(body)}});
    return;
  }
  ProtectModuleInfo module = std::move(info).value();
  module.last_heard = deps.clock->WallNow();
  // The fields the reply needs are copied before the module record is moved into the queue.
  const int64_t config_id = module.config_id;
  const std::string sapi = module.sapi;
  const std::string php = module.php;
  const bool shutdown = module.IsShutdown();
  // When Send reports failure, no configuration reply is built and the request falls back to "{}"
  // if one was expected.
  if (!deps.module_info->Send(std::move(module), ctx)) return;
  if (shutdown) {
    // Only a stream connection is closed; on UDP the message is recorded like any other.
    req.close_connection = req.origin.stream;
    return;
  }
  // The reply set picks its form by transport: the tests show a stream reply carrying
  // rinit_enabled and a UDP reply without it.
  req.reply = deps.config_replies->ReplyFor(
      req.origin.stream ? ReplyChannel::kStream : ReplyChannel::kUdp, config_id, sapi, php);
}

}  // namespace

std::string_view ActivationKindName(int kind) {
  switch (kind) {
    case 0:
      return "activation";
    case 1:
      return "execution";
    case 2:
      return "rasp";
    default:
      return "invalid";
  }
}

std::map<std::string, ChannelStats> ProtectChannels::Stats() const {
  return {{"error", errorDataChannel.Stats()},
          {"deposit", depositDataChannel.Stats()},
          {"exec", execDataChannel.Stats()},
          {"rasp_data", raspDataChannel.Stats()},
          {"rasp_direct", raspDirectDataChannel.Stats()},
          {"activation", activationDataChannel.Stats()},
          {"rasp_activation", raspActivationCollector.Stats()}};
}

void ProtectChannels::Drain(const Clock& clock, Duration limit) const {
  // Each stage gets its own deadline of `limit`, measured from when that stage starts, so the
  // three stages can take up to three times `limit` in total.
  auto wait_empty = [&](const std::function<bool()>& empty) {
    const MonoTime until = clock.MonotonicNow() + limit;
    while (!empty() && clock.MonotonicNow() < until) {
      clock.SleepFor(std::chrono::milliseconds(10));
    }
  };
  // The five byte queues form one stage: all of them must be empty at the same moment.
  wait_empty([&] {
    return errorDataChannel.Len() == 0 && raspDirectDataChannel.Len() == 0 &&
           raspDataChannel.Len() == 0 && depositDataChannel.Len() == 0 &&
           execDataChannel.Len() == 0;
  });
  wait_empty([&] { return activationDataChannel.Len() == 0; });
  wait_empty([&] { return raspActivationCollector.Len() == 0; });
}

void HandleRequest(const Context& ctx, ProtectRequest& req, const RouterDeps& deps) {
  // An ended context leaves the request untouched, with no reply at all, not even the empty
  // object.
  if (ctx.Done()) return;
  const std::optional<MessageHeader> header = ReadHeader(req.message);
  // For a too-short message the packet is only logged, and it gets no reply even when the sender
  // waits for one.
  if (!header) {
    LogWarning("packet from protect is unexpectedly short (garbage) - dumping to avoid panic",
               {{"length", static_cast<int64_t>(req.message.size())}, {"packet", req.message}});
    return;
  }
  req.reply_expected = header->ReplyExpected();
  // The body is copied out of the message, which is then dropped: from here on the request
  // holds only the reply that a handler stores.
  std::string body(MessageBody(req.message));
  std::string().swap(req.message);

  switch (header->type) {
    case kActivation:
      deps.channels->activationDataChannel.Send({std::move(body), ActivationKind::kActivation},
                                                ctx);
      break;
    case kDeposit:
      deps.channels->depositDataChannel.Send(std::move(body), ctx);
      break;
    case kExecution:
      PostCounter("protect_exec");
      deps.channels->activationDataChannel.Send({std::move(body), ActivationKind::kExecution}, ctx);
      break;
    case kSignal:
      req.reply = deps.signals->HandleSignal(body, req.origin, ctx);
      break;
    case kRaspActivation:
      deps.channels->raspDataChannel.Send(std::move(body), ctx);
      break;
    case kRaspDirect:
      if (req.reply_expected) {
        req.reply = deps.direct_requests->HandleDirectRequest(body, req.origin, ctx);
      } else {
        deps.channels->raspDirectDataChannel.Send(std::move(body), ctx);
      }
      break;
    case kError:
      deps.channels->errorDataChannel.Send(std::move(body), ctx);
      break;
    case kModuleInfo:
    case kSharedConfigRequest:
      // Both types share one handler but are counted under different names.
      PostCounter(header->type == kModuleInfo ? "protect_module" : "protect_shared_config_request");
      HandleModuleInfo(ctx, req, body, deps);
      break;
    default:
      break;
  }
  // A shutdown on a stream closes the connection instead of replying, so it does not get "{}".
  if (req.reply_expected && !req.reply && !req.close_connection) {
    req.reply = std::string(kEmptyReply);
  }
}

}  // namespace sv::protect
