// The on-disk runtime-protection settings (the rasp.on_disk object of the `protect` group): where
// the extension's loader directory lives, the owner and mode policies of the directory and its
// files, and the two members the agent keeps itself (`is_valid`, `last_assertion`). Also the
// pure parts of the loader: the paths derived from the settings, octal mode parsing, and the
// loader text built from the RASP code and the module settings.
//
// Decoding follows the agent's rule for outside JSON: unknown members are ignored, absent or null
// members read as not set, a member of the wrong kind is an error.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "visitors/state_file_format.h"

namespace sv::protect {

inline constexpr char kRaspDirectoryName[] = "sorvel-protect";
inline constexpr char kRaspStagingDirectoryName[] = ".sorvel-protect-tmp";
inline constexpr char kDefaultLoaderFileName[] = "loader.php";
using visitors::kUserStateFileName;     // "svusers.php"
using visitors::kVisitorStateFileName;  // "svvisitors.php"
inline constexpr char kDefaultDirectoryMode[] = "0711";
inline constexpr char kDefaultFileMode[] = "0644";

// Error code of every on-disk failure; the details carry the failure's text.
inline constexpr char kRaspOnDiskError[] = "rasp_on_disk_error";

// An owner and mode policy; an empty `required_bits_octal` takes the default of its kind.
struct RaspOnDiskPolicy {
  std::string required_bits_octal;
  int64_t required_owner_uid = 0;
  int64_t required_owner_gid = 0;
};

struct RaspOnDiskSettings {
  bool enabled = false;
  std::string parent_dir;  // dir.parent_dir; empty: the state directory's "share"
  RaspOnDiskPolicy dir;
  std::string filename;  // file.filename; empty: "loader.php"
  RaspOnDiskPolicy file;
  std::string agent_settings_json;   // raw JSON; empty when absent
  std::string module_settings_json;  // raw JSON; empty when absent
  std::string context;
  bool stale_opcache_fallback = false;
  int64_t assert_interval_secs = 0;
  int64_t last_assertion = 0;  // milliseconds; kept by the agent
  bool is_valid = false;       // kept by the agent

  // The policies with their defaults filled in.
  RaspOnDiskPolicy DirectoryPolicy() const;
  RaspOnDiskPolicy FilePolicy() const;
  std::string LoaderFileName() const;
};

// Errors: kRaspOnDiskError with the member and the JSON kind at fault.
Result<RaspOnDiskSettings> DecodeRaspOnDiskSettings(const nlohmann::json& value);
std::string EncodeRaspOnDiskSettings(const RaspOnDiskSettings& s);

// An octal mode text such as "0640". Errors: "empty octal string", "octal %q exceeds 07777", or
// the parse failure.
Result<mode_t> ParseOctalMode(std::string_view text);

// The directories, for the state directory in force.
std::string RaspOnDiskParentDirectory(const RaspOnDiskSettings& s,
                                      const std::string& state_directory);
std::string RaspOnDiskFullDirectory(const RaspOnDiskSettings& s,
                                    const std::string& state_directory);
std::string RaspOnDiskStagingDirectory(const RaspOnDiskSettings& s,
                                       const std::string& state_directory);
// The state-file paths the loader includes: the visitor file, then the user file, each when its
// cache is enabled.
std::vector<std::string> RaspOnDiskIncludes(bool visitor_enabled, bool user_enabled,
                                            const RaspOnDiskSettings& s,
                                            const std::string& state_directory);

// The loader text: the base64 RASP code decoded, its first "'{{CLOUD_SETTINGS}}'" replaced by the
// module settings and its first "'{{AGENT_SETTINGS}}'" by {"includes": [...]}, both as PHP
// single-quoted literals. Errors: "rasp code or settings empty", "rasp code base64 decode
// failed: ...".
Result<std::string> BuildRaspLoader(std::string_view rasp_code_base64,
                                    std::string_view module_settings_json,
                                    const std::vector<std::string>& includes);

}  // namespace sv::protect
