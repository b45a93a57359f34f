/*
 * Uploads an admitted file by an HTTP PUT of its gzip-compressed content, after checking the
 * uncompressed digest against the expected one. Transient failures are retried with doubling
 * backoff. Each attempt reads and compresses the file again, so a file changed between attempts
 * fails that attempt's digest check. doAwsHttp turns a transport error or a non-2xx status into
 * kUploadFailed with a transient flag, and for 429 or 503 it signals backpressure to
 * deps.throttle.
 */
#include "upload/http_upload.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "cloud/http_download.h"
#include "cloud/s3_client.h"

namespace sv::upload {
namespace {

bool SameHex(std::string_view a, std::string_view b) {
  // Case-insensitive comparison, so upper-case expected hex matches HexLower output. Different
  // lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Duration Backoff(int retry) {
  Duration d = kUploadBackoffMin;
  // Retry 0 waits the minimum and each retry doubles it, capped at the maximum. Retry 2 waits four
  // times the minimum if that is under the cap.
  for (int i = 0; i < retry && d < kUploadBackoffMax; ++i) d *= 2;
  return std::min(d, kUploadBackoffMax);
}

}  // namespace

Status doAwsHttp(const HttpUploadDeps& deps, const HttpRequest& request, const Context& ctx) {
  auto r = deps.http->Do(request, ctx);
  if (!r.ok()) {
    AgentError e = MakeAgentError(kUploadFailed,
                                  r.error().details.empty() ? r.error().code : r.error().details);
    e.transient = isTransientHttpError(r.error());
    return e;
  }
  const HttpResponse& resp = r.value();
  if (resp.status >= 200 && resp.status < 300) return Status::Ok();
  if (resp.status == 429 || resp.status == 503) {
    const std::string retry_after = resp.Header("Retry-After").value_or("");
    triggerScanBackpressure(deps.throttle, parseRetryAfter(retry_after, kDefaultRetryAfter));
  }
  AgentError e = MakeAgentError(kUploadFailed, "status " + std::to_string(resp.status));
  // Only 400, 404 and 409 are final. Every other non-2xx status, including other 4xx codes, is
  // retried.
  e.transient = resp.status != 400 && resp.status != 404 && resp.status != 409;
  return e;
}

Status UploadFileViaHttp(const Context& ctx, const HttpUploadDeps& deps, const AdmittedFile& file,
                         const std::string& expected_sha256, const std::string& url) {
  if (!IsHttpUrl(url)) {
    return MakeAgentError(kUploadFailed,
                          "upload_url is not an http or https URL: " + UrlForLog(url));
  }
  Status last;
  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    if (attempt > 0) {
      LogDebug("retrying upload", {{"url", UrlForLog(url)}, {"error", last.error().details}});
      // The first retry waits Backoff(0). If the sleep is cut short, the previous attempt's error
      // is returned.
      if (!ctx.Sleep(Backoff(attempt - 1))) return last;
    }
    HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.headers = {{"x-amz-acl", "private"},
                   {"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", "attachment"}};
    // gzipFile writes the compressed bytes straight into the request body.
    auto digest = gzipFile(file, req.body);
    // The file's own refusals (race, link, not regular, too large) keep their codes.
    if (!digest.ok()) return digest.error();
    if (!SameHex(digest.value().sha256, expected_sha256)) {
      return MakeAgentError("non_matching_sha256", "content is " + digest.value().sha256 +
                                                       ", expected " + expected_sha256);
    }
    // The missing client is checked only after the read, so file refusals and digest mismatches
    // are reported first.
    if (deps.http == nullptr) return MakeAgentError(kUploadFailed, "no HTTP client");
    last = doAwsHttp(deps, req, ctx);
    if (last.ok() || !last.error().transient) return last;
    // A finished context stops the loop before the next backoff sleep.
    if (ctx.Done()) return last;
  }
  return last;
}

}  // namespace sv::upload
