// The agent's own directories: the base (cache) directory with "cmdqueue", "quarantine" and
// "tmp", the state directory that holds the fingerprint, and the move of a fingerprint left in
// the base directory by older installations.
//
// The base directory path is used by plain concatenation with relative names, so it ends with
// "/". Failures are values; the caller decides which are fatal.
//
// Thread safety: the functions hold no state; run them at start-up before workers exist.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/file_system.h"

namespace sv {

// Creates the base directory (with parents, mode 0700) when it is missing, then "cmdqueue",
// "quarantine" and "tmp" inside it (mode 0700, failures ignored). The error's code is the fatal
// message: "Sorvel base directory does not exist: <dir>" when it could not be created or its
// status could not be read, "Sorvel base directory is not a directory: <dir>" when it is
// something else.
Status MakeStandardDirectories(FileSystem& fs, const std::string& base_dir);

// Creates `dir` with its parents (mode 0711), forces mode 0711 and checks the result. Errors
// (code "state_directory_error"): "<dir> is not a directory", "<dir> permissions are 0755, want
// 0711". When `dir` lies strictly inside `default_dir`, `default_dir` gets the same treatment
// first.
Status ensureSorvelStateDirectory(FileSystem& fs, const std::string& dir,
                                  const std::string& default_dir);

// Copies `source` to `target`, following no link on either side; a target that is created gets
// mode 0600. A failed write removes the target ("file_write_error"); a failed open or read is
// "file_read_error" / "file_open_error".
Status CopyFile(FileSystem& fs, const std::string& source, const std::string& target);

// Moves "<base_dir>.sorvelfp" into the state directory when only the base directory has one.
// Returns the directory whose ".sorvelfp" the agent should use. `state_dir_usable` is false when
// the state directory could not be prepared (the base directory is used then).
std::string MigrateFingerprint(FileSystem& fs, const std::string& base_dir,
                               const std::string& state_dir, bool state_dir_usable);

// "a/b" + "c" with exactly one "/" between them.
std::string JoinDir(std::string_view dir, std::string_view name);

}  // namespace sv
