// The RASP code the cloud names in rasp.rinit_eval: downloaded into the base directory's "tmp"
// folder (two retries), checked against its SHA-256, and accepted only when it is base64 of a
// PHP file (beginning "<?php", ending "?>"). What is kept is the trimmed base64 text, the form
// the on-disk loader is built from. The downloaded file is always removed.
//
// Blocks the calling thread for the download (bounded by `ctx`). Thread safety: stateless.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/http_download.h"
#include "os/file_system.h"

namespace sv::protect {

// The size limit when `max_size` is not positive.
inline constexpr int64_t kDefaultRaspCodeMaxBytes = 16 << 20;

// Errors: the download's; "sha of downloaded file (%s) doesn't match settings (%s)"; the base64
// decoder's; "RInitEval does not begin with '<?php' or end with '?>'". The code of each is
// "rasp_code_invalid" unless the download gave its own.
Result<std::string> LoadRInitEval(const Context& ctx, FileSystem& fs, FileDownloader& downloader,
                                  const std::string& base_directory, const std::string& url,
                                  const std::string& sha256, int64_t max_size);

// The same with `url`, `sha256` and `max_size` taken from a `rinit_eval` object.
Result<std::string> LoadRInitEvalFrom(const Context& ctx, FileSystem& fs,
                                      FileDownloader& downloader, const std::string& base_directory,
                                      const nlohmann::json& rinit_eval);

}  // namespace sv::protect
