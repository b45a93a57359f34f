// The "upgrade" command's place in the agent: the handler factory with its production parts
// (the https-only downloader that never follows redirects, the settings' base directory and
// allowed hosts, TMPDIR, the running executable) and the hand-off to the run mode; and the
// last step before the supervision loop replaces the process image.
//
// Thread safety: the factory and the handlers it makes may be used from any thread; the
// objects the deps point to must outlive them.
#pragma once

#include <functional>
#include <string>

#include "commands/task_processor.h"

namespace sv {

class Clock;
class FileSystem;
class FileDownloader;
class SettingsStore;

struct UpgradeWiringDeps {
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;
  FileDownloader* downloader = nullptr;  // https only, no redirects
  commands::TaskResponsePublisher* publisher = nullptr;
  SettingsStore* settings = nullptr;
  // RunModeState::RequestUpgrade of the process.
  std::function<bool(const std::string& target)> request_upgrade;
};

commands::HandlerFactory UpgradeHandlerFactory(UpgradeWiringDeps deps);

// The path of the running executable, or empty when /proc cannot tell.
std::string RunningExecutablePath();

// Marks every descriptor above standard error close-on-exec, so the new image starts with none
// of the old one's files and sockets (a listening socket left open would keep the new process
// from binding its own).
void CloseDescriptorsOnExec();

}  // namespace sv
