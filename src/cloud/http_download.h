// HTTP downloads: one streamed GET (HttpGetStream) that every download of the agent goes
// through (filter files, files that replace cleaned ones, firewall address lists), an injectable
// downloader into a file with its digest, and the retrying loop.
//
// Rules every download follows: only http and https URLs, redirects only to http or https;
// the body is cut off as soon as it exceeds the size limit (at most limit + 1 bytes are read);
// its SHA-256 is computed while it streams; URLs are logged without userinfo, query string or
// fragment, since those may carry signed credentials.
//
// DownloadFileWithRetries retries transport failures (up to `retries` more attempts, waiting
// an exponential back-off from 100 ms, factor 2, up to 180 s, through the context's clock);
// an answer outside 200-299 or a body over the limit fails at once.
//
// Thread safety: CurlDownloader keeps no state between calls and may be shared by threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "os/file_system.h"

namespace sv {

// How a streamed GET ended.
enum class HttpGetEnd {
  kComplete,       // the whole body was handed over (whatever the status)
  kRefusedScheme,  // the URL is not http or https
  kSetupFailed,    // the transfer could not be set up
  kTooLarge,       // the body (announced or received) passed `max_bytes`
  kSinkStopped,    // the sink refused a chunk
  kCancelled,      // the context ended
  kPolicy,         // a redirect to another scheme, or too many redirects
  kTransport,      // no complete answer (connection, time-out, ...)
};

struct HttpGetResult {
  HttpGetEnd end = HttpGetEnd::kComplete;
  long status = 0;     // the last answer's HTTP status, 0 without one
  std::string reason;  // for kPolicy and kTransport: libcurl's reason, never the URL
};

// Which URLs and answers a GET accepts beyond the rules above.
struct HttpGetPolicy {
  // False: a redirect answer is returned as it is (its status, its body dropped).
  bool follow_redirects = true;
  // True: only https, for the URL and for any redirect.
  bool https_only = false;
};

// GETs `url`, following up to 10 redirects (to http and https only) unless `policy` says not
// to, for at most `timeout` (shortened to the context's deadline). The body of an answer with a
// 2xx status is handed to `sink` chunk by chunk, never more than `max_bytes` in all; other
// answers' bodies are read and dropped. A sink returning false stops the transfer. Blocks the
// calling thread.
HttpGetResult HttpGetStream(const Context& ctx, const std::string& url, Duration timeout,
                            int64_t max_bytes, const std::function<bool(std::string_view)>& sink,
                            const HttpGetPolicy& policy = {});

struct DownloadOutcome {
  int64_t bytes = 0;
  std::string sha256_hex;  // lower-case
};

class FileDownloader {
 public:
  virtual ~FileDownloader() = default;
  // Writes the body of `url` to `fd` (an empty file open for writing). Errors carry the code
  // "http_download_failed"; transport failures are marked transient. A body over `limit` bytes
  // gives "file_too_large".
  virtual Result<DownloadOutcome> Fetch(const Context& ctx, const std::string& url, int fd,
                                        int64_t limit) = 0;
};

// libcurl, 60-second client timeout (shortened to the context's deadline); the body is written
// through `fs`, which must outlive the downloader. `policy` applies to every transfer.
class CurlDownloader final : public FileDownloader {
 public:
  explicit CurlDownloader(FileSystem& fs, HttpGetPolicy policy = {}) : fs_(fs), policy_(policy) {}
  Result<DownloadOutcome> Fetch(const Context& ctx, const std::string& url, int fd,
                                int64_t limit) override;

 private:
  FileSystem& fs_;
  HttpGetPolicy policy_;
};

// `url` without userinfo, query string and fragment, for logs and error texts.
std::string UrlForLog(std::string_view url);

// Whether `url` is an http or https URL (scheme compared without case).
bool IsHttpUrl(std::string_view url);

// Downloads `url` into `dest_path` (created or truncated, mode 0666 before the umask). Checking
// the content (its digest) is the caller's: a complete transfer is never fetched again.
Result<DownloadOutcome> DownloadFileWithRetries(const Context& ctx, FileSystem& fs,
                                                FileDownloader& downloader,
                                                const std::string& dest_path,
                                                const std::string& url, std::string_view task,
                                                int retries, int64_t limit);

}  // namespace sv
