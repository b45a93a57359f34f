/*
 * Downloads an HTTP or HTTPS URL into an open file descriptor with libcurl, hashing the body with
 * SHA-256 as it is written and stopping at a byte limit, and retries transient failures with
 * doubling backoff. CurlDownloader::Fetch wires a stack Transfer into curl's write and progress
 * callbacks: WriteBody appends to the descriptor, feeds the digest and counts bytes, while
 * Progress aborts once the Context is done. After curl returns, Fetch maps the recorded flags,
 * curl's code and the HTTP status to AgentErrors, size and write failures first.
 * DownloadFileWithRetries truncates the destination before each attempt and retries only errors
 * marked transient.
 */
#include "scan/filter_download.h"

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

#include "base/log.h"

namespace sv {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
// Backoff doubles from kFirstBackoff (100, 200, 400 ms and so on) and stays at this cap once it
// reaches it.
constexpr auto kMaxBackoff = std::chrono::seconds(180);

// Two lowercase hex digits per byte, high nibble first, so the output is always 2n characters.
std::string HexLower(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// State for one Fetch, reached by curl's callbacks through the WRITEDATA and XFERINFODATA
// pointers; too_large and write_errno record why WriteBody refused a chunk, since curl reports
// both only as a write error.
struct Transfer {
  int fd;
  int64_t limit;
  int64_t bytes = 0;
  bool too_large = false;
  int write_errno = 0;
  EVP_MD_CTX* sha = nullptr;
  const Context* ctx;
};

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  // The limit is checked before any byte of the chunk is written: with limit 100 and 90 bytes
  // written, a 20-byte chunk is refused whole.
  if (t->bytes + static_cast<int64_t>(n) > t->limit) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop runs until the whole chunk is on disk,
  // retrying after signal interruptions.
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  // The digest is updated only after the chunk is fully written, so it covers exactly the bytes in
  // the file.
  EVP_DigestUpdate(t->sha, data, n);
  t->bytes += static_cast<int64_t>(n);
  return n;
}

// Returning nonzero makes curl abort; Fetch then sees ctx.Done() and returns the context's error
// instead of curl's.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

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

Result<DownloadOutcome> CurlDownloader::Fetch(const Context& ctx, const std::string& url, int fd,
                                              int64_t limit) {
  // Marked not transient, so DownloadFileWithRetries gives up at once.
  if (!IsHttpUrl(url)) return DownloadError("unsupported URL scheme: " + UrlForLog(url), false);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return DownloadError("cannot set up the transfer", false);
  }
  Transfer t{.fd = fd, .limit = limit, .sha = sha.get(), .ctx = &ctx};
  // The smaller of the client timeout and the time left to the deadline, but at least 1 ms,
  // because curl reads a timeout of 0 as no timeout.
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - ctx.clock().MonotonicNow());
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The first request and every redirect are both limited to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; enabling them lets Progress poll the context for
  // cancellation.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Servers announcing a larger body are refused before anything is written.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  const CURLcode rc = curl_easy_perform(c);
  // Size and write checks come before rc, because a refused chunk also makes curl return a write
  // error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return NewAgentError("file_too_large",
                         "download exceeds " + std::to_string(limit) + " bytes: " + UrlForLog(url));
  }
  if (t.write_errno != 0) {
    return NewAgentError("file_write_error", std::string("write: ") + std::strerror(t.write_errno));
  }
  if (rc != CURLE_OK) {
    if (ctx.Done()) return ctx.Err().error();
    // curl's message may quote the URL: keep only the reason. A refused scheme (a redirect to
    // file:, say) or a redirect loop is a policy answer, not worth retrying.
    const bool transient = rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_TOO_MANY_REDIRECTS;
    return DownloadError(curl_easy_strerror(rc), transient);
  }
  // Reached only after a completed transfer; a non-2xx status is final, and the body curl received
  // for it is already in fd.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    AgentError e = DownloadError("non 2xx status code: " + std::to_string(status), false);
    return e;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  return DownloadOutcome{.bytes = t.bytes, .sha256_hex = HexLower(md, md_len)};
}

Result<DownloadOutcome> DownloadFileWithRetries(const Context& ctx, FileDownloader& downloader,
                                                const std::string& dest_path,
                                                const std::string& url, std::string_view task,
                                                int retries, int64_t limit) {
  const std::string log_url = UrlForLog(url);
  Duration backoff = kFirstBackoff;
  for (int attempt = 0;; ++attempt) {
    // O_TRUNC on every attempt discards any partial body left by a failed one.
    const int fd = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return NewAgentError("file_write_error",
                           "open " + dest_path + ": " + std::strerror(errno));
    }
    Result<DownloadOutcome> got = downloader.Fetch(ctx, url, fd, limit);
    ::close(fd);
    if (got.ok()) return got;
    const AgentError& err = got.error();
    // With retries 2, remaining is 2, 1 and then 0, so at most three fetches run.
    const int remaining = retries - attempt;
    if (!err.transient || remaining <= 0 || ctx.Done()) {
      // A status failure is logged under "status" rather than "error", recognised by the text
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
    LogInfo("problem with file download . . . retrying",
            {{"remainingAttempts", remaining}, {"task", task}, {"url", log_url},
             {"error", err.details}});
    // Sleep returns false when the context ends during the wait; the context's error then replaces
    // the download's.
    if (!ctx.Sleep(backoff)) return ctx.Err().error();
    backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace sv
