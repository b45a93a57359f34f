// The object-storage client: PutObject and presigned PUT URLs against an S3-compatible store,
// signed with SigV4 (sigv4.h) and sent over the cloud HTTP transport (http_transport.h).
//
// S3Client is the interface the publisher and other callers use (tests inject fakes). The real
// client, made by StartNewAWSClient from the `s3` settings, retries each request under the
// storage retry policy: at most 10 attempts; an error is retried when isTransientHttpError says
// so or when the standard rules do (HTTP 429/500/502/503/504, throttling and timeout codes);
// exponential back-off with full jitter (up to 2^attempt seconds, at most 20 s); an optional
// retry token bucket (`rate_limiter`). A rate-limit answer (429, 503 or "SlowDown") calls the
// back-pressure hook with the retry delay (5 s when 0), or the answer's "Retry-After" seconds.
//
// Every upload carries ACL "private", content type "application/octet-stream", content
// disposition "attachment", the optional content encoding, the user metadata given, and an
// x-amz-content-sha256 of the body. The secret key is held in memory only and never logged.
//
// Thread safety: an S3Client may be used from any thread. The real client keeps one transport;
// uploads from several threads queue on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/http_transport.h"
#include "cloud/sigv4.h"

namespace sv {

inline constexpr std::string_view kDataClientUnavailable = "data_client_unavailable";
inline constexpr std::string_view kS3RequestError = "s3_request_error";

// What StartNewAWSClient takes from the `s3` settings group.
struct S3ClientOptions {
  std::string bucket;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string endpoint_override;  // "http(s)://host[:port]"; empty means AWS's regional endpoint
  bool use_path_style = false;
  bool rate_limiter = false;
  // A PEM file of CA certificates to trust instead of the system's (tests only).
  std::string ca_file;
};

struct PutObjectInput {
  std::string key;
  std::string body;
  std::string content_encoding;  // empty: none
  HeaderList metadata;           // user metadata names without "x-amz-meta-"
};

// The presigned PUT's lifetime when the caller does not choose one.
inline constexpr std::chrono::seconds kDefaultPresignExpiry{900};

class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual bool IsInitialized() const = 0;
  // Uploads one object with the retry policy. Failures are AgentErrors with code
  // "s3_request_error" (details: the status and the store's error code, or the transport error).
  virtual Status PutObject(const PutObjectInput& input, const Context& ctx) = 0;
  virtual Result<PresignedRequest> PresignPutObject(
      const std::string& key, std::chrono::seconds expires = kDefaultPresignExpiry) = 0;
};

// Hooks of the retry policy. Both optional; both must not block for long.
struct S3RetryHooks {
  // A rate-limit answer was met before a retry: slow the scanner down for `duration`.
  std::function<void(Duration duration)> backpressure;
  // Called once per retry with the error that caused it.
  std::function<void(const AgentError& error)> on_retry;
};

struct S3RetryOptions {
  int max_attempts = 10;
  Duration max_backoff = std::chrono::seconds(20);
  // A random fraction in [0, 1) for the jitter; tests make delays deterministic with it.
  std::function<double()> jitter;
  // Per-attempt overall HTTP timeout of the real transport.
  Duration attempt_timeout = std::chrono::seconds(30);
};

// `Retry-After` seconds (fractions kept) when the value parses as a number above 0, else
// `fallback`.
Duration parseRetryAfter(std::string_view value, Duration fallback);

// The store's error code from an S3 XML error body (<Code>...</Code>), or "".
std::string S3ErrorCodeFromBody(std::string_view body);

// Builds the real client. Fails with "data_client_unavailable" when bucket, region, access key
// or secret key is missing or the endpoint is not an http(s) URL. `transport` is for tests; by
// default a CurlHttpClient with the attempt timeout is made.
Result<std::shared_ptr<S3Client>> StartNewAWSClient(const S3ClientOptions& options,
                                                    const Clock& clock, S3RetryHooks hooks = {},
                                                    S3RetryOptions retry = {},
                                                    std::shared_ptr<HttpTransport> transport = {});

}  // namespace sv
