// The settings command's rule-set step for the `zolta` group: download `rules_url` into the
// agent's "tmp" directory, check its SHA-256 against `rules_sha256`, decode it and load it into
// the rule store. The temporary file is always removed.
//
// Failures are returned with the code the command's response carries ("http_download_failed",
// "file_write_error", the I/O error's code, "non_matching_source_sha256", "file_read_error") and
// logged at warning level with `task`; the store stays unloaded.
//
// Blocking: downloads. Thread safety: reentrant; the store is thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/http_download.h"
#include "os/file_system.h"
#include "waf/zolta_rules.h"

namespace sv::waf {

inline constexpr int kZoltaDownloadRetries = 10;
inline constexpr int64_t kDefaultMaxZoltaRuleFileSize = 104857600;

struct ZoltaRulesSource {
  std::string url;
  std::string sha256;
  int64_t max_bytes = 0;   // `max_zolta_rule_file_size_bytes`; not positive: 100 MiB
  std::string sorvel_dir;  // the base directory; "tmp" is made inside it
  int retries = kZoltaDownloadRetries;
};

Status DownloadZoltaRules(const Context& ctx, FileSystem& fs, FileDownloader& downloader,
                          const ZoltaRulesSource& source, ZoltaRuleStore& store);

}  // namespace sv::waf
