// Sending a file to a pre-signed URL: the file (re-read as AdmittedFile describes) is
// gzip-compressed into memory and PUT with "x-amz-acl: private", "Content-Type:
// application/octet-stream" and "Content-Disposition: attachment". A digest other than the
// expected SHA-256 sends nothing ("non_matching_sha256"). Up to 5 attempts: transport errors the
// transport calls transient and statuses other than 400, 404 and 409 are retried after an
// exponential back-off (100 ms doubling, at most 120 s) on the context's clock; a 429 or 503 also
// slows the running scans for the Retry-After duration (5 s when absent or unreadable).
//
// Only http and https URLs are accepted, no redirect is followed (the transport's rule), and the
// URL's query string (the signature) never appears in a log line or an error.
//
// Blocking: reads the file and waits on the network and the back-off; ends early with the
// context. Thread safety: stateless; the transport serialises its own requests.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/http_transport.h"
#include "cloud/publisher.h"
#include "upload/admitted_read.h"

namespace sv::upload {

inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr int kUploadAttempts = 5;
inline constexpr Duration kUploadBackoffMin = std::chrono::milliseconds(100);
inline constexpr Duration kUploadBackoffMax = std::chrono::seconds(120);
inline constexpr Duration kDefaultRetryAfter = std::chrono::seconds(5);

struct HttpUploadDeps {
  HttpTransport* http = nullptr;
  ScanThrottleControl* throttle = nullptr;  // may be null: no back-pressure
};

// One PUT: a 2xx status is success; errors are "upload_failed", transient as described above.
Status doAwsHttp(const HttpUploadDeps& deps, const HttpRequest& request, const Context& ctx);

Status UploadFileViaHttp(const Context& ctx, const HttpUploadDeps& deps, const AdmittedFile& file,
                         const std::string& expected_sha256, const std::string& url);

}  // namespace sv::upload
