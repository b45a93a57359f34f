/*
 * Long-polls the cloud for queued commands and paces the polls with two jittered back-offs. Run
 * loops until the context ends: it waits while too many commands run, calls PollOnce, reports the
 * outcome and sleeps for the wait it returns. PollOnce builds a POST from the current identity and
 * the running commands, keeps the client's timeout in step, and sorts the answer into a back-off
 * wait or a success. It also puts any decoded package on the channel. transient_, failure_,
 * last_success_, poll_limit_ and client_timeout_ carry state from one poll to the next.
 */
#include "commands/api_poller.h"

#include <cmath>
#include <random>
#include <utility>

#include "base/log.h"
#include "cloud/api_url.h"
#include "cloud/auth.h"
#include "cloud/http_transport.h"

namespace sv::commands {

Duration Backoff::Next(double unit) {
  const double lo = std::chrono::duration<double>(min_).count();
  const double cap = std::chrono::duration<double>(max_).count();
  // The exponent is capped at 30 so the product stays bounded. For 10 s to 120 s, attempt 0 gives
  // hi = 10 s, so the first wait is exactly 10 s. Attempt 1 with unit 0.5 gives 15 s, and attempt
  // 4 would reach 160 s but is capped to 120 s.
  const double hi = std::min(cap, lo * std::ldexp(1.0, std::min(attempt_, 30)));
  if (attempt_ < 62) ++attempt_;
  double v = lo + unit * (hi - lo);
  // This keeps out-of-range draws inside [lo, cap]. When min exceeds max, the bound becomes [lo,
  // lo], so the wait is always min.
  v = std::clamp(v, lo, std::max(lo, cap));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(v));
}

std::string PollUrl(const PollIdentity& id, int64_t limit) {
  // A timeout of zero or less asks the cloud for a 60 s hold.
  const int64_t w = id.command_poll_timeout_sec > 0 ? id.command_poll_timeout_sec : 60;
  return cloud::AgentApiUrl(
      id.service_url, id.enterprise_id, id.agent_id,
      "/commands/pop?limit=" + std::to_string(limit) + "&w=" + std::to_string(w));
}

ApiPoller::ApiPoller(ApiPollerDeps deps)
    : d_(std::move(deps)),
      transient_(std::chrono::seconds(10), std::chrono::seconds(120)),
      failure_(std::chrono::seconds(30), std::chrono::seconds(600)) {
  if (!d_.uniform) {
    // The generator sits behind a shared_ptr so the lambda can be copied, and every copy shares
    // one generator.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    d_.uniform = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
}

void ApiPoller::Monitor(std::string_view key, std::string_view text) {
  if (d_.log_monitor) d_.log_monitor(key, text);
}

Duration ApiPoller::TransientOrFailure(const AgentError* transport_error) {
  // A null error, or one that is not transient, uses the slower failure back-off.
  if (transport_error != nullptr && isTransientHttpError(*transport_error)) {
    return transient_.Next(d_.uniform());
  }
  return failure_.Next(d_.uniform());
}

void ApiPoller::Run(const Context& ctx, Channel<TaskPackage>& packages) {
  while (!ctx.Done()) {
    if (d_.registry->Count() >= kMaxRunningBeforePoll) {
      // Sleep returns false when the context ends, and that ends the loop.
      if (!ctx.Sleep(std::chrono::seconds(1))) break;
      continue;
    }
    PollOutcome out = PollOnce(ctx, packages);
    // A poll cut short by shutdown is not reported to finish_poll.
    if (ctx.Done()) break;
    if (d_.finish_poll) d_.finish_poll(out.success);
    // A zero wait, after a 204 or a 200 with no delay, starts the next poll at once.
    if (out.wait > Duration::zero() && !ctx.Sleep(out.wait)) break;
  }
  LogInfo("signal received - shutting down task polling");
}

PollOutcome ApiPoller::PollOnce(const Context& ctx, Channel<TaskPackage>& packages) {
  const PollIdentity id = d_.identity();
  HttpRequest req;
  req.method = "POST";
  req.url = PollUrl(id, poll_limit_);
  req.headers = {{"x-api-id", id.client_id},
                 {"x-api-key", id.client_secret},
                 {"x-session-id", id.session_id},
                 {"x-agent-version", std::string(kAgentVersion)}};
  // The running commands and a Content-Type header are sent only when some commands are
  // registered. Otherwise the POST has no body.
  if (d_.registry->Count() > 0) {
    req.body = d_.registry->PollBodyJson();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  const Duration timeout = PollRequestTimeout(id.command_poll_timeout_sec);
  // client_timeout_ starts empty, so the first poll always sets the timeout. After that it is set
  // only when the value changes.
  if (d_.set_client_timeout && client_timeout_ != timeout) {
    d_.set_client_timeout(timeout);
    client_timeout_ = timeout;
  }
  Context req_ctx = ctx.WithTimeout(timeout);
  Result<HttpResponse> answer = d_.poll_client->Do(req, req_ctx);
  PollOutcome out;
  if (!answer.ok()) {
    const AgentError& err = answer.error();
    // An oversized body gets its own counter and is not logged. Its wait still follows the
    // transient or failure rule.
    if (err.code == kHttpBodyTooLarge) {
      // The answer arrived but its body could not be taken whole.
      PostCounter("http_poll_body_failures");
      Monitor("http_poll_body", err.code + ": " + err.details);
      out.wait = TransientOrFailure(&err);
      return out;
    }
    LogInfo("Task polling failed.", {{"error", err.code + ": " + err.details}});
    PostCounter("http_poll_client_failures");
    Monitor("http_poll", err.code + ": " + err.details);
    if (isTransientHttpError(err)) {
      // This call is made only for transient errors. It is passed the last success time, which
      // stays empty until a poll succeeds.
      closeIdlePollConnectionsIfNeeded(*d_.poll_client, last_success_, d_.clock->WallNow(),
                                       id.command_poll_timeout_sec);
    }
    out.wait = TransientOrFailure(&err);
    return out;
  }
  const HttpResponse& r = answer.value();
  if (r.status == 204) {
    PostCounter("http_poll_success");
    transient_.Reset();
    failure_.Reset();
    last_success_ = d_.clock->WallNow();
    out.success = true;
    return out;
  }
  if (r.status != 200) {
    PostCounter("http_poll_failures");
    PostCounter("http_poll_failure_" + std::to_string(r.status));
    Monitor("http_poll_failure", r.body);
    // Every status other than 200 or 204 uses the failure back-off, whatever the status.
    out.wait = failure_.Next(d_.uniform());
    return out;
  }
  // A 200 counts as a success and resets both back-offs before its body is decoded. An empty or
  // undecodable body therefore still returns success with no wait.
  transient_.Reset();
  failure_.Reset();
  last_success_ = d_.clock->WallNow();
  out.success = true;
  if (r.body.empty()) {
    PostCounter("http_poll_empty_failures");
    return out;
  }
  DecodedPackage decoded = DecodeTaskPackage(r.body);
  if (!decoded.status.ok()) {
    PostCounter("http_poll_json_failures");
    Monitor("http_poll_json_failures", r.body + ": " + decoded.status.error().details);
    return out;
  }
  PostCounter("http_poll_success");
  TaskPackage& pkg = decoded.package;
  // Only a positive limit replaces the current one, so the limit stays at 1 until the cloud sends
  // one.
  if (pkg.metadata.poll_limit > 0) poll_limit_ = pkg.metadata.poll_limit;
  const int64_t delay = pkg.metadata.poll_delay_secs;
  // Send may wait while the channel is full. A package with no commands is not sent, but its limit
  // and delay still apply.
  if (!pkg.commands.empty()) packages.Send(std::move(pkg), ctx);
  if (delay >= 1) {
    // A delay beyond a day is the cloud's mistake; do not stop polling for years.
    out.wait = std::chrono::seconds(std::min<int64_t>(delay, 24 * 3600));
  }
  return out;
}

}  // namespace sv::commands
