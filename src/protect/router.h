// The protection message router's routing step: one message from the extension, decoded and
// handed to the queue of the worker that consumes its body, or answered at once.
//
//   type 2   activation data queue, kind 0       type 9   RASP data queue
//   type 3   deposit queue                       type 10  with the reply flag: the direct-request
//   type 4   module info, configuration reply             handler answers; else RASP direct queue
//   type 7   activation data queue, kind 1       type 11  error queue
//   type 8   the signal handler answers          type 12  as type 4
//
// Every other type is dropped. A message whose reply flag is 1 and that produced no reply gets
// "{}". Sends to the protection queues block while a queue is full (back-pressure on the
// extension) until the request's context ends.
//
// ProtectChannels owns the protection queues of one run. The signal and direct-request handlers
// belong to signal analysis and to the direct RASP messages; the router reaches them through the
// narrow interfaces below.
//
// Thread safety: HandleRequest may run on several threads at once; the queues, the reply set
// and the handlers must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "os/socket.h"
#include "protect/config_reply.h"
#include "protect/direct_message.h"
#include "protect/module_info.h"

namespace sv::protect {

class PresignedURLRateLimiter;

// `ProtectMsgType`: the kind carried with every activation.
enum class ActivationKind : int { kActivation = 0, kExecution = 1, kRasp = 2 };
// "activation", "execution", "rasp"; "invalid" for any other value.
std::string_view ActivationKindName(int kind);

struct ProtectActivationData {
  std::string body;
  ActivationKind kind = ActivationKind::kActivation;
};

struct ProtectChannels {
  static constexpr size_t kByteQueueCapacity = 20;
  static constexpr size_t kActivationQueueCapacity = 20;
  static constexpr size_t kCollectorCapacity = 100;

  Channel<std::string> errorDataChannel{kByteQueueCapacity};
  Channel<std::string> raspDirectDataChannel{kByteQueueCapacity};
  Channel<std::string> raspDataChannel{kByteQueueCapacity};
  Channel<std::string> depositDataChannel{kByteQueueCapacity};
  Channel<std::string> execDataChannel{kByteQueueCapacity};
  Channel<ProtectActivationData> activationDataChannel{kActivationQueueCapacity};
  // RASP items handed to the RASP activation worker by other parts.
  Channel<RaspItem> raspActivationCollector{kCollectorCapacity};

  // By the names "error", "deposit", "exec", "rasp_data", "rasp_direct", "activation" and
  // "rasp_activation".
  std::map<std::string, ChannelStats> Stats() const;
  // Waits until the byte queues, then the activation queue, then the RASP activation queue are
  // empty, looking every 10 ms, for
  // at most `limit` each. Nothing is discarded.
  void Drain(const Clock& clock, Duration limit) const;
};

// Where a message came from. Stream messages carry the peer's credentials (or the error of
// reading them); UDP messages carry the sender's address.
struct MessageOrigin {
  bool stream = false;
  std::optional<PeerCredentials> peer;
  std::string peer_error;
  std::optional<IpAddress> udp_sender;
  // Stream only: the connection's upload-URL limiter, shared by its messages.
  std::shared_ptr<PresignedURLRateLimiter> presign_limiter;
};

// Signal analysis: always answers (a JSON document).
class SignalHandler {
 public:
  virtual ~SignalHandler() = default;
  virtual std::string HandleSignal(std::string_view body, const MessageOrigin& origin,
                                   const Context& ctx) = 0;
};

// Direct runtime-protection requests that wait for an answer: the reply, or nullopt when there
// is none (the router then answers "{}").
class DirectRequestHandler {
 public:
  virtual ~DirectRequestHandler() = default;
  virtual std::optional<std::string> HandleDirectRequest(std::string_view body,
                                                         const MessageOrigin& origin,
                                                         const Context& ctx) = 0;
};

struct RouterDeps {
  ProtectChannels* channels = nullptr;                // REQUIRES: non-null
  Channel<ProtectModuleInfo>* module_info = nullptr;  // REQUIRES: non-null
  ConfigReplySet* config_replies = nullptr;           // REQUIRES: non-null
  SignalHandler* signals = nullptr;                   // REQUIRES: non-null
  DirectRequestHandler* direct_requests = nullptr;    // REQUIRES: non-null
  const Clock* clock = nullptr;                       // REQUIRES: non-null
};

// One message and, after routing, its reply.
struct ProtectRequest {
  std::string message;  // the whole message: header and body
  MessageOrigin origin;
  bool reply_expected = false;
  bool close_connection = false;     // stream only: a module said it shuts down
  std::optional<std::string> reply;  // the reply to write, when there is one
};

// Routes `req.message` and stores the reply in `req.reply` (including "{}" for a message that
// expects a reply and produced none). Does nothing once `ctx` has ended.
void HandleRequest(const Context& ctx, ProtectRequest& req, const RouterDeps& deps);

}  // namespace sv::protect
