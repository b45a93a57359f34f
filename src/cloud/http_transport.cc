#include "cloud/http_transport.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "core/settings.h"

namespace sv {
namespace {

// Longest single wait for a transfer. Cancellation, libcurl's timers and a hand-moved clock all
// end it earlier; the bound only keeps a lost wake-up from stalling a transfer for good.
constexpr int64_t kMaxPollMs = 60'000;

// Milliseconds until the context's deadline, at most kMaxPollMs.
int PollTimeoutMs(const Context& ctx) {
  int64_t ms = kMaxPollMs;
  if (auto deadline = ctx.Deadline()) {
    ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.clock().MonotonicNow())
             .count();
  }
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxPollMs));
}

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsIgnoreCase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         }) != hay.end();
}

// Texts that mark a failure as passing: the peer went away or was not there yet.
constexpr std::array<std::string_view, 9> kTransientTexts = {
    "connection reset by peer",
    "EOF",
    "broken pipe",
    "connection refused",
    "connection aborted",
    "connection reset",
    "closed network connection",
    "transport connection broken",
    "temporary failure in name resolution",
};

bool HasTransientText(std::string_view text) {
  for (auto t : kTransientTexts) {
    // "EOF" is matched as written; the other texts appear in varying case in libcurl's messages.
    if (t == "EOF" ? text.find(t) != std::string_view::npos : ContainsIgnoreCase(text, t)) {
      return true;
    }
  }
  return false;
}

struct Transfer {
  HttpResponse response;
  size_t cap = 0;
  bool too_large = false;
  const Context* ctx = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response.body.size() + len > t->cap) {
    t->too_large = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after an interim 1xx) starts here
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

AgentError ContextError(const Context& ctx) {
  Status s = ctx.Err();
  AgentError e = s.ok() ? MakeAgentError(kContextCanceled, "request ended") : s.error();
  e.transient = true;
  return e;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

CurlHttpClient::CurlHttpClient(HttpClientOptions options)
    : options_(std::move(options)), overall_timeout_ns_(options_.overall_timeout.count()) {
  GlobalInitOnce();
}

CurlHttpClient::~CurlHttpClient() {
  std::lock_guard lock(mu_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

void CurlHttpClient::ResetHandlesLocked() {
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

void CurlHttpClient::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  // The connection cache lives in the handles; new handles start with none.
  if (easy_ || multi_) ResetHandlesLocked();
}

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request, const Context& ctx) {
  if (ctx.Done()) return ContextError(ctx);
  // Wait for the client without outliving the caller's context.
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return ContextError(ctx);
  }
  if (!easy_ || !multi_) ResetHandlesLocked();
  if (!easy_ || !multi_) return NewAgentError(kHttpTransportError, "curl handles unavailable");
  curl_easy_reset(easy_);

  Transfer t;
  t.cap = options_.max_body_bytes;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    // curl drops "Name:" with no value; "Name;" is how it sends a header that is empty (and
    // such headers may be signed, so they must go out).
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  CURL* h = easy_;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Never a proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenCloexecSocket);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the whole body, so it can send it again on a retried connection.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  // The earlier of the client's overall timeout and the context's deadline bounds the transfer.
  std::optional<Duration> limit;
  bool limited_by_context = false;
  if (const Duration overall = OverallTimeout(); overall > Duration::zero()) limit = overall;
  if (auto deadline = ctx.Deadline()) {
    const Duration left = *deadline - ctx.clock().MonotonicNow();
    if (!limit || left < *limit) {
      limit = left;
      limited_by_context = true;
    }
  }
  if (limit) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  CURLcode rc = CURLE_OK;
  bool ended_by_context = false;
  if (CURLMcode mc = curl_multi_add_handle(multi_, h); mc != CURLM_OK) {
    curl_slist_free_all(headers);
    return NewAgentError(kHttpTransportError, curl_multi_strerror(mc));
  }
  {
    CURLM* multi = multi_;
    // Cancellation and a hand-moved clock both end the wait below at once.
    std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
    AdvanceWatch clock_moved = ctx.clock().WatchAdvance([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        ended_by_context = true;
        break;
      }
      // libcurl shortens the wait to its own timers; the context's deadline bounds it too.
      curl_multi_poll(multi, nullptr, 0, PollTimeoutMs(ctx), nullptr);
    }
  }
  curl_multi_remove_handle(multi_, h);
  curl_slist_free_all(headers);

  if (ended_by_context || (rc != CURLE_OK && ctx.Done())) return ContextError(ctx);
  if (rc == CURLE_OPERATION_TIMEDOUT && limited_by_context) {
    // libcurl's timer may fire a moment before the context's clock says so.
    AgentError e = MakeAgentError(kContextDeadlineExceeded, "context deadline exceeded");
    e.transient = true;
    return e;
  }
  if (t.too_large) {
    return NewAgentError(kHttpBodyTooLarge,
                         "answer body above " + std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    text = std::string(curl_easy_strerror(rc)) + ": " + text;
    AgentError e = NewAgentError(kHttpTransportError, text);
    e.transient = IsTransientCurlCode(rc) || HasTransientText(text);
    return e;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

SvApiClients newSvApiTransport(int64_t command_poll_timeout_sec, const std::string& ca_file) {
  HttpClientOptions api;
  api.ca_file = ca_file;
  HttpClientOptions poll = api;
  poll.overall_timeout = PollRequestTimeout(command_poll_timeout_sec);
  return SvApiClients{std::make_unique<CurlHttpClient>(api),
                      std::make_unique<CurlHttpClient>(poll)};
}

Duration PollRequestTimeout(int64_t command_poll_timeout_sec) {
  return PollClientTimeout(command_poll_timeout_sec);
}

bool IsTransientCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:    // a timeout
    case CURLE_COULDNT_CONNECT:       // the dial failed (refused, unreachable)
    case CURLE_COULDNT_RESOLVE_HOST:  // the dial failed at name resolution
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:    // broken pipe, reset
    case CURLE_RECV_ERROR:    // reset, closed connection
    case CURLE_GOT_NOTHING:   // end of file before any answer
    case CURLE_PARTIAL_FILE:  // end of file inside the answer
    case CURLE_HTTP2:         // HTTP/2 connection-level error
    case CURLE_HTTP2_STREAM:
    case CURLE_ABORTED_BY_CALLBACK:  // the caller's context ended
      return true;
    default:
      return false;
  }
}

bool isTransientHttpError(const AgentError& error) {
  if (error.transient) return true;
  if (error.code == kContextCanceled || error.code == kContextDeadlineExceeded) return true;
  return HasTransientText(error.code) || HasTransientText(error.details);
}

bool shouldCloseIdlePollConnections(std::optional<WallTime> last_poll_success, WallTime now,
                                    int64_t command_poll_timeout_sec) {
  if (!last_poll_success) return true;
  const int64_t timeout = command_poll_timeout_sec > 0 ? command_poll_timeout_sec : 60;
  return now - *last_poll_success > std::chrono::seconds(2 * timeout);
}

void closeIdlePollConnectionsIfNeeded(HttpTransport& poll_client,
                                      std::optional<WallTime> last_poll_success, WallTime now,
                                      int64_t command_poll_timeout_sec) {
  if (shouldCloseIdlePollConnections(last_poll_success, now, command_poll_timeout_sec)) {
    poll_client.CloseIdleConnections();
  }
}

}  // namespace sv
