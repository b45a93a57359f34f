// The "upgrade" command (TaskUpgrade): replaces the running agent with a new build. The command's
// one directive names the build (`source_url`, an https URL on one of the allowed repository
// hosts, without credentials or port) and its digest (`source_sha256`, 64 lower-case hex
// digits). The handler reuses the stored copy "<base>sorvel-agent-<sha256>/sorvel-agent" when
// its digest matches, otherwise downloads the build (no redirects, at most kUpgradeSizeLimit
// bytes) into a temporary file "sorvel-agent-upgrade-*" of the temporary directory, checks the
// digest and installs it: copied into a temporary name inside the version directory, checked
// again, made executable and renamed into place, so the version directory never holds a
// partly written image. Older version directories are removed first, except the one being
// installed and the one the process runs from.
//
// On success the handler reserves the upgrade (RequestUpgrade: the run mode moves to "upgrade"
// only from "running", so a stop that came first wins), then uploads the success response
// itself, waiting at most kUpgradeResponseDeadline, and returns: the supervision loop replaces
// the process image only after the command workers are joined, so the cloud has the answer
// before the new image starts. Every failure answers through the response queue (one
// unsuccessful item and the context {"error": code}); the running version stays and nothing
// is retried.
//
// Thread safety: a TaskUpgrade serves one command; the deps it points to must be safe to use
// from the command's worker and outlive it. The free functions are stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/http_download.h"
#include "commands/task.h"
#include "commands/task_processor.h"
#include "os/file_system.h"

namespace sv::commands {

// The largest build accepted, downloaded or hashed.
inline constexpr int64_t kUpgradeSizeLimit = 1'000'000'000;
// How long the success response may take to reach the store before the upgrade goes ahead.
inline constexpr Duration kUpgradeResponseDeadline = std::chrono::seconds(30);
inline constexpr std::string_view kVersionDirPrefix = "sorvel-agent-";
inline constexpr std::string_view kVersionFileName = "sorvel-agent";
inline constexpr std::string_view kUpgradeTempPrefix = "sorvel-agent-upgrade-";

struct TaskUpgradeDeps {
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;
  // GETs without following redirects, https only (production: a CurlDownloader so configured).
  FileDownloader* downloader = nullptr;
  TaskResponsePublisher* publisher = nullptr;
  // The base directory (`sorvel_directory`), read when the command runs.
  std::function<std::string()> base_directory;
  // The allowed download hosts, lower case (UpgradeAllowedHosts of the settings).
  std::function<std::vector<std::string>()> allowed_hosts;
  // Where the download is staged: TMPDIR, or "/tmp" when it is empty.
  std::function<std::string()> temp_directory;
  // The path of the running executable (empty when unknown): its version directory is kept.
  std::function<std::string()> running_executable;
  // Sets the upgrade target and the run mode "upgrade"; false when the process is already
  // stopping (the run mode was no longer "running").
  std::function<bool(const std::string& target)> request_upgrade;
};

// True when `url` is "https://HOST/PATH..." with HOST (lower-cased) in `allowed_hosts`: no
// credentials, no port, a path that begins with "/", and only printable ASCII that URL
// parsers agree on (no blanks, backslashes or quotes).
bool isValidSourceUrl(std::string_view url, const std::vector<std::string>& allowed_hosts);

// True for exactly 64 lower-case hexadecimal digits.
bool IsSourceSha256(std::string_view digest);

// The lower-case hex SHA-256 of the regular file at `path` (opened without following a final
// link and without blocking), at most `limit` bytes: a larger file is an error.
Result<std::string> Sha256OfFile(FileSystem& fs, const std::string& path, int64_t limit);

struct UpgradeCopyResult {
  int64_t bytes = 0;
  std::string sha256_hex;
};

// Copies the file `source` to `target`: makes the target's directory (mode 0700, with missing
// parents), writes a temporary file beside the target, syncs it, gives it mode 0700 and
// renames it over `target`. When `expected_sha256` is not empty, the copied bytes must have
// that digest ("mismatched_sha256" otherwise) before anything is renamed. On any failure the
// temporary file is removed and `target` is left as it was.
Result<UpgradeCopyResult> UpgradeCopy(FileSystem& fs, const std::string& source,
                                      const std::string& target,
                                      std::string_view expected_sha256 = {});

// Removes every directory of `directory` named kVersionDirPrefix + 64 lower-case hex digits
// except the names in `keep`; returns how many it removed. Failures are logged and skipped.
int RemoveOldAgentVersions(FileSystem& fs, const std::string& directory,
                           const std::vector<std::string>& keep);

// Logs "Agent failed in-place upgrade" and sends one response with one unsuccessful item
// (with `directive` when given) whose `error` is `code`, and the context {"error": code}, plus
// "cause" when `cause` is not empty.
void TaskUpgradeFail(Channel<TaskResponse>& responses, const TaskObj& task,
                     const Directive* directive, std::string_view code, std::string_view cause,
                     const Clock& clock);

class TaskUpgrade final : public TaskHandler {
 public:
  explicit TaskUpgrade(TaskUpgradeDeps deps) : d_(std::move(deps)) {}
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) override;

 private:
  TaskUpgradeDeps d_;
};

}  // namespace sv::commands
