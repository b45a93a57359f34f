/*
 * Builds the upgrade command's handler factory and the process helpers it uses. The deps are moved
 * once into a shared const copy that every handler from the factory captures. Settings are read
 * through the store each time base_directory or allowed_hosts is called, not when the factory or
 * the handler is made. CloseDescriptorsOnExec stands apart from the handler and prepares the
 * process for exec.
 */
#include "agent/upgrade_wiring.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "commands/task_upgrade.h"
#include "core/settings_store.h"
#include "os/file_system.h"

namespace sv {

commands::HandlerFactory UpgradeHandlerFactory(UpgradeWiringDeps deps) {
  // The shared copy lives as long as any factory or handler lambda holding it, so handlers made
  // later still see the same deps.
  auto shared = std::make_shared<const UpgradeWiringDeps>(std::move(deps));
  return [shared]() -> std::unique_ptr<commands::TaskHandler> {
    commands::TaskUpgradeDeps d;
    d.clock = shared->clock;
    d.fs = shared->fs;
    d.downloader = shared->downloader;
    d.publisher = shared->publisher;
    // Snapshot is taken at call time, so a settings change made after the handler was built is
    // still seen.
    d.base_directory = [shared] { return shared->settings->Snapshot()->sorvel_directory; };
    d.allowed_hosts = [shared] { return UpgradeAllowedHosts(*shared->settings->Snapshot()); };
    d.temp_directory = [] {
      // An unset TMPDIR gives an empty string rather than a null pointer.
      const char* dir = std::getenv("TMPDIR");
      return std::string(dir != nullptr ? dir : "");
    };
    d.running_executable = RunningExecutablePath;
    d.request_upgrade = shared->request_upgrade;
    return std::make_unique<commands::TaskUpgrade>(std::move(d));
  };
}

std::string RunningExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not add a terminating NUL, hence the explicit length. A result that fills the
  // whole buffer may be cut short, so it is treated like a failure and gives an empty path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void CloseDescriptorsOnExec() {
  // CLOSE_RANGE_CLOEXEC flags descriptors 3 and up in one call without closing them. Any nonzero
  // return falls through to the loop.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  const long max = ::sysconf(_SC_OPEN_MAX);
  // If sysconf fails it returns -1 and the loop does nothing. The 1 << 20 bound keeps a very large
  // limit from making the loop long.
  for (int fd = 3; fd < max && fd < (1 << 20); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace sv
