// The HTTP transport shared by the cloud API clients (registration, heartbeat, command poll).
//
// HttpTransport is the seam: production uses CurlHttpClient; tests wrap it or replace it to
// inject faults. A CurlHttpClient owns one libcurl handle pair (easy + multi), so connections to
// the cloud are reused between requests; requests on one client are serialised by its mutex.
// Every request runs under a Context: its cancellation and its deadline end the transfer at once
// (the wait is woken through curl_multi_wakeup), with "context_canceled" or
// "context_deadline_exceeded". Proxies from the environment are never used.
//
// Transport failures are AgentErrors: code "http_transport_error" (details carry libcurl's text),
// "http_body_too_large" when the answer exceeds the client's cap, or the context's code. Their
// `transient` flag is IsTransientHttpError's verdict.
//
// Thread safety: a CurlHttpClient may be used from any thread; concurrent calls queue on its
// mutex. SetOverallTimeout is safe at any time and applies to the next request.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace sv {

inline constexpr std::string_view kHttpTransportError = "http_transport_error";
inline constexpr std::string_view kHttpBodyTooLarge = "http_body_too_large";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as given; kept so the transfer can be replayed
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final answer, names as received
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs one request. Any HTTP status is a response; only a failure to get one is an error.
  virtual Result<HttpResponse> Do(const HttpRequest& request, const Context& ctx) = 0;
  // Drops connections kept for reuse.
  virtual void CloseIdleConnections() = 0;
};

struct HttpClientOptions {
  // No overall limit when zero; otherwise each request ends after this long.
  Duration overall_timeout{0};
  Duration connect_timeout = std::chrono::seconds(10);
  std::chrono::seconds tcp_keepalive{30};
  // The largest answer body accepted.
  size_t max_body_bytes = 64u << 20;
  // A PEM file of CA certificates to trust instead of the system's (tests use a CA of their own).
  std::string ca_file;
};

class CurlHttpClient final : public HttpTransport {
 public:
  explicit CurlHttpClient(HttpClientOptions options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request, const Context& ctx) override;
  void CloseIdleConnections() override;
  void SetOverallTimeout(Duration d) { overall_timeout_ns_.store(d.count()); }
  Duration OverallTimeout() const { return Duration(overall_timeout_ns_.load()); }

 private:
  void ResetHandlesLocked();

  const HttpClientOptions options_;
  std::atomic<int64_t> overall_timeout_ns_;
  std::timed_mutex mu_;
  CURL* easy_ = nullptr;    // guarded by mu_
  CURLM* multi_ = nullptr;  // guarded by mu_; holds the connection cache
};

// The two clients of the cloud API over one set of transport rules. The API client
// (registration, heartbeat) has no overall timeout: its callers give deadlines through their
// Contexts. The poll client ends each request after PollClientTimeout.
struct SvApiClients {
  std::unique_ptr<CurlHttpClient> api;
  std::unique_ptr<CurlHttpClient> poll;
};
SvApiClients newSvApiTransport(int64_t command_poll_timeout_sec, const std::string& ca_file = "");

// The poll client's overall timeout: `command_poll_timeout_sec` (60 when below 1) plus 15 s.
Duration PollRequestTimeout(int64_t command_poll_timeout_sec);

// Whether libcurl's result code means a failure worth retrying soon (a refused or reset
// connection, a timeout, a cut transfer, a name that could not be resolved yet).
bool IsTransientCurlCode(CURLcode code);
// Whether an error from the transport is transient: its flag, a context end, or the text rules.
bool isTransientHttpError(const AgentError& error);

// True when no poll has succeeded yet, or the last success is more than twice the poll timeout
// (60 s when not above 0) ago.
bool shouldCloseIdlePollConnections(std::optional<WallTime> last_poll_success, WallTime now,
                                    int64_t command_poll_timeout_sec);
// Drops the poll client's idle connections when shouldCloseIdlePollConnections says so.
void closeIdlePollConnectionsIfNeeded(HttpTransport& poll_client,
                                      std::optional<WallTime> last_poll_success, WallTime now,
                                      int64_t command_poll_timeout_sec);

}  // namespace sv
