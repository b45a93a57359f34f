// VerifiedVisitorCache: which of a visitor's reported IP addresses the reporting PHP process is
// really talking to, remembered per visitor id for a while.
//
// A detection names the visitor's addresses (`related_ips`); before any of them is blocked the
// caller asks Verify with the peer of the message. Only a stream-socket message has a peer
// process (its pid from the connection's credentials); a datagram has none and verifies nothing.
// An address is verified only when one of the peer process's own TCP sockets (the "socket:[N]"
// links under /proc/PID/fd) is an established or time-wait connection with it: /proc/PID/net/tcp
// lists every socket of the network namespace, so a connection of a second process verifies
// nothing. The verified list (possibly empty) is stored with an expiry; Get answers from it, so
// later detections of the same visitor need no new lookup.
//
// With the cache disabled every address passes unchecked and nothing is stored.
//
// Thread safety: every method may be called from any thread. One mutex guards the cache; Verify
// does not hold it while it reads /proc, so two verifications of one visitor may run at once and
// the later store wins. Get and the setters never block on I/O.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/two_queue_cache.h"

namespace sv::visitors {

inline constexpr int64_t kDefaultVerifiedCacheSize = 10000;
inline constexpr Duration kDefaultVerifiedEntryTtl = std::chrono::seconds(600);

// The `verified_visitor_cache` member of the `protect` group's `rasp` settings.
struct VerifiedVisitorSettings {
  bool enabled = false;
  int64_t max_size = 0;         // below 4: 10,000
  int64_t max_age_seconds = 0;  // 0 or below: 600 seconds

  int64_t Size() const { return max_size < 4 ? kDefaultVerifiedCacheSize : max_size; }
  Duration Ttl() const {
    return max_age_seconds <= 0 ? kDefaultVerifiedEntryTtl : std::chrono::seconds(max_age_seconds);
  }
  // From the `protect` group as received (JSON text); defaults when absent or unreadable.
  static VerifiedVisitorSettings FromProtect(const std::string& protect_json);
};

// Who sent the message whose addresses are checked.
struct MessagePeer {
  std::optional<pid_t> pid;       // the stream connection's peer process
  std::string credentials_error;  // reading the peer's credentials failed (stream only)

  // A datagram: no peer process, nothing can be verified.
  static MessagePeer Datagram() { return {}; }
  static MessagePeer Stream(pid_t pid) { return MessagePeer{pid, {}}; }
  static MessagePeer StreamWithoutCredentials(std::string error) {
    return MessagePeer{std::nullopt, std::move(error)};
  }
};

// `verifyIPsForPID`: the given addresses, in their given order and form, with which one of the
// process's own sockets holds an established or time-wait TCP connection. An IPv4-mapped IPv6
// address counts as its IPv4 address. Text that is not an IP address is never verified. Reads
// "<proc_root>/PID/fd" and "<proc_root>/PID/net/tcp{,6}". Errors: "proc_net_unreadable" when
// neither table can be opened ("proc/net: no tcp files readable for pid %d (process gone?)"), or
// when the process's descriptors cannot be listed.
Result<std::vector<std::string>> VerifyIPsForPID(const std::string& proc_root, pid_t pid,
                                                 const std::vector<std::string>& addresses);

class VerifiedVisitorCache {
 public:
  using VerifyFn =
      std::function<Result<std::vector<std::string>>(pid_t, const std::vector<std::string>&)>;

  // `verify` defaults to VerifyIPsForPID over "/proc". `clock` must outlive the cache.
  VerifiedVisitorCache(const Clock& clock, bool enabled, int64_t size, Duration ttl,
                       VerifyFn verify = {});
  // `NewVerifiedVisitorCache` from the start-up settings.
  static std::unique_ptr<VerifiedVisitorCache> FromSettings(const Clock& clock,
                                                            const VerifiedVisitorSettings& s,
                                                            VerifyFn verify = {});

  // The verified addresses of the visitor's live entry; nothing when disabled, absent or expired
  // (an expired entry is dropped).
  std::optional<std::vector<std::string>> Get(const std::string& visitor_id);

  // The subset of `addresses` the peer process is connected to (see the header comment), stored
  // for the visitor. Disabled: `addresses` unchanged, nothing stored. A datagram peer: an empty
  // list, nothing stored. A stream peer without credentials: "peer_credentials_unavailable". A
  // failed lookup returns its error and stores nothing. Blocks on /proc reads; `ctx` is checked
  // before the lookup.
  Result<std::vector<std::string>> Verify(const Context& ctx, const std::string& visitor_id,
                                          const std::vector<std::string>& addresses,
                                          const MessagePeer& peer);

  bool Enabled() const;
  // Disabling empties the cache.
  void SetEnabled(bool enabled);
  // Below 4: 10,000.
  void Resize(int64_t size);
  // Only values above 0 are taken; entries keep the expiry they have.
  void SetEntryTTL(Duration ttl);
  size_t Len() const;
  size_t Capacity() const;

  // The settings command's `verified_visitor_cache` members: each one present is applied
  // (`max_age_seconds` in seconds).
  void ApplySettings(const nlohmann::json& group);

 private:
  struct Entry {
    std::vector<std::string> addresses;
    MonoTime expiry{};
  };

  const Clock& clock_;
  VerifyFn verify_;
  mutable std::mutex mu_;
  TwoQueueCache<std::string, Entry> cache_;  // guarded by mu_
  bool enabled_;                             // guarded by mu_
  Duration ttl_;                             // guarded by mu_
};

}  // namespace sv::visitors
