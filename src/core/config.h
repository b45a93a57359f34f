// The customer configuration file: "key = value" lines with scan-base sections. Reading it gives
// the cloud credentials, the ordered scan-base list (with exclusions and quarantine rules per
// base) and the few settings the file may override (service URL, protection listener, audit
// overrides, the `config` group). A read rebuilds the scan-base list, `tags` and `config` from
// scratch; settings absent from the file keep their values.
//
// The parser returns failures as values. A pattern that does not compile (a base path piece or
// an exclusion) is an error of code "regex_compile_error" whose log fields ConfigReader keeps;
// ReadConfigAndSettings turns it into a fatal log entry, and a missing or unreadable file or a
// missing credential into FatalConfigError (exit status 255).
//
// Thread safety: parsing is single-threaded (start-up, re-authentication, reload). A parsed
// SorvelConfig is immutable except for its PathPieces cache, which is guarded by its own lock,
// so scan bases may be shared by any number of threads.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "core/settings.h"

namespace sv {

inline constexpr char kDefaultCustomerConfigPath[] = "/etc/sorvel-agent.conf";
inline constexpr char kConfigDocumentationUrl[] = "https://docs.sorvel.io/agent/configuration";
inline constexpr size_t kMaxConfigLineBytes = 64 * 1024;
inline constexpr int kFatalConfigExitStatus = 255;

struct SorvelConfigComponent {
  std::string comp_string;
  std::shared_ptr<const RE2> regex;  // null for a literal piece
};

struct SorvelConfigQuarantine {
  std::string global_path;
  std::string user_path;
  std::string user_prefix;
  std::string user_postfix;
  std::string uid;
  std::string gid;
  int64_t mode = 0;
  int days_to_undo = 21;
  bool keep_files = true;
};

// One scan base of the file.
struct SorvelConfig {
  int type = 0;                      // 1 for `user_base`
  std::string path;                  // begins and ends with "/"
  std::shared_ptr<const RE2> regex;  // "^" + path
  std::vector<SorvelConfigComponent> components;
  std::vector<SorvelConfigComponent> exclude_dirs_old;
  std::vector<SorvelConfigComponent> exclude_dirs;  // at most one: every pattern joined by "|"
  std::vector<SorvelConfigComponent> exclude_users;
  SorvelConfigQuarantine quarantine;

  struct PathPiece {
    std::string text;
    std::shared_ptr<const RE2> regex;  // set for a piece beginning with "(" that compiles
  };
  // The SplitPath pieces of `path`, cached per path. A piece that does not compile is logged
  // ("bad regular expression in scanbase - ...") and kept without an expression.
  std::vector<PathPiece> PathPieces() const;

  // Shared by copies of one record.
  struct PiecesCache {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::vector<PathPiece>> by_path;
  };
  std::shared_ptr<PiecesCache> pieces_cache = std::make_shared<PiecesCache>();
};

// Splits a path at "/" characters outside parentheses, dropping empty pieces.
std::vector<std::string> SplitConfigPath(std::string_view path);

// Regular-expression quoting of the characters \.+*?()|[]{}^$ only.
std::string QuoteRegexMeta(std::string_view text);

// What one read of the file produced.
struct AgentConfig {
  std::string client_id;
  std::string client_secret;
  std::vector<SorvelConfig> scan_bases;
  // Settings the file writes; unset members were absent from the file.
  std::optional<std::string> service_url;
  std::optional<std::string> error_report_url;
  std::optional<std::string> protect_ip_address;
  std::optional<int64_t> protect_port;
  std::optional<bool> auditd_customer_enabled;
  std::optional<bool> auditd_customer_static_rules;
  // "upgrade_allowed_hosts": host names separated by commas or blanks, lower-cased; empty when
  // absent (the built-in hosts then apply).
  std::vector<std::string> upgrade_allowed_hosts;
  ConfigGroup config;  // path, tags and meaningful lines
};

// Writes what the file sets into the settings record (keys absent from the file keep theirs,
// except the upgrade hosts: the file is their only source, so an absent key restores the
// built-in hosts).
void ApplyConfigToSettings(const AgentConfig& config, SorvelSettings& settings);

struct ConfigReaderOptions {
  // Whether a default base directory (/home/, /var/www/) exists; null: a status call.
  std::function<bool(const std::string& path)> path_exists;
};

class ConfigReader {
 public:
  explicit ConfigReader(ConfigReaderOptions options = {});

  // Reads the file at `path`.
  Result<AgentConfig> ReadFile(const std::string& path);
  // Parses `content` as the file at `path` would be read.
  Result<AgentConfig> Parse(const std::string& path, std::string_view content);

  // After an error of code "regex_compile_error": the fields of the fatal log entry.
  const std::vector<LogField>& fatal_fields() const { return fatal_fields_; }

 private:
  ConfigReaderOptions options_;
  std::vector<LogField> fatal_fields_;
};

// The text FatalConfigError shows for `message`.
std::string FatalConfigErrorText(std::string_view message);

struct FatalConfigHooks {
  std::function<void(std::string_view state)> notify_systemd;  // gets "STATUS=<text>"
  std::function<void()> flush_error_reports;                   // bounded by the caller
  bool logger_writes_to_terminal = false;
  std::function<void(int status)> exit = nullptr;  // default: std::exit
};

// Logs the text (field `filename`), prints it to standard error unless the logger already
// writes to a terminal stream, notifies systemd, flushes error reports and exits with 255.
[[noreturn]] void FatalConfigError(const std::string& path, std::string_view message,
                                   const FatalConfigHooks& hooks);

// The start-up read: the defaults pass, then the file. Errors carry the fatal message as code:
// "Failed to read config file", "Config file must define a 'client_id'" or
// "Config file must define a 'client_secret'"; a bad pattern gives "regex_compile_error".
Result<AgentConfig> LoadConfigAndSettings(const std::string& path, SorvelSettings& settings,
                                          ConfigReader& reader);

// LoadConfigAndSettings, ending the process as the error requires.
AgentConfig ReadConfigAndSettings(const std::string& path, SorvelSettings& settings,
                                  const ConfigReaderOptions& options,
                                  const FatalConfigHooks& hooks);

// One command of the login answer, reduced to what start-up reads.
struct LoginCommand {
  std::string task;           // "settings", "sync", ...
  std::string settings_json;  // the command's raw settings object
};
// Installs the metadata MAC keys from the `xattr_mac` object (its JSON text).
using MacKeyApplier = std::function<Status(const std::string& xattr_mac_json)>;

// Takes the storage credentials and MAC keys out of the login's "settings" commands.
Status ExtractStartupSettingsFromLoginCommands(const std::vector<LoginCommand>& commands,
                                               SorvelSettings* settings,
                                               const MacKeyApplier& apply_mac_keys);

}  // namespace sv
