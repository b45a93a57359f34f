// Safe access to files that hosted users control, for the operations that change them
// (quarantine, clean, lock, reset). Opens never follow a final symbolic link and never block
// (a FIFO cannot hang the agent); the opened descriptor must be a regular file and, when the
// caller admitted the file earlier, the same device and inode, before blocking mode is restored.
// Owner and mode are changed through descriptors in an order that never widens access, with
// rollback on failure. All failures are AgentError values:
//   file_is_symlink, file_not_found, file_not_regular ("refusing to operate on a non-regular
//   file"), file_race_detected ("path no longer refers to the inode verified at task start"),
//   file_read_error, file_write_error, file_mode_set_error, file_owner_set_error,
//   directory_not_found, parent_is_symlink, directory_is_symlink.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/error.h"
#include "os/fs.h"
#include "os/unique_fd.h"

namespace sv {

inline constexpr std::string_view kNonRegularDetails = "refusing to operate on a non-regular file";
inline constexpr std::string_view kRaceDetails =
    "path no longer refers to the inode verified at task start";

// Opens `path` read-only without following a final link. With `admitted`, the opened file must
// be that device and inode (file_race_detected otherwise).
Result<UniqueFd> openRegularFileNoFollow(std::string_view path,
                                         std::optional<FileIdentity> admitted = std::nullopt);
// The stat of the file opened as above; the descriptor is closed.
Result<struct stat> statRegularFileNoFollow(std::string_view path);
// Opens write-only, creating with `perm` when absent, and truncates. A file with more than one
// link is refused before truncation: truncating through a planted hard link would destroy
// another file.
Result<UniqueFd> openOrCreateRegularFileNoFollow(std::string_view path, mode_t perm);

// Nothing to check when `record` is absent or its inode is 0.
Status assertSameFileIdentity(std::string_view path, std::optional<FileIdentity> record);
Status assertSameFileIdentityOn(int fd, std::optional<FileIdentity> record);

Status setOwnershipNoFollow(std::string_view path, uid_t uid, gid_t gid);
Status setOwnershipModeNoFollow(std::string_view path, uid_t uid, gid_t gid, mode_t mode);
// Narrows the mode first, then chowns, then widens; rolls back what it did on failure.
Status setOwnershipModeOn(int fd, uid_t uid, gid_t gid, mode_t mode);
Status setDirectoryOwnershipNoFollow(std::string_view path, uid_t uid, gid_t gid);

struct ParentAttrs {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // for a child file: (dir mode & 0664) | 0640
};
Result<ParentAttrs> ParentAttributes(std::string_view path);
Status AssertParentOwnership(std::string_view path);
Status assertParentOwnershipOn(int fd, std::string_view path);

}  // namespace sv
