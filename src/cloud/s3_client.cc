/*
 * Implements the storage client as signed HTTP requests: StartNewAWSClient validates the settings,
 * parses the endpoint and builds an AwsS3Client around an HTTP transport. PutObject runs attempts
 * through PutOnce, which signs one PUT and turns a failed answer into an AttemptError. The
 * classifier functions then decide whether to retry, what the retry costs in the optional token
 * bucket, and whether to report back-pressure through the hooks before sleeping for a jittered
 * exponential delay. Presigned PUT URLs are signed with the same target, credentials and scope, at
 * the clock's wall time.
 */
#include "cloud/s3_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "base/log.h"
#include "cloud/token_bucket.h"

namespace sv {
namespace {

// The parsed form of the endpoint URL; Target later combines it with the bucket and key.
struct Endpoint {
  std::string scheme;
  std::string authority;  // host[:port]
  std::string base_path;  // "" or "/prefix" without a trailing slash
};

std::optional<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint e;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  e.scheme = std::string(url.substr(0, sep));
  std::transform(e.scheme.begin(), e.scheme.end(), e.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (e.scheme != "http" && e.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  e.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) e.base_path = std::string(rest.substr(slash));
  while (!e.base_path.empty() && e.base_path.back() == '/') e.base_path.pop_back();
  if (e.authority.empty() || e.authority.find_first_of("@?# \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  return e;
}

// What one attempt ended with, as the retry rules need it.
struct AttemptError {
  AgentError error;
  long status = 0;  // 0: no answer
  std::string code;
  std::optional<std::string> retry_after;
};

// Exact, case-sensitive comparison against the store's throttling error codes.
bool IsThrottleCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"SlowDown",
                                                "Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottledException",
                                                "TooManyRequestsException",
                                                "ProvisionedThroughputExceededException",
                                                "TransactionInProgressException",
                                                "RequestLimitExceeded",
                                                "BandwidthLimitExceeded",
                                                "LimitExceededException",
                                                "RequestThrottled",
                                                "PriorRequestNotComplete",
                                                "EC2ThrottledException"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Only these answers trigger the back-pressure hook; 500, 502 and 504 are retried but do not slow
// the scanner.
bool IsRateLimit(const AttemptError& e) {
  return e.status == 429 || e.status == 503 || e.code == "SlowDown";
}

// Transport failures defer to isTransientHttpError; answers are retried on 429 and these 5xx
// statuses, or on a throttling, timeout or internal-error code, whatever their status.
bool IsRetryable(const AttemptError& e) {
  if (e.status == 0) return isTransientHttpError(e.error);
  if (e.status == 429 || e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504) {
    return true;
  }
  return IsThrottleCode(e.code) || e.code == "RequestTimeout" ||
         e.code == "RequestTimeoutException" || e.code == "InternalError";
}

// "imeout" matches both "Timeout" and "timeout"; only failures without an answer can count as
// timeouts.
bool IsTimeout(const AttemptError& e) {
  return e.status == 0 && (e.error.code == kContextDeadlineExceeded ||
                           e.error.details.find("imeout") != std::string::npos ||
                           e.error.details.find("imed out") != std::string::npos);
}

class AwsS3Client final : public S3Client {
 public:
  AwsS3Client(S3ClientOptions options, Endpoint endpoint, const Clock& clock, S3RetryHooks hooks,
              S3RetryOptions retry, std::shared_ptr<HttpTransport> transport)
      : options_(std::move(options)),
        endpoint_(std::move(endpoint)),
        clock_(clock),
        hooks_(std::move(hooks)),
        retry_(std::move(retry)),
        transport_(std::move(transport)) {
    // Without the rate_limiter option there is no bucket, and retries are bounded only by
    // max_attempts.
    if (options_.rate_limiter) bucket_ = std::make_unique<RetryTokenBucket>();
  }

  bool IsInitialized() const override { return true; }

  // Each failed attempt's error is either returned as is or followed by another attempt;
  // `retry_cost` remembers what the last retry took so that a success can give it back.
  Status PutObject(const PutObjectInput& input, const Context& ctx) override {
    int retry_cost = 0;
    for (int attempt = 1;; ++attempt) {
      std::optional<AttemptError> err = PutOnce(input, ctx);
      if (!err) {
        if (bucket_)
          bucket_->Release(retry_cost > 0 ? retry_cost : RetryTokenBucket::kNoRetryIncrement);
        return Status::Ok();
      }
      // Stops on the last allowed attempt, on a finished context, or on a non-retryable error, and
      // returns that attempt's error.
      if (attempt >= retry_.max_attempts || ctx.Done() || !IsRetryable(*err)) return err->error;
      retry_cost =
          IsTimeout(*err) ? RetryTokenBucket::kTimeoutRetryCost : RetryTokenBucket::kRetryCost;
      if (bucket_ && !bucket_->Acquire(retry_cost)) return err->error;
      const Duration delay = BackoffDelay(attempt);
      // A rate limit reports a back-pressure duration: the parsed Retry-After if present,
      // otherwise the backoff delay, or 5 s when that delay is zero.
      if (IsRateLimit(*err) && hooks_.backpressure) {
        const Duration fallback =
            delay > Duration::zero() ? delay : Duration(std::chrono::seconds(5));
        hooks_.backpressure(err->retry_after ? parseRetryAfter(*err->retry_after, fallback)
                                             : fallback);
      }
      PostCounter("aws_retry");
      if (hooks_.on_retry) hooks_.on_retry(err->error);
      // A zero delay skips sleeping; a sleep cut short by the context ends the loop with the last
      // error.
      if (delay > Duration::zero() && !ctx.Sleep(delay)) return err->error;
    }
  }

  Result<PresignedRequest> PresignPutObject(const std::string& key,
                                            std::chrono::seconds expires) override {
    // Signed at the clock's wall time, so the URL's validity window starts at that instant and not
    // when the upload happens.
    RequestToSign req = Target(key);
    req.method = "PUT";
    req.headers = {{"x-amz-acl", "private"}};
    return PresignRequest(req, Credentials(), Scope(), clock_.WallNow(), expires);
  }

 private:
  SigV4Credentials Credentials() const { return {options_.access_key, options_.secret_key, ""}; }
  SigV4Scope Scope() const { return {options_.region, "s3"}; }

  // Example with bucket "b", authority "h:9000" and key "k/x": path style gives host "h:9000" and
  // path "/b/k/x", otherwise host "b.h:9000" and path "/k/x", each with the base path in front.
  RequestToSign Target(const std::string& key) const {
    RequestToSign req;
    req.scheme = endpoint_.scheme;
    if (options_.use_path_style) {
      req.host = endpoint_.authority;
      req.path = endpoint_.base_path + "/" + options_.bucket + "/" + key;
    } else {
      req.host = options_.bucket + "." + endpoint_.authority;
      req.path = endpoint_.base_path + "/" + key;
    }
    return req;
  }

  // The delay is jitter x min(max_backoff, 2^attempt) seconds; for example, attempt 3 with a 20 s
  // max and a jitter of 0.5 gives 4 s. The exponent is capped at 30 to keep the power bounded.
  Duration BackoffDelay(int attempt) const {
    const double fraction = retry_.jitter ? retry_.jitter() : RandomFraction();
    const double max_s = std::chrono::duration<double>(retry_.max_backoff).count();
    const double ceiling = std::min(max_s, std::ldexp(1.0, std::min(attempt, 30)));
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(fraction * ceiling));
  }

  static double RandomFraction() {
    // One generator per thread, so concurrent uploads need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }

  std::optional<AttemptError> PutOnce(const PutObjectInput& input, const Context& ctx) {
    RequestToSign req = Target(input.key);
    req.method = "PUT";
    // Content-Length is part of the headers that get signed, even though it is dropped from the
    // request sent afterwards.
    req.headers = {{"x-amz-acl", "private"},
                   {"content-type", "application/octet-stream"},
                   {"content-disposition", "attachment"},
                   {"content-length", std::to_string(input.body.size())}};
    if (!input.content_encoding.empty())
      req.headers.emplace_back("content-encoding", input.content_encoding);
    // Each metadata pair becomes an "x-amz-meta-" header, so the store returns it as object
    // metadata.
    for (const auto& [k, v] : input.metadata) req.headers.emplace_back("x-amz-meta-" + k, v);
    // The signature covers the payload hash, so the body sent must be exactly `input.body`.
    req.payload_sha256_hex = Sha256Hex(input.body);
    SignedRequest signed_req = SignRequest(req, Credentials(), Scope(), clock_.WallNow());

    HttpRequest http;
    http.method = "PUT";
    http.url = std::move(signed_req.url);
    // libcurl sets Content-Length itself from the body; a second one would be rejected.
    for (auto& h : signed_req.headers)
      if (h.first != "content-length") http.headers.push_back(std::move(h));
    http.body = input.body;

    // A transport failure becomes an AttemptError with status 0, so the timeout and transient
    // checks apply to it.
    Result<HttpResponse> res = transport_->Do(http, ctx);
    if (!res.ok()) {
      AttemptError e{res.error(), 0, "", std::nullopt};
      return e;
    }
    const HttpResponse& r = res.value();
    if (r.status >= 200 && r.status < 300) return std::nullopt;
    AttemptError e;
    e.status = r.status;
    // The error text is built as "status N" plus ", code C" when the body names a code, as in
    // "status 503, code SlowDown".
    e.code = S3ErrorCodeFromBody(r.body);
    e.retry_after = r.Header("Retry-After");
    e.error = MakeAgentError(kS3RequestError, "status " + std::to_string(r.status) +
                                                  (e.code.empty() ? "" : ", code " + e.code));
    return e;
  }

  const S3ClientOptions options_;
  const Endpoint endpoint_;
  const Clock& clock_;
  const S3RetryHooks hooks_;
  const S3RetryOptions retry_;
  const std::shared_ptr<HttpTransport> transport_;
  std::unique_ptr<RetryTokenBucket> bucket_;
};

}  // namespace

// Accepts only a positive decimal number of seconds, with spaces and tabs trimmed; an empty value,
// an HTTP-date, trailing text, zero, a negative or a non-finite value gives `fallback`. Example: "
// 2.5 " gives 2.5 s.
Duration parseRetryAfter(std::string_view value, Duration fallback) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return fallback;
  double secs = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || ptr != value.data() + value.size() || !std::isfinite(secs) ||
      secs <= 0) {
    return fallback;
  }
  // Far beyond any sensible wait; also keeps the conversion below in range.
  secs = std::min(secs, 86400.0 * 365);
  // The value was capped at one year just above, so the conversion to Duration stays in range.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

// Takes the text between the first "<Code>" (six characters long) and the next "</Code>";
// "<Error><Code>SlowDown</Code>" gives "SlowDown", and a body without both tags gives "".
std::string S3ErrorCodeFromBody(std::string_view body) {
  const size_t start = body.find("<Code>");
  if (start == std::string_view::npos) return "";
  const size_t end = body.find("</Code>", start);
  if (end == std::string_view::npos) return "";
  return std::string(body.substr(start + 6, end - start - 6));
}

// Fails with data_client_unavailable on a missing required setting or an unparsable endpoint;
// otherwise returns a client that has not yet sent any request.
Result<std::shared_ptr<S3Client>> StartNewAWSClient(const S3ClientOptions& options,
                                                    const Clock& clock, S3RetryHooks hooks,
                                                    S3RetryOptions retry,
                                                    std::shared_ptr<HttpTransport> transport) {
  if (options.bucket.empty() || options.region.empty() || options.access_key.empty() ||
      options.secret_key.empty()) {
    return NewAgentError(kDataClientUnavailable,
                         "s3 settings need bucket, region, access_key and secret_key");
  }
  const std::string url = options.endpoint_override.empty()
                              ? "https://s3." + options.region + ".amazonaws.com"
                              : options.endpoint_override;
  std::optional<Endpoint> endpoint = ParseEndpoint(url);
  if (!endpoint) return NewAgentError(kDataClientUnavailable, "bad s3 endpoint: " + url);
  // The default transport's overall timeout is the per-attempt timeout, so each attempt is bounded
  // separately and the whole retry loop is not.
  if (!transport) {
    HttpClientOptions http;
    http.overall_timeout = retry.attempt_timeout;
    http.ca_file = options.ca_file;
    transport = std::make_shared<CurlHttpClient>(http);
  }
  // At least one attempt is made even when the retry options ask for none.
  if (retry.max_attempts < 1) retry.max_attempts = 1;
  return std::shared_ptr<S3Client>(
      std::make_shared<AwsS3Client>(options, std::move(*endpoint), clock, std::move(hooks),
                                    std::move(retry), std::move(transport)));
}

}  // namespace sv
