// RaspOnDiskFiles: the files of the on-disk runtime-protection directory (the loader and the two
// state files), written and policed through directory descriptors. Every step below the parent
// directory is relative to an open descriptor and never follows a link: a directory swapped for a
// symbolic link is refused (its target is neither read, written nor emptied), and removals are
// unlinkat calls on the directory that was checked. A parent directory that already existed is
// left as it is (owner and mode); one the agent creates, and the runtime-protection directory
// itself, are brought to the directory policy.
//
// Files are written beside the directory (in the staging directory), synced, given the file
// policy's owner and mode through their descriptor, checked, then renamed into place, so the
// extension never includes a half-written file. One mutex (the on-disk files lock) serialises the
// final checks and renames, the compliance check, the deactivation, and the state-file existence
// checks and removals.
//
// Errors are kRaspOnDiskError with the failure's text in the details.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "os/file_system.h"
#include "protect/on_disk_settings.h"
#include "visitors/state_file_sink.h"

namespace sv::protect {

// Where the files go and the policies they follow, resolved from the settings.
struct RaspOnDiskLocation {
  std::string parent;   // the parent directory
  std::string full;     // parent + "sorvel-protect"
  std::string staging;  // parent + ".sorvel-protect-tmp"
  std::string loader;   // the loader file name
  RaspOnDiskPolicy dir_policy;
  RaspOnDiskPolicy file_policy;
};
RaspOnDiskLocation LocateRaspOnDisk(const RaspOnDiskSettings& s,
                                    const std::string& state_directory);

class RaspOnDiskFiles {
 public:
  static constexpr size_t kMaxDirectoryEntries = 4096;

  // `fs` and `clock` must outlive the object. The clock's wall time ages leftover staged files.
  RaspOnDiskFiles(FileSystem& fs, const Clock& clock) : fs_(fs), clock_(clock) {}

  // The runtime-protection directory exists (it is created with its parent when missing), is a
  // real directory and follows the directory policy.
  Status AssertDirectoryCompliant(const RaspOnDiskLocation& loc);
  // Writes `content` as `name` in the runtime-protection directory (see the header comment).
  Status CreateOrReplaceFile(const RaspOnDiskLocation& loc, std::string_view name,
                             std::string_view content);
  // The directory and the loader follow the policies, the state file of each enabled cache is
  // there and follows the file policy, and nothing else is in the directory but state files of
  // disabled caches, which are then removed ("rasp_on_disk_stale_visitor_cache_removed",
  // "rasp_on_disk_stale_user_cache_removed").
  Status AssertCompliant(const RaspOnDiskLocation& loc, bool visitor_enabled, bool user_enabled);
  // Empties the runtime-protection directory when it is a real directory; failures are ignored.
  void Deactivate(const RaspOnDiskLocation& loc);

  // For the state files: presence, and removal (a missing file is no error).
  bool Exists(const RaspOnDiskLocation& loc, std::string_view name);
  Status Remove(const RaspOnDiskLocation& loc, std::string_view name);

 private:
  FileSystem& fs_;
  const Clock& clock_;
  std::mutex mu_;  // the on-disk files lock
};

// The state caches' sink on the on-disk directory: the location is read at every call, so a
// settings change takes effect at the next write.
class RaspStateFileSink final : public visitors::StateFileSink {
 public:
  RaspStateFileSink(RaspOnDiskFiles& files, std::function<RaspOnDiskLocation()> location)
      : files_(files), location_(std::move(location)) {}
  bool Exists(std::string_view name) override { return files_.Exists(location_(), name); }
  Status Write(std::string_view name, std::string_view content) override {
    return files_.CreateOrReplaceFile(location_(), name, content);
  }
  Status Remove(std::string_view name) override { return files_.Remove(location_(), name); }

 private:
  RaspOnDiskFiles& files_;
  std::function<RaspOnDiskLocation()> location_;
};

}  // namespace sv::protect
