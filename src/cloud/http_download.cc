/*
 * Streams one HTTP GET through libcurl with a byte cap, cancellation and a scheme policy, and
 * builds two things on it: a downloader that writes the body to a file descriptor while hashing it
 * with SHA-256, and a loop that retries transient failures. HttpGetStream creates a fresh easy
 * handle for each call and hands a Stream on its stack to the TakeBody and Progress callbacks;
 * that Stream is the only state they share. CurlDownloader::Fetch supplies the sink and turns each
 * HttpGetEnd into an AgentError. DownloadFileWithRetries reopens and truncates the destination
 * before every Fetch, so each attempt starts on an empty file.
 */
#include "cloud/http_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/hex.h"
#include "base/log.h"

namespace sv {
namespace {

// Client-side cap on one transfer made by Fetch; HttpGetStream shortens it further to the
// context's deadline.
constexpr auto kClientTimeout = std::chrono::seconds(60);
// The back-off doubles from here on each retry and stops growing at kMaxBackoff: 100, 200, 400 ms
// and so on, so the eleventh wait is 102.4 s and the twelfth is clamped to 180 s.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(180);

// Per-call state shared by HttpGetStream and both callbacks; it must outlive curl_easy_perform.
// bytes counts every body byte received, whether handed over or dropped, and the two flags record
// why TakeBody returned 0, so the caller can tell the cap or a sink stop from a plain write error.
struct Stream {
  const std::function<bool(std::string_view)>* sink;
  const Context* ctx;
  CURL* curl;
  int64_t max_bytes;
  int64_t bytes = 0;
  bool too_large = false;
  bool sink_stopped = false;
};

// The cap is checked before adding, so a body of exactly max_bytes passes: with max_bytes 3,
// chunks of 2 and 1 give totals 2 and 3 and both are accepted, while one more byte would make 4
// and fail.
size_t TakeBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t n = size * nmemb;
  // Bodies that are dropped count too: an endless error page stops at the same size.
  if (s->bytes + static_cast<int64_t>(n) > s->max_bytes) {
    s->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  s->bytes += static_cast<int64_t>(n);
  // The status is read for each chunk, so the bodies of intermediate redirect answers and of error
  // pages, all outside 2xx, never reach the sink.
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;  // read and dropped
  // A sink refusal stops the transfer the same way the cap does; the flag lets HttpGetStream
  // report kSinkStopped rather than a transport failure.
  if (!(*s->sink)(std::string_view(data, n))) {
    s->sink_stopped = true;
    return 0;
  }
  return n;
}

// A non-zero return makes libcurl abort the transfer, so a cancelled or expired context ends it at
// the next progress call instead of at the timeout.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Stream*>(user)->ctx->Done() ? 1 : 0;
}

// Used for every failure except size and write errors; only transport failures set transient, and
// that flag is what DownloadFileWithRetries retries on.
AgentError DownloadError(std::string_view detail, bool transient) {
  AgentError e = NewAgentError("http_download_failed", detail);
  e.transient = transient;
  return e;
}

}  // namespace

bool IsHttpUrl(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

std::string UrlForLog(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t host_start = scheme + 3;
  const size_t path_start = std::min(url.find('/', host_start), url.size());
  const size_t at = url.substr(0, path_start).rfind('@');
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
}

HttpGetResult HttpGetStream(const Context& ctx, const std::string& url, Duration timeout,
                            int64_t max_bytes, const std::function<bool(std::string_view)>& sink,
                            const HttpGetPolicy& policy) {
  if (!IsHttpUrl(url)) return {HttpGetEnd::kRefusedScheme, 0, {}};
  // IsHttpUrl holds, so the fifth character tells "http:" from "https:".
  if (policy.https_only && url[4] == ':') return {HttpGetEnd::kRefusedScheme, 0, {}};
  // Each call gets a new easy handle, so no option or connection carries over between downloads;
  // the deleter frees it on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {HttpGetEnd::kSetupFailed, 0, {}};
  // The timeout is cut to the time left before the deadline but kept at 1 ms or more, because 0
  // for CURLOPT_TIMEOUT_MS means no timeout in libcurl. With 60 s and 250 ms left the limit is 250
  // ms; a deadline already passed gives 1 ms.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      ctx.clock().MonotonicNow());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  CURL* c = curl.get();
  Stream s{.sink = &sink, .ctx = &ctx, .curl = c, .max_bytes = max_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The same list bounds the first URL and every redirect target, so a redirect to file: (or to
  // http: when https_only is set) fails with CURLE_UNSUPPORTED_PROTOCOL.
  const char* protocols = policy.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, policy.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Stops libcurl from using signals for its timeouts, which is needed when several threads
  // download at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, TakeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  // Progress reporting is off by default in libcurl; without this line Progress is never called
  // and cancellation would wait for the timeout.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Servers announcing a larger body are refused before anything is handed over.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  const CURLcode rc = curl_easy_perform(c);
  HttpGetResult out;
  // The status is read even after a failure and holds the last answer's code or 0: a redirect to a
  // refused scheme reports 302.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // The order matters. A cap and a sink stop both surface as CURLE_WRITE_ERROR, so the flags are
  // checked before rc. The abort from Progress is checked before the generic branch so that it is
  // reported as kCancelled and not as kTransport.
  if (s.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    out.end = HttpGetEnd::kTooLarge;
  } else if (s.sink_stopped) {
    out.end = HttpGetEnd::kSinkStopped;
  } else if (rc != CURLE_OK && ctx.Done()) {
    out.end = HttpGetEnd::kCancelled;
  } else if (rc != CURLE_OK) {
    // curl's message may quote the URL: keep only the reason. A refused scheme (a redirect to
    // file:, say) or a redirect loop is a policy answer, not worth retrying.
    const bool policy = rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS;
    out.end = policy ? HttpGetEnd::kPolicy : HttpGetEnd::kTransport;
    out.reason = curl_easy_strerror(rc);
  }
  // When rc is CURLE_OK the default kComplete stays, whatever the status; judging the status is
  // left to the caller.
  return out;
}

// Only the bytes that reached the file are hashed, through the sink passed to HttpGetStream. The
// status is judged only after a complete transfer.
Result<DownloadOutcome> CurlDownloader::Fetch(const Context& ctx, const std::string& url, int fd,
                                              int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return DownloadError("cannot set up the transfer", false);
  }
  int write_errno = 0;
  int64_t bytes = 0;
  const HttpGetResult got = HttpGetStream(
      ctx, url, kClientTimeout, limit,
      [&](std::string_view chunk) {
        size_t done = 0;
        // Write may be partial, so the loop continues until the chunk is written; the first
        // failure keeps its errno for the file_write_error text.
        while (done < chunk.size()) {
          const SysResult<size_t> w = fs_.Write(fd, chunk.data() + done, chunk.size() - done);
          if (!w.ok()) {
            write_errno = w.error().err;
            return false;
          }
          done += w.value();
        }
        // The digest and the byte count are updated only after the whole chunk is written.
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        bytes += static_cast<int64_t>(chunk.size());
        return true;
      },
      policy_);
  switch (got.end) {
    case HttpGetEnd::kComplete:
      break;
    case HttpGetEnd::kRefusedScheme:
      return DownloadError("unsupported URL scheme: " + UrlForLog(url), false);
    case HttpGetEnd::kSetupFailed:
      return DownloadError("cannot set up the transfer", false);
    case HttpGetEnd::kTooLarge:
      return NewAgentError("file_too_large", "download exceeds " + std::to_string(limit) +
                                                 " bytes: " + UrlForLog(url));
    case HttpGetEnd::kSinkStopped:
      return NewAgentError("file_write_error", std::string("write: ") + std::strerror(write_errno));
    case HttpGetEnd::kCancelled:
      // The context's own error is returned, so callers see a cancellation or a deadline rather
      // than a download failure.
      return ctx.Err().error();
    case HttpGetEnd::kPolicy:
      return DownloadError(got.reason, false);
    case HttpGetEnd::kTransport:
      return DownloadError(got.reason, true);
  }
  // TakeBody dropped this body, so nothing was written. DownloadFileWithRetries matches this text
  // to choose its log field.
  if (got.status < 200 || got.status > 299) {
    return DownloadError("non 2xx status code: " + std::to_string(got.status), false);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  return DownloadOutcome{.bytes = bytes, .sha256_hex = HexLower(md, md_len)};
}

// Makes at most retries + 1 attempts: with retries 2, failures at attempts 0 and 1 are retried
// (remaining 2, then 1) and a failure at attempt 2 is returned.
Result<DownloadOutcome> DownloadFileWithRetries(const Context& ctx, FileSystem& fs,
                                                FileDownloader& downloader,
                                                const std::string& dest_path,
                                                const std::string& url, std::string_view task,
                                                int retries, int64_t limit) {
  const std::string log_url = UrlForLog(url);
  Duration backoff = kFirstBackoff;
  for (int attempt = 0;; ++attempt) {
    // O_TRUNC on every attempt throws away a partial body from the failed one, so Fetch always
    // gets an empty file.
    SysResult<UniqueFd> fd = fs.OpenAt(AT_FDCWD, dest_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd.ok()) return NewAgentError("file_write_error", fd.error().Message());
    Result<DownloadOutcome> got = downloader.Fetch(ctx, url, fd.value().get(), limit);
    // The descriptor is closed before the decision below, so it is not held open during the
    // back-off sleep.
    fd.value().reset();
    if (got.ok()) return got;
    const AgentError& err = got.error();
    const int remaining = retries - attempt;
    if (!err.transient || remaining <= 0 || ctx.Done()) {
      // Status failures are logged under "status" instead of "error", chosen by matching the text
      // Fetch puts in details.
      if (err.details.find("non 2xx status code") != std::string::npos) {
        LogWarning("file download failed",
                   {{"task", task}, {"url", log_url}, {"status", err.details}});
      } else {
        LogWarning("file download failed",
                   {{"task", task}, {"url", log_url}, {"error", err.details}});
      }
      return err;
    }
    LogInfo("problem with file download . . . retrying", {{"remainingAttempts", remaining},
                                                          {"task", task},
                                                          {"url", log_url},
                                                          {"error", err.details}});
    // Sleep returns false when the context ends during the wait; the context's error is returned
    // then instead of the last download error.
    if (!ctx.Sleep(backoff)) return ctx.Err().error();
    backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace sv
