// The service manager's notify protocol, written by hand: each state ("READY=1", "STATUS=...",
// "RELOADING=1\nMONOTONIC_USEC=...", "STOPPING=1") is one datagram sent to the Unix socket named
// by $NOTIFY_SOCKET. A name starting with "@" is an abstract socket name; a name starting with
// "/" is a path. Without the variable (not started by the service manager) notifying does
// nothing and succeeds.
//
// Thread safety: Notify may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sv {

class SystemdNotifier {
 public:
  // Notifies the socket `socket_name` ("" disables notifying).
  explicit SystemdNotifier(std::string socket_name) : socket_(std::move(socket_name)) {}
  // Reads $NOTIFY_SOCKET.
  static SystemdNotifier FromEnvironment();

  bool enabled() const { return !socket_.empty(); }
  // Errors: "notify_socket_invalid" for a name that is neither a path nor an abstract name or
  // is too long; "notify_failed" when the datagram could not be sent.
  Status Notify(std::string_view state) const;

 private:
  std::string socket_;
};

// "RELOADING=1\nMONOTONIC_USEC=<now>" with the monotonic clock in microseconds.
std::string ReloadingState();

}  // namespace sv
