// The API long-poller: asks the cloud for queued commands and puts each package on the
// command-package queue (waiting while it is full).
//
// While 100 or more commands are registered no request is sent; the count is looked at again
// every second. The running commands travel in the request body, so the cloud does not hand out
// a command twice. Failures wait a jittered exponential back-off through the Clock: a transient
// transport error (a refused connection, a timeout) at least 10 s (up to 120 s), any other
// failure at least 30 s (up to 600 s); a 200 or 204 answer resets both.
//
// The hold asked of the cloud (`w`) and the request's deadline both come from
// `command_poll_timeout_sec` as read before each poll; the poll client's own overall timeout is
// set to the same deadline before the request, so a hold longer than the client's default is
// not cut short.
//
// Thread safety: one poller per run, run on one worker. Its dependencies must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "commands/task_processor.h"

namespace sv {
class HttpTransport;
}

namespace sv::commands {

inline constexpr size_t kMaxRunningBeforePoll = 100;

// Exponential back-off with jitter: attempt n waits uniformly between min and min x 2^n,
// capped at max. The attempt counter grows with every use.
class Backoff {
 public:
  Backoff(Duration min, Duration max) : min_(min), max_(max) {}
  // `unit` is a uniform draw in [0, 1).
  Duration Next(double unit);
  void Reset() { attempt_ = 0; }
  int attempt() const { return attempt_; }

 private:
  Duration min_, max_;
  int attempt_ = 0;
};

// Who the agent is to the API, as the login gave it.
struct PollIdentity {
  std::string service_url;
  std::string enterprise_id;
  std::string agent_id;
  std::string client_id;
  std::string client_secret;
  std::string session_id;
  int64_t command_poll_timeout_sec = 0;
};

struct ApiPollerDeps {
  const Clock* clock = nullptr;
  HttpTransport* poll_client = nullptr;
  RunningTaskRegistry* registry = nullptr;
  // Read before each poll (settings may change between polls).
  std::function<PollIdentity()> identity;
  // Sets the poll client's overall timeout; called before a poll whenever the timeout changed
  // (may be empty when the client has none).
  std::function<void(Duration)> set_client_timeout;
  // Poll outcome for the communication health (may be empty).
  std::function<void(bool success)> finish_poll;
  // Log-monitor entries (key, text); may be empty.
  std::function<void(std::string_view key, std::string_view text)> log_monitor;
  // A uniform draw in [0, 1); default std::random_device-seeded.
  std::function<double()> uniform;
};

struct PollOutcome {
  bool success = false;
  Duration wait{0};
};

class ApiPoller {
 public:
  explicit ApiPoller(ApiPollerDeps deps);

  // PollApiForTasks: until ctx ends.
  void Run(const Context& ctx, Channel<TaskPackage>& packages);
  // pollApiForTasksOnce.
  PollOutcome PollOnce(const Context& ctx, Channel<TaskPackage>& packages);

  int64_t poll_limit() const { return poll_limit_; }

 private:
  Duration TransientOrFailure(const AgentError* transport_error);
  void Monitor(std::string_view key, std::string_view text);

  ApiPollerDeps d_;
  int64_t poll_limit_ = 1;
  Backoff transient_;
  Backoff failure_;
  std::optional<WallTime> last_success_;
  std::optional<Duration> client_timeout_;  // last value given to set_client_timeout
};

// The poll URL: <service_url>/v2/enterprise/<e>/agent/<a>/commands/pop?limit=<n>&w=<timeout>.
std::string PollUrl(const PollIdentity& id, int64_t limit);

}  // namespace sv::commands
