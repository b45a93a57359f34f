/*
 * Downloads the RInitEval RASP code into a temporary file under base_directory/tmp and checks its
 * SHA-256 hex against the expected value. It then reads the file back, trims it, and
 * base64-decodes it to check that the code opens with "<?php" and closes with "?>". It returns the
 * trimmed base64 text, not the decoded PHP. Cleanup removes the temporary file on every return.
 * Download errors are passed on unchanged, and every other failure uses rasp_code_invalid.
 * LoadRInitEvalFrom only pulls url, sha256 and max_size out of JSON.
 */
#include "protect/rasp_code.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/cleanup.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "os/file_util.h"

namespace sv::protect {
namespace {

constexpr char kRaspCodeInvalid[] = "rasp_code_invalid";

// Text that is all whitespace gives an empty view; "  ab\n" gives "ab".
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string StringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = FindMember(obj, key);
  // A missing or non-string member becomes an empty string, which is passed on as the url or
  // expected hash.
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> LoadRInitEval(const Context& ctx, FileSystem& fs, FileDownloader& downloader,
                                  const std::string& base_directory, const std::string& url,
                                  const std::string& sha256, int64_t max_size) {
  // A max_size of zero or less selects kDefaultRaspCodeMaxBytes.
  const int64_t limit = max_size > 0 ? max_size : kDefaultRaspCodeMaxBytes;
  std::string tmp_dir = base_directory;
  if (tmp_dir.empty() || tmp_dir.back() != '/') tmp_dir += '/';
  tmp_dir += "tmp";
  if (auto made = MakeDirectoryPath(fs, tmp_dir, 0755); !made.ok()) {
    return MakeAgentError(kRaspCodeInvalid, made.error().Message());
  }
  const std::string tmp_file = tmp_dir + "/tmp_file_" + GetNewTraceID();
  // Registered before the download, so the file is unlinked on success and on every failure; an
  // unlink error is ignored.
  Cleanup remove([&] { (void)fs.UnlinkAt(AT_FDCWD, tmp_file, 0); });
  ASSIGN_OR_RETURN(DownloadOutcome got,
                   DownloadFileWithRetries(ctx, fs, downloader, tmp_file, url, "rinit", 2, limit));
  // The comparison is on the exact text, so a hash that differs only in letter case is rejected.
  if (got.sha256_hex != sha256) {
    return MakeAgentError(kRaspCodeInvalid, "sha of downloaded file (" + got.sha256_hex +
                                                ") doesn't match settings (" + sha256 + ")");
  }
  // The read uses the same byte limit as the download.
  auto text = ReadWholeFile(fs, tmp_file, static_cast<size_t>(limit));
  if (!text.ok()) {
    LogWarning("cannot stat downloaded file", {{"task", "settings"},
                                               {"module", "rinit"},
                                               {"error", text.error().Message()},
                                               {"tmp_file", tmp_file}});
    return MakeAgentError(kRaspCodeInvalid, text.error().Message());
  }
  const std::string encoded(Trim(text.value()));
  auto decoded = Base64Decode(encoded);
  if (!decoded.ok()) return MakeAgentError(kRaspCodeInvalid, decoded.error().details);
  const std::string_view php = Trim(decoded.value());
  // The check runs on trimmed decoded text, so whitespace around the PHP block is accepted.
  if (!php.starts_with("<?php") || !php.ends_with("?>")) {
    return MakeAgentError(kRaspCodeInvalid,
                          "RInitEval does not begin with '<?php' or end with '?>'");
  }
  // The encoded text is returned, so callers still have base64 to decode.
  return encoded;
}

Result<std::string> LoadRInitEvalFrom(const Context& ctx, FileSystem& fs,
                                      FileDownloader& downloader, const std::string& base_directory,
                                      const nlohmann::json& rinit_eval) {
  int64_t max_size = 0;
  if (const nlohmann::json* m = FindMember(rinit_eval, "max_size"); m != nullptr) {
    // A value the helper cannot convert becomes 0, which selects the default limit.
    max_size = JsonNumberTruncatedToInt64(*m).value_or(0);
  }
  return LoadRInitEval(ctx, fs, downloader, base_directory, StringMember(rinit_eval, "url"),
                       StringMember(rinit_eval, "sha256"), max_size);
}

}  // namespace sv::protect
