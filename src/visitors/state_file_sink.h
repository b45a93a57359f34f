// StateFileSink: where the state caches put their PHP files. DirectoryStateFileSink writes them
// into the on-disk runtime-protection directory: each write makes the directory when missing,
// refuses a target that is a symbolic link or not a regular file, and replaces the file
// atomically (temporary file, sync, rename, directory sync) with the policy's mode, so the
// extension never includes a half-written file.
//
// One sink serves every state file of the process: its mutex serialises the existence check,
// the removal and the replacement for all of them.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/file_system.h"

namespace sv::visitors {

class StateFileSink {
 public:
  virtual ~StateFileSink() = default;
  // The file is present in the directory.
  virtual bool Exists(std::string_view name) = 0;
  virtual Status Write(std::string_view name, std::string_view content) = 0;
  // Removes the file; a file that is not there is no error.
  virtual Status Remove(std::string_view name) = 0;
};

struct StateFilePolicy {
  std::string directory;  // the full on-disk directory; empty: nowhere to write
  mode_t file_mode = 0644;
  mode_t directory_mode = 0755;
};

// The policy from the `protect` settings group (JSON text as received): the directory
// rasp.on_disk.dir.parent_dir, or the "share" subdirectory of `state_directory` when that is
// empty, followed by "sorvel-protect"; the file mode rasp.on_disk.file.required_bits_octal (an
// octal text such as "0640"; 0644 when empty or not octal permission bits).
StateFilePolicy StateFilePolicyFromProtect(const std::string& protect_json,
                                           const std::string& state_directory);

class DirectoryStateFileSink : public StateFileSink {
 public:
  // `policy` is read at every call, so a settings change takes effect at the next write.
  DirectoryStateFileSink(FileSystem& fs, std::function<StateFilePolicy()> policy)
      : fs_(fs), policy_(std::move(policy)) {}

  bool Exists(std::string_view name) override;
  // Errors: "state_file_write_failed" with the failing call in the details.
  Status Write(std::string_view name, std::string_view content) override;
  // Errors: "state_file_delete_failed".
  Status Remove(std::string_view name) override;

 private:
  FileSystem& fs_;
  std::function<StateFilePolicy()> policy_;
  std::mutex mu_;
};

}  // namespace sv::visitors
