/*
 * Downloads the rule file to a uniquely named temporary file under "<sorvel_dir>/tmp", reads it
 * whole within the byte limit, compares its SHA-256 with the expected digest, decodes it and loads
 * it into the store. The steps run in that order and each stops the call on failure with a warning
 * and an agent error, so the store is touched only after the checksum and decode both succeed.
 */
#include "waf/zolta_rules_download.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include "base/cleanup.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "os/file_util.h"

namespace sv::waf {
namespace {

// Tags every log entry and is passed to the downloader as the task name.
constexpr char kTask[] = "settings";

// Returns the digest as lowercase hex, high nibble first, so byte 0xa5 becomes "a5" and SHA-256's
// 32 bytes give 64 characters; the caller compares this text exactly, so an uppercase expected
// digest never matches.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

}  // namespace

Status DownloadZoltaRules(const Context& ctx, FileSystem& fs, FileDownloader& downloader,
                          const ZoltaRulesSource& source, ZoltaRuleStore& store) {
  // A zero or negative max_bytes falls back to 104857600 bytes (100 MiB); the same limit bounds
  // both the download and the read.
  const int64_t limit = source.max_bytes > 0 ? source.max_bytes : kDefaultMaxZoltaRuleFileSize;
  std::string dir = source.sorvel_dir;
  // The slash is added only when missing, so "/opt/sv" and "/opt/sv/" both give "/opt/sv/tmp"; an
  // empty base gives the relative "tmp".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "tmp";
  if (auto made = MakeDirectoryPath(fs, dir, 0755); !made.ok()) {
    LogWarning("cannot stat downloaded file", {{"task", kTask}, {"error", made.error().Message()}});
    return MakeAgentError("file_write_error", made.error().Message());
  }
  // A new trace id per call keeps concurrent downloads out of each other's file.
  const std::string tmp_file = dir + "/tmp_file_" + GetNewTraceID();
  // Runs on every return below, success included; the unlink result is ignored because the file
  // may never have been created.
  Cleanup remove_tmp([&] { (void)fs.UnlinkAt(AT_FDCWD, tmp_file, 0); });

  auto got = DownloadFileWithRetries(ctx, fs, downloader, tmp_file, source.url, kTask,
                                     source.retries, limit);
  if (!got.ok()) {
    LogWarning("unable to download destination file.",
               {{"task", kTask}, {"error", got.error().details}});
    return MakeAgentError("http_download_failed", got.error().details);
  }
  if (auto st = fs.FstatAt(AT_FDCWD, tmp_file, AT_SYMLINK_NOFOLLOW); !st.ok()) {
    LogWarning("cannot stat downloaded file", {{"task", kTask}, {"error", st.error().Message()}});
    return MakeAgentError("file_write_error", st.error().Message());
  }
  // The file is hashed as it is read, so what is decoded is what was checked.
  SysResult<std::string> data = ReadWholeFile(fs, tmp_file, static_cast<size_t>(limit));
  if (!data.ok()) {
    // EFBIG from the bounded read means the file is larger than `limit`.
    const std::string code = data.error().err == EFBIG ? "file_too_large" : "file_read_error";
    LogWarning("failure getting sha256 of temp file.",
               {{"task", kTask}, {"error_code", code}, {"error", data.error().Message()}});
    return MakeAgentError(code, data.error().Message());
  }
  const std::string found = Sha256Hex(data.value());
  if (found != source.sha256) {
    LogWarning("given rules SHA256 does not match downloaded file.",
               {{"task", kTask}, {"found", found}, {"expected", source.sha256}});
    return MakeAgentError("non_matching_source_sha256",
                          "found " + found + ", expected " + source.sha256);
  }
  Result<ZoltaRules> rules = DecodeZoltaRules(data.value());
  if (!rules.ok()) {
    LogWarning("could not unmarshal json rules",
               {{"task", kTask}, {"error", "file_read_error"}, {"details", rules.error().details}});
    return MakeAgentError("file_read_error", rules.error().details);
  }
  // Reached only after the checksum and the decode both succeed.
  store.Load(rules.value());
  return Status::Ok();
}

}  // namespace sv::waf
