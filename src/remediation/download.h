// The download helper of the remediation commands: fetches a URL into a new file created
// exclusively (mode 0600) in the agent's temporary directory, retrying transport failures with
// an exponential back-off (100 ms, factor 2, at most 180 s) through the context's clock.
//
// Only http and https are accepted (redirects too, enforced by the downloader); the body stops
// at the size limit plus one byte; its SHA-256 is computed while it streams; URLs are logged
// without userinfo, query or fragment. An answer outside 200-299 fails at once.
//
// Thread safety: stateless; the downloader must be shareable (CurlDownloader is).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/http_download.h"
#include "os/unique_fd.h"

namespace sv::remediation {

inline constexpr int kDownloadRetries = 10;

struct DownloadedFile {
  UniqueFd fd;       // open read-write on the downloaded file
  std::string path;  // removed by the owner when done
  std::string sha256_hex;
  int64_t size = 0;
};

// Every failure is "http_download_failed" with the reason; nothing is left on disk then.
Result<DownloadedFile> DownloadToTempFile(const Context& ctx, FileDownloader& downloader,
                                          const std::string& tmp_dir, const std::string& url,
                                          std::string_view task, int retries, int64_t limit);

}  // namespace sv::remediation
