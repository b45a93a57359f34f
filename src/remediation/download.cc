/*
 * Fetches a URL into a new private temporary file and returns its descriptor, path, hash and size.
 * DownloadToTempFile refuses URLs that are not HTTP(S) and creates the file exclusively. It then
 * loops over fetch attempts, emptying the file before each one and sleeping with a doubling delay
 * after each transient failure.
 */
#include "remediation/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/trace_id.h"
#include "os/fs.h"

namespace sv::remediation {

Result<DownloadedFile> DownloadToTempFile(const Context& ctx, FileDownloader& downloader,
                                          const std::string& tmp_dir, const std::string& url,
                                          std::string_view task, int retries, int64_t limit) {
  const std::string log_url = UrlForLog(url);
  if (!IsHttpUrl(url)) {
    LogWarning("file download failed",
               {{"task", task}, {"url", log_url}, {"error", "unsupported URL scheme"}});
    return NewAgentError("http_download_failed", "unsupported URL scheme: " + log_url);
  }
  DownloadedFile out;
  out.path = tmp_dir + (tmp_dir.ends_with('/') ? "" : "/") + "tmp_file_" + GetNewTraceID();
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse any existing entry or link at that
  // name.
  auto fd = OpenAt(AT_FDCWD, out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.ok()) {
    return NewAgentError("http_download_failed", fd.error().Message());
  }
  out.fd = std::move(fd.value());
  // Every failure after the file exists goes through here, so the file is unlinked before the
  // error is returned.
  auto fail = [&](const std::string& why) {
    ::unlink(out.path.c_str());
    return NewAgentError("http_download_failed", why);
  };
  Duration delay = std::chrono::milliseconds(100);
  const Duration max_delay = std::chrono::seconds(180);
  for (int attempt = 0;; ++attempt) {
    // Discards any bytes a failed earlier attempt left in the file.
    if (::ftruncate(out.fd.get(), 0) != 0 || ::lseek(out.fd.get(), 0, SEEK_SET) != 0) {
      return fail(ErrnoText(errno));
    }
    auto r = downloader.Fetch(ctx, url, out.fd.get(), limit);
    if (r.ok()) {
      out.sha256_hex = r.value().sha256_hex;
      out.size = r.value().bytes;
      ::lseek(out.fd.get(), 0, SEEK_SET);
      return out;
    }
    // Allows retries+1 fetches: with retries 10, attempt 10 gives remaining 0 and stops.
    const int remaining = retries - attempt;
    if (!r.error().transient || remaining <= 0 || ctx.Done()) {
      LogWarning("file download failed",
                 {{"task", task}, {"url", log_url}, {"error", r.error().details}});
      return fail(r.error().details);
    }
    LogInfo("problem with file download . . . retrying", {{"remainingAttempts", remaining},
                                                          {"task", task},
                                                          {"url", log_url},
                                                          {"error", r.error().details}});
    if (!ctx.Sleep(delay)) return fail("download cancelled: " + r.error().details);
    // The sleeps run 100, 200, 400 ms and so on; the 180 s cap is first reached after eleven
    // doublings (204.8 s).
    delay = std::min<Duration>(delay * 2, max_delay);
  }
}

}  // namespace sv::remediation
