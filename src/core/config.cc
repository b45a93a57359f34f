/*
 * Reads the agent's key = value configuration text into an AgentConfig, applies it to the settings
 * record, and takes start-up storage credentials and MAC keys from login commands. ConfigReader
 * splits the content into lines and feeds each one to a Parser, which records meaningful lines,
 * dispatches recognised keys in Apply and builds scan bases; Finish then adds the default and cron
 * bases. Section settings seen before the first base go into a template that every later base
 * copies, and settings after a base change only the most recent base, so line order matters. A
 * pattern that fails to compile leaves log fields in the reader's vector, which
 * ReadConfigAndSettings turns into its fatal entry.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace sv {
namespace {

// The six ASCII blanks that isspace accepts in the C locale; Trim, Fields and SplitHostList all
// split or strip on this set.
constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Returns a view into `s`, so it must not outlive the string it came from; for example, "  a b \t"
// gives "a b", and an all-blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// Strips every leading and trailing `c`, not just one; for example, "//q//" with '/' gives "q".
std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Splits on runs of blanks, so no field is ever empty; for example, " /q  u g " gives three
// fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(kSpaces, i);
    if (i == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpaces, i);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

// Scans left to right without rescanning the output, so "a///b" with "//" → "/" gives "a//b".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t p = s.find(from, i);
    if (p == std::string_view::npos) break;
    out.append(s.substr(i, p - i));
    out.append(to);
    i = p + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// A decimal integer with an optional sign; 0 when it does not parse.
int64_t ParseIntOrZero(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', so the '+' is stripped here first. The empty
  // check also covers "+" alone.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both a parse failure and trailing text give 0; for example, "12x" and "" both give 0.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Same rules as ParseIntOrZero in base 8; for example, "750" and "+0750" give 488, and "8" gives
// 0.
int64_t ParseOctalOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Host names separated by commas or blanks, lower-cased, empty pieces dropped.
std::vector<std::string> SplitHostList(std::string_view value) {
  // Worked example: "A.com, b.org  ,,c" gives ["a.com", "b.org", "c"].
  std::vector<std::string> hosts;
  std::string host;
  for (char c : value) {
    if (c == ',' || kSpaces.find(c) != std::string_view::npos) {
      if (!host.empty()) hosts.push_back(std::move(host));
      host.clear();
    } else {
      host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (!host.empty()) hosts.push_back(std::move(host));
  return hosts;
}

// Any other spelling, such as "yes" or "TRUE " with a trailing blank, gives nullopt, so callers
// leave the setting unset.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// RE2 logging is turned off so that a bad pattern is reported only through `error`. The expression
// is shared and const, so the copies of a base made from the template share one compiled object.
std::shared_ptr<const RE2> Compile(const std::string& pattern, std::string* error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

// Excludes the directory name as a whole path component, quoted literally; for example, "/.q/"
// gives "(^|/)\.q(/|$)".
std::string QuarantineExclusion(std::string_view dir) {
  return "(^|/)" + QuoteRegexMeta(TrimChar(dir, '/')) + "(/|$)";
}

// Finish appends a base for each of these after every configured or default base.
const char* const kCronBases[] = {"/etc/cron.d/",      "/etc/cron.daily/",   "/etc/cron.hourly/",
                                  "/etc/cron.weekly/", "/etc/cron.monthly/", "/etc/cron.yearly/",
                                  "/var/spool/cron/"};

bool StatPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Parser state for one read.
class Parser {
 public:
  // Keeps references to `filename` and `fatal_fields`, so the parser must not outlive either. The
  // path is recorded in the config group before any line is read.
  Parser(const std::string& filename, std::vector<LogField>& fatal_fields)
      : filename_(filename), fatal_(fatal_fields) {
    config_.config.path = filename;
  }

  // Handles one line without its newline: it records the line for the config group, then applies
  // it if it is a single key = value pair.
  Status Line(std::string_view raw) {
    ++line_number_;
    // Everything from the first ';' on is a comment; for example, "a = b ; note" keeps "a = b ".
    std::string_view cut = raw.substr(0, raw.find(';'));
    std::string_view body = Trim(cut);
    std::string_view key, value;
    bool has_pair = false;
    // A pair needs exactly one '=' with text on both sides. Because `body` is trimmed, `key` and
    // `value` are then never empty; "a=b=c", "=v" and "k=" are all ignored.
    if (size_t eq = body.find('='); eq != std::string_view::npos &&
                                    body.find('=', eq + 1) == std::string_view::npos && eq > 0 &&
                                    eq + 1 < body.size()) {
      key = Trim(body.substr(0, eq));
      value = Trim(body.substr(eq + 1));
      has_pair = true;
    }
    std::string_view trimmed = Trim(raw);
    // Empty lines and lines starting with ';' or '#' after trimming are not recorded; blank-only
    // lines and section headers are.
    if (!raw.empty() && !trimmed.starts_with(";") && !trimmed.starts_with("#")) {
      if (has_pair && key == "client_secret") {
        // The secret's value is left out of the recorded lines: "client_secret = xyz" is kept as
        // "client_secret =".
        config_.config.config.emplace_back(raw.substr(0, raw.find('=') + 1));
      } else {
        config_.config.config.emplace_back(raw);
      }
    }
    // Section headers such as "[x]" are skipped, so settings go to whatever Section() returns,
    // whatever header precedes them.
    if (body.empty() || body.front() == '#' || body.front() == ';' || body.front() == '[') {
      return Status::Ok();
    }
    if (!has_pair) return Status::Ok();
    return Apply(std::string(key), std::string(value));
  }

  // Moves the config out, so a parser must not be used after this call.
  Result<AgentConfig> Finish(const ConfigReaderOptions& options) {
    if (config_.scan_bases.empty()) {
      for (const char* base : {"/home/", "/var/www/"}) {
        // The default bases are tried only when the file declared no base; the hook lets callers
        // replace the stat call.
        bool exists = options.path_exists ? options.path_exists(base) : StatPath(base);
        if (!exists) continue;
        auto created = NewScanBase("user_base", base);
        if (!created.ok()) return created.error();
        config_.scan_bases.push_back(std::move(created).value());
      }
      // MakeAgentError's code here is the whole message, which later becomes the fatal text.
      if (config_.scan_bases.empty()) {
        return MakeAgentError(
            "no scan base configured in config file, and default locations (/home/, "
            "/var/www/) do not exist",
            "");
      }
    }
    // The cron bases are copies of the template too, so exclusions set before the first base apply
    // to them.
    for (const char* base : kCronBases) {
      auto created = NewScanBase("user_base", base);
      if (!created.ok()) return created.error();
      config_.scan_bases.push_back(std::move(created).value());
    }
    return std::move(config_);
  }

 private:
  // Before any base line, settings go into the template that each later NewScanBase copies; after
  // that, they go to the last base only.
  SorvelConfig& Section() {
    return config_.scan_bases.empty() ? template_ : config_.scan_bases.back();
  }

  // Stores the fields of the fatal log entry, including the line number. ReadConfigAndSettings
  // relies on the "line" field to tell an exclusion error from a base-path error.
  Status RegexError(std::string_view key, std::string_view value, std::string_view error) {
    fatal_ = {{"filename", filename_},
              {"line", static_cast<int64_t>(line_number_)},
              {"key", key},
              {"value", value},
              {"error", error}};
    return MakeAgentError("regex_compile_error", std::string(error));
  }

  // Adds `pattern` to the section's combined exclusion. False when it does not compile.
  bool AddExclusion(SorvelConfig& section, const std::string& pattern, std::string* error) {
    // Keeps at most one component, holding every pattern joined by '|'; for example, adding "a"
    // then "b" gives "a|b". When the join does not compile, the section keeps its previous
    // exclusion.
    std::string combined = section.exclude_dirs.empty()
                               ? pattern
                               : section.exclude_dirs.front().comp_string + "|" + pattern;
    auto re = Compile(combined, error);
    if (re == nullptr) return false;
    section.exclude_dirs = {SorvelConfigComponent{combined, std::move(re)}};
    return true;
  }

  // For single-value keys, a later line overwrites an earlier one; tags accumulate. `key` and
  // `value` are non-empty here.
  Status Apply(const std::string& key, const std::string& value) {
    if (key == "client_id") {
      config_.client_id = value;
    } else if (key == "client_secret") {
      config_.client_secret = value;
    } else if (key == "service_url" || key == "broker") {
      config_.service_url = value;
    } else if (key == "tags") {
      // Splits on commas and keeps empty pieces; for example, "a, b,,c" adds "a", "b", "" and "c".
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        config_.config.tags.emplace_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (key == "base" || key == "scan_base" || key == "users" || key == "user_base") {
      auto created = NewScanBase(key, value);
      if (!created.ok()) return created.error();
      config_.scan_bases.push_back(std::move(created).value());
    } else if (key == "exclude_dirs" || key == "exclude_users") {
      std::string error;
      // Each pattern is compiled alone first, so a bad pattern is reported with its own text
      // before it is joined with the others.
      auto re = Compile(value, &error);
      if (re == nullptr) return RegexError(key, value, error);
      SorvelConfig& section = Section();
      if (key == "exclude_users") {
        section.exclude_users.push_back({value, std::move(re)});
      } else {
        // The individual pattern is added to the list before the join is tried, so on a join
        // failure it stays listed there while the error is returned.
        section.exclude_dirs_old.push_back({value, std::move(re)});
        if (!AddExclusion(section, value, &error)) return RegexError(key, value, error);
      }
    } else if (key == "quarantine.global") {
      SorvelConfig& section = Section();
      section.quarantine.global_path = value;
      std::string error;
      // A failure here is only logged: the path is kept and parsing goes on.
      if (!AddExclusion(section, QuarantineExclusion(value), &error)) {
        LogError("Unable to add global quarantine exclusion",
                 {{"filename", filename_},
                  {"line", static_cast<int64_t>(line_number_)},
                  {"key", key},
                  {"value", value}});
      }
    } else if (key == "quarantine.user") {
      UserQuarantine(key, value);
    } else if (key == "quarantine.keep_files") {
      // Only the exact value "no" changes anything; any other value leaves the current setting.
      if (value == "no") Section().quarantine.keep_files = false;
    } else if (key == "quarantine.days_to_undo") {
      // A value that is not a number sets 0 rather than keeping the default.
      Section().quarantine.days_to_undo = static_cast<int>(ParseIntOrZero(value));
    } else if (key == "error_report_url") {
      config_.error_report_url = value;
    } else if (key == "sorvelprotect.ip") {
      config_.protect_ip_address = value;
    } else if (key == "sorvelprotect.port") {
      // A non-numeric port sets 0, and the optional is still engaged.
      config_.protect_port = ParseIntOrZero(value);
    } else if (key == "auditd_enabled") {
      // Only the spellings ParseBool knows set the override; anything else leaves it absent.
      if (auto b = ParseBool(value)) config_.auditd_customer_enabled = b;
    } else if (key == "auditd_static_rules") {
      if (auto b = ParseBool(value)) config_.auditd_customer_static_rules = b;
    } else if (key == "upgrade_allowed_hosts") {
      // Replaces rather than appends, so the last such line wins.
      config_.upgrade_allowed_hosts = SplitHostList(value);
    }
    // Unknown keys and `global_exclude_dirs` are ignored.
    return Status::Ok();
  }

  void UserQuarantine(const std::string& key, const std::string& value) {
    // A blank value leaves the section's quarantine untouched. Otherwise Fields yields at least
    // one word, so words[0] exists.
    if (Trim(value).empty()) return;
    SorvelConfigQuarantine& q = Section().quarantine;
    q.uid = "$USER";
    q.gid = "$USER";
    q.mode = 0700;
    std::vector<std::string> words = Fields(value);
    // Worked example: "/home/$USER/.q/ 1000 1000 750" gives user_path "/home/$USER/.q", prefix
    // "/home/", postfix "/.q", exclusion "(^|/)\.q(/|$)", uid and gid "1000", and mode 488 (octal
    // 750).
    std::string_view first = words[0];
    // Only one trailing '/' is removed.
    if (first.ends_with('/')) first.remove_suffix(1);
    q.user_path = std::string(first);
    size_t at = q.user_path.find("$USER");
    if (!q.user_path.empty() && at == std::string::npos) {
      LogError("Problem with quarantine.user",
               {{"filename", filename_},
                {"key", key},
                {"value", value},
                {"error", "$USER expected in user quarantine path"}});
    }
    if (at != std::string::npos) {
      q.user_prefix = q.user_path.substr(0, at);
      // Skips the five characters of "$USER". The postfix stops at any second "$USER".
      std::string_view after = std::string_view(q.user_path).substr(at + 5);
      q.user_postfix = std::string(after.substr(0, after.find("$USER")));
      if (!q.user_postfix.empty()) {
        std::string error;
        // Calls Section() again rather than reusing `q`'s owner; it is the same section, since no
        // base is added meanwhile.
        if (!AddExclusion(Section(), QuarantineExclusion(q.user_postfix), &error)) {
          LogError("Unable to add quarantine exclusion",
                   {{"filename", filename_},
                    {"line", static_cast<int64_t>(line_number_)},
                    {"key", key},
                    {"value", value}});
        }
      }
    }
    // Missing words keep the defaults set above: "$USER", "$USER" and 0700. An unparsable mode
    // gives 0.
    if (words.size() > 1) q.uid = words[1];
    if (words.size() > 2) q.gid = words[2];
    if (words.size() > 3) q.mode = ParseOctalOrZero(words[3]);
  }

  Result<SorvelConfig> NewScanBase(std::string_view key, std::string_view value) {
    // Starts from the template so that settings given before the first base carry over. The fresh
    // cache keeps this base from sharing the template's PathPieces cache.
    SorvelConfig base = template_;
    base.pieces_cache = std::make_shared<SorvelConfig::PiecesCache>();
    base.type = key == "user_base" ? 1 : 0;
    std::string path(value);
    // A path without a leading or trailing '/', or one containing "//", is normalised; for
    // example, "home//x" becomes "/home/x/".
    if (!(path.starts_with('/') && path.ends_with('/') && path.find("//") == std::string::npos)) {
      path = ReplaceAll(path, "//", "/");
      if (!path.ends_with('/')) path += '/';
      if (!path.starts_with('/')) path.insert(0, "/");
    }
    base.path = path;
    bool seen_pattern = false;
    // Literal pieces merge until the first pattern, and after it each literal is its own
    // component. For example, "/var/www/([^/]+)/public/" gives "/var/www/", "([^/]+)" and
    // "/public/".
    for (const std::string& piece : SplitConfigPath(path)) {
      if (piece.size() >= 2 && piece.front() == '(' && piece.back() == ')') {
        std::string error;
        auto re = Compile(piece, &error);
        if (re == nullptr) {
          // A failing piece is stored under "field", and a failing whole path under "piece";
          // ReadConfigAndSettings picks the name from which one is set.
          fatal_ = {{"filename", filename_},
                    {"key", key},
                    {"value", value},
                    {"field", piece},
                    {"error", error}};
          return MakeAgentError("regex_compile_error", error);
        }
        base.components.push_back({piece, std::move(re)});
        seen_pattern = true;
      } else if (seen_pattern || base.components.empty()) {
        base.components.push_back({"/" + piece + "/", nullptr});
      } else {
        base.components.back().comp_string += piece + "/";
      }
    }
    std::string error;
    // The whole path, parentheses included, is used as a regular expression anchored at the start.
    base.regex = Compile("^" + path, &error);
    if (base.regex == nullptr) {
      fatal_ = {{"filename", filename_},
                {"key", key},
                {"value", value},
                {"piece", "^" + path},
                {"error", error}};
      return MakeAgentError("regex_compile_error", error);
    }
    return base;
  }

  const std::string& filename_;
  std::vector<LogField>& fatal_;
  size_t line_number_ = 0;
  SorvelConfig template_;
  AgentConfig config_;
};

}  // namespace

// Slashes inside parentheses do not split; for example, "a/(b/c)//d" gives "a", "(b/c)" and "d".
// An unclosed '(' keeps the rest in one piece, and a stray ')' never drives the depth below 0.
std::vector<std::string> SplitConfigPath(std::string_view path) {
  std::vector<std::string> pieces;
  std::string current;
  int depth = 0;
  for (char c : path) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == '/' && depth == 0) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// Characters outside this set, such as '/' and '-', are copied unchanged; for example, "a.b" gives
// "a\.b".
std::string QuoteRegexMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<SorvelConfig::PathPiece> SorvelConfig::PathPieces() const {
  {
    // The lookup runs under a shared lock, which is released before the pieces are computed, so
    // several threads may compute the same path at once.
    std::shared_lock lock(pieces_cache->mu);
    auto it = pieces_cache->by_path.find(path);
    if (it != pieces_cache->by_path.end()) return it->second;
  }
  std::vector<PathPiece> pieces;
  for (std::string& text : SplitConfigPath(path)) {
    PathPiece piece{std::move(text), nullptr};
    // Any piece starting with '(' is compiled here, even without a closing ')'; a failure is
    // logged on each cache miss and the piece is kept with a null expression.
    if (piece.text.starts_with('(')) {
      std::string error;
      piece.regex = Compile(piece.text, &error);
      if (piece.regex == nullptr) {
        LogError(
            "bad regular expression in scanbase - check configuration file "
            "(/etc/sorvel-agent.conf)",
            {{"expression", piece.text}, {"error", error}});
      }
    }
    pieces.push_back(std::move(piece));
  }
  std::unique_lock lock(pieces_cache->mu);
  // emplace keeps the first entry stored, so a thread that lost the race returns its own copy,
  // which has the same text.
  pieces_cache->by_path.emplace(path, pieces);
  return pieces;
}

void ApplyConfigToSettings(const AgentConfig& config, SorvelSettings& settings) {
  // Only the members the file set overwrite settings.
  if (config.service_url) settings.service_url = *config.service_url;
  if (config.error_report_url) settings.error_report_url = *config.error_report_url;
  if (config.protect_ip_address) settings.protect.ip_address = *config.protect_ip_address;
  if (config.protect_port) settings.protect.port = *config.protect_port;
  if (config.auditd_customer_enabled) {
    settings.auditd.customer_enabled = config.auditd_customer_enabled;
  }
  if (config.auditd_customer_static_rules) {
    settings.auditd.customer_static_rules = config.auditd_customer_static_rules;
  }
  // These two are copied unconditionally, so an absent key clears any earlier hosts.
  settings.upgrade_allowed_hosts = config.upgrade_allowed_hosts;
  settings.config = config.config;
}

ConfigReader::ConfigReader(ConfigReaderOptions options) : options_(std::move(options)) {}

Result<AgentConfig> ConfigReader::Parse(const std::string& path, std::string_view content) {
  // Cleared first so that fields from an earlier parse are never reported.
  fatal_fields_.clear();
  Parser parser(path, fatal_fields_);
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Measured before the '\r' is removed; with the limit of 65536 bytes, a 65536-byte line fails
    // and a 65535-byte line is accepted.
    if (line.size() >= kMaxConfigLineBytes) {
      return MakeAgentError(
          "config_line_too_long",
          "line longer than " + std::to_string(kMaxConfigLineBytes - 1) + " bytes in " + path);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    RETURN_IF_ERROR(parser.Line(line));
    // Content ending in '\n' stops here on the next pass, because `content` is then empty, so no
    // empty trailing line is parsed.
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return parser.Finish(options_);
}

Result<AgentConfig> ConfigReader::ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops a terminal path from
  // becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return NewAgentError("config_read_failed", path + ": " + std::strerror(errno));
  }
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved because close may overwrite it.
      int err = errno;
      ::close(fd);
      return NewAgentError("config_read_failed", path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(path, content);
}

std::string FatalConfigErrorText(std::string_view message) {
  return std::string(message) + ": Visit " + kConfigDocumentationUrl +
         " to download a basic Agent configuration file, and generate a client_id and "
         "client_secret if you do not have one. Place this in /etc/sorvel-agent.conf and "
         "restart the sorvel-agent service.";
}

void FatalConfigError(const std::string& path, std::string_view message,
                      const FatalConfigHooks& hooks) {
  std::string text = FatalConfigErrorText(message);
  // Skips the direct print when the logger already writes to a terminal stream, so the text does
  // not appear twice.
  if (!hooks.logger_writes_to_terminal) {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  LogError(text, {{"filename", path}});
  if (hooks.notify_systemd) hooks.notify_systemd("STATUS=" + text);
  if (hooks.flush_error_reports) hooks.flush_error_reports();
  if (hooks.exit) hooks.exit(kFatalConfigExitStatus);
  // The function must not return, so std::exit still runs if the hook returns.
  std::exit(kFatalConfigExitStatus);
}

Result<AgentConfig> LoadConfigAndSettings(const std::string& path, SorvelSettings& settings,
                                          ConfigReader& reader) {
  // Defaults are set before the read and again after the file's values are applied.
  CheckSetDefault(settings);
  auto read = reader.ReadFile(path);
  if (!read.ok()) {
    // Regex errors pass through unchanged so that the caller still recognises the code and reads
    // the reader's fatal fields. Every other read or parse error, including a line that is too
    // long or having no scan base, is rewrapped as "Failed to read config file" with details
    // "code: details".
    if (read.error().code == "regex_compile_error") return read.error();
    return MakeAgentError("Failed to read config file",
                          read.error().code + ": " + read.error().details);
  }
  AgentConfig config = std::move(read).value();
  // Settings are applied before the credential checks, so they change even when a
  // missing-credential error follows.
  ApplyConfigToSettings(config, settings);
  CheckSetDefault(settings);
  if (config.client_id.empty()) {
    return MakeAgentError("Config file must define a 'client_id'", "");
  }
  if (config.client_secret.empty()) {
    return MakeAgentError("Config file must define a 'client_secret'", "");
  }
  return config;
}

AgentConfig ReadConfigAndSettings(const std::string& path, SorvelSettings& settings,
                                  const ConfigReaderOptions& options,
                                  const FatalConfigHooks& hooks) {
  ConfigReader reader(options);
  auto loaded = LoadConfigAndSettings(path, settings, reader);
  if (loaded.ok()) return std::move(loaded).value();
  // The fields are copied from the reader, and `field` returns the first value with that key, or
  // "" when there is none.
  if (loaded.error().code == "regex_compile_error") {
    // The entry names the line for an exclusion, the piece for a base path.
    const auto& f = reader.fatal_fields();
    std::vector<LogField> fields = f;
    auto field = [&](std::string_view name) -> std::string {
      for (const auto& x : fields) {
        if (x.key == name) return x.value;
      }
      return "";
    };
    // Only exclusion errors carry "line", which was stored as a number and is read back with
    // stoll.
    if (!field("line").empty()) {
      LogFatal("RegEx compile error", {{"filename", path},
                                       {"line", static_cast<int64_t>(std::stoll(field("line")))},
                                       {"key", field("key")},
                                       {"value", field("value")},
                                       {"error", field("error")}});
    }
    // Base-path errors name the bad text either "field" (one piece) or "piece" (the whole path).
    const char* which = field("field").empty() ? "piece" : "field";
    LogFatal("RegEx compile error", {{"filename", path},
                                     {"key", field("key")},
                                     {"value", field("value")},
                                     {which, field(which)},
                                     {"error", field("error")}});
  }
  if (loaded.error().code == "Failed to read config file") {
    LogError("config file read error", {{"filename", path}, {"error", loaded.error().details}});
  }
  // Every other error, including the rewrapped read errors, uses its code as the fatal message.
  FatalConfigError(path, loaded.error().code, hooks);
}

Status ExtractStartupSettingsFromLoginCommands(const std::vector<LoginCommand>& commands,
                                               SorvelSettings* settings,
                                               const MacKeyApplier& apply_mac_keys) {
  // Every "settings" command is processed in turn, so a later one overrides an earlier one. With
  // none, nothing changes and Ok is returned.
  if (settings == nullptr) return MakeAgentError("settings cannot be nil", "");
  for (const LoginCommand& command : commands) {
    if (command.task != "settings") continue;
    nlohmann::json doc;
    // Decoding works on a copy, so a parse or type error (for example, a number where a string is
    // expected) leaves settings->s3 untouched. Members absent or null in the JSON keep their
    // current values.
    S3Settings s3 = settings->s3;
    try {
      doc = nlohmann::json::parse(command.settings_json);
      if (!doc.is_object()) {
        return MakeAgentError("settings_decode_failed", "settings is not a JSON object");
      }
      // A null "s3" is treated like a missing one.
      if (auto it = doc.find("s3"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) {
          return MakeAgentError("settings_decode_failed", "s3 is not a JSON object");
        }
        auto str = [&](const char* k, std::string& out) {
          if (auto m = it->find(k); m != it->end() && !m->is_null()) out = m->get<std::string>();
        };
        auto boolean = [&](const char* k, bool& out) {
          if (auto m = it->find(k); m != it->end() && !m->is_null()) out = m->get<bool>();
        };
        str("bucket", s3.bucket);
        str("region", s3.region);
        str("access_key", s3.access_key);
        str("secret_key", s3.secret_key);
        str("endpoint_override", s3.endpoint_override);
        str("agent_token", s3.agent_token);
        boolean("use_path_style", s3.use_path_style);
        boolean("compress_snappy", s3.compress_snappy);
        boolean("rate_limiter", s3.rate_limiter);
      }
    } catch (const nlohmann::json::exception& e) {
      return MakeAgentError("settings_decode_failed", e.what());
    }
    // Stored before the credential check, so incomplete credentials are still written when this
    // returns an error.
    settings->s3 = s3;
    if (s3.bucket.empty() || s3.region.empty() || s3.access_key.empty() || s3.secret_key.empty()) {
      return MakeAgentError("missing credentials in settings during startup", "");
    }
    auto mac = doc.find("xattr_mac");
    // Requires an `xattr_mac` object whose "keys" member is a non-empty array; `contains` is
    // checked before operator[], so no member is added.
    if (mac == doc.end() || !mac->is_object() || !mac->contains("keys") ||
        !(*mac)["keys"].is_array() || (*mac)["keys"].empty()) {
      return MakeAgentError("missing xattr MAC keys in settings during startup", "");
    }
    if (apply_mac_keys) {
      // The applier receives the whole `xattr_mac` object as JSON text, and its error code is
      // folded into this function's code.
      Status applied = apply_mac_keys(mac->dump());
      if (!applied.ok()) {
        AgentError wrapped = applied.error();
        return MakeAgentError("invalid xattr MAC keys in settings during startup: " + wrapped.code,
                              wrapped.details);
      }
    }
  }
  return Status::Ok();
}

}  // namespace sv
