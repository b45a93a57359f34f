/*
 * Runs the crontab program for one user at a time and decides which users and paths it may act on.
 * existingCronHash, clearCron and updateCron all go through RunCrontab. RunCrontab refuses odd
 * user names, runs the program with a fixed environment and a 10-second limit, and turns any
 * failure into an agent error. Only listing and removal report a missing crontab as
 * "file_not_found". isKnownCronFilepath recognises system cron locations, and isCronUserEligible
 * with SystemUidMin limits the work to regular users.
 */
#include "remediation/cron.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "remediation/quarantine.h"

namespace sv::remediation {

namespace {
constexpr auto kCronTimeout = std::chrono::seconds(10);
// Matched anywhere in the combined output, because the program's message goes to standard error,
// which is merged into it.
constexpr std::string_view kNoCrontab = "no crontab for";

}  // namespace

// The path is lower-cased first, so "/ETC/Cron.d/x" matches. Each prefix keeps its trailing slash,
// so "/etc/cron.dx" does not match.
bool isKnownCronFilepath(std::string_view path) {
  std::string p(path);
  std::transform(p.begin(), p.end(), p.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (p == "/etc/crontab" || p == "/etc/anacrontab") return true;
  static constexpr std::string_view kPrefixes[] = {
      "/etc/cron.d/",       "/etc/cron.daily/",  "/etc/cron.hourly/", "/etc/cron.weekly/",
      "/etc/cron.monthly/", "/etc/cron.yearly/", "/var/spool/cron/"};
  for (std::string_view pre : kPrefixes) {
    if (p.starts_with(pre)) return true;
  }
  return false;
}

std::vector<std::string> CronTab::Environment() const {
  // An empty agent PATH falls back to the fixed list; LANG=C keeps the program's messages
  // untranslated, which the "no crontab for" match relies on.
  return {"PATH=" + (path_env_.empty() ? std::string("/usr/bin:/usr/sbin:/bin:/sbin") : path_env_),
          "LANG=C", "TERM=dumb", "TZ=UTC"};
}

Result<std::string> CronTab::RunCrontab(const Context& ctx, const std::string& user,
                                        const std::string& op, std::optional<std::string> input,
                                        bool not_found_is_distinct) const {
  // A user name is one argv element, never parsed by a shell; a leading "-" could still read as
  // an option, so such names are refused.
  if (user.empty() || user.front() == '-' || user.find('\n') != std::string::npos) {
    return NewAgentError("target_user_rejected", "invalid user name");
  }
  ProcessSpec request;
  // The operation is the last argument: "-l" lists, "-r" removes, and "-" installs whatever
  // arrives on standard input.
  request.argv = {program_, "-u", user, op};
  request.env = Environment();
  request.timeout = kCronTimeout;
  request.stdin_data = std::move(input);
  // Output and error are collected together, in the order written: the listing's hash covers
  // both, and failure messages mix them.
  request.stderr_to_stdout = true;
  auto r = runner_.Run(request, ctx);
  if (!r.ok()) return NewAgentError("cron_error", r.error().details);
  const std::string& out = r.value().stdout_data;
  if (r.value().Succeeded()) return out;
  // A timeout is reported before a cancellation, and both before the exit code; exit 1 with output
  // "no crontab for bob" gives "exit status 1: no crontab for bob".
  std::string why = r.value().timed_out   ? "timed out"
                    : r.value().cancelled ? "cancelled"
                                          : "exit status " + std::to_string(r.value().exit_code);
  if (not_found_is_distinct && out.find(kNoCrontab) != std::string::npos) {
    return NewAgentError("file_not_found", why + ": " + out);
  }
  return NewAgentError("cron_error", why + ": " + out);
}

Result<std::string> CronTab::existingCronHash(const Context& ctx, const std::string& user) const {
  ASSIGN_OR_RETURN(std::string listing, RunCrontab(ctx, user, "-l", std::nullopt, true));
  return Sha256Hex(listing);
}

Status CronTab::clearCron(const Context& ctx, const std::string& user) const {
  return RunCrontab(ctx, user, "-r", std::nullopt, true).status();
}

Status CronTab::updateCron(const Context& ctx, const std::string& user, std::string content) const {
  return RunCrontab(ctx, user, "-", std::move(content), false).status();
}

uint32_t ReadUidMin(const std::string& login_defs_path) {
  std::ifstream in(login_defs_path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value, extra;
    // Only lines of exactly two words with the key UID_MIN are used; a third word, a comment
    // marker joined to the key, or a missing value skips the line.
    if (!(words >> key >> value) || (words >> extra) || key != "UID_MIN") continue;
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
    // from_chars refuses a sign, an overflow or trailing characters, so "-5", "99999999999" and
    // "500x" all fall through to the next line.
    if (ec == std::errc() && end == value.data() + value.size()) return uid;
  }
  return 1000;
}

uint32_t SystemUidMin() {
  // Initialised once, thread-safely, on first call; later changes to the file are not seen by this
  // process.
  static const uint32_t uid_min = ReadUidMin("/etc/login.defs");
  return uid_min;
}

bool isCronUserEligible(const std::string& user, uint32_t uid_min, UserLookup& users) {
  if (user.empty()) return false;
  auto uid = users.GetUserId(user);
  // A failed lookup, a uid below uid_min and uid 65534 all make the user ineligible.
  return uid.ok() && uid.value() >= uid_min && uid.value() != 65534;
}

}  // namespace sv::remediation
