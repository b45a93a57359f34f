// The user crontab helpers: list (and hash), remove and install a user's crontab through the
// system's /usr/bin/crontab, run without a shell, with a fixed environment and a 10-second time
// limit; and the list of system cron paths that automatic remediation never touches.
//
// Thread safety: CronTab holds only a reference to the process runner; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "file/user_lookup.h"
#include "os/process_runner.h"

namespace sv::remediation {

inline constexpr char kCrontabProgram[] = "/usr/bin/crontab";

// Whether `path` (compared in lower case) is one of the system's cron files.
bool isKnownCronFilepath(std::string_view path);

class CronTab {
 public:
  // `path_env` is the agent's PATH; empty means the fixed default.
  CronTab(ProcessRunner& runner, std::string path_env, std::string program = kCrontabProgram)
      : runner_(runner), path_env_(std::move(path_env)), program_(std::move(program)) {}

  // Lower-case hex SHA-256 of the output of `crontab -u user -l`, standard output and error
  // together as the program wrote them. A user without a crontab gives "file_not_found"; any
  // other failure "cron_error" with "<error>: <output>".
  Result<std::string> existingCronHash(const Context& ctx, const std::string& user) const;
  Status clearCron(const Context& ctx, const std::string& user) const;
  Status updateCron(const Context& ctx, const std::string& user, std::string content) const;

  // The environment children get.
  std::vector<std::string> Environment() const;

 private:
  Result<std::string> RunCrontab(const Context& ctx, const std::string& user, const std::string& op,
                                 std::optional<std::string> input,
                                 bool not_found_is_distinct) const;

  ProcessRunner& runner_;
  std::string path_env_;
  std::string program_;
};

// A regular user: the name resolves, through the cached and time-limited lookup of `users`, to
// a uid at least `uid_min` (UID_MIN of /etc/login.defs). A lookup that fails or hangs past its
// limit makes the user ineligible.
bool isCronUserEligible(const std::string& user, uint32_t uid_min, UserLookup& users);
// UID_MIN from a login.defs file: the first line of exactly two words "UID_MIN <decimal>"
// (lines that do not parse are skipped); 1000 when there is none or the file is unreadable.
uint32_t ReadUidMin(const std::string& login_defs_path);
// UID_MIN of /etc/login.defs, read once per process.
uint32_t SystemUidMin();

}  // namespace sv::remediation
