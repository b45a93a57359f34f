// Quarantine: moving a malicious file out of its owner's reach (or deleting it when no
// quarantine directory is configured), whole-directory removal, and the helpers the remediation
// commands share: fd-anchored directory opening, generated names, the quarantined record.
//
// Every step works through descriptors: the file's parent directory and the quarantine
// directory are opened component by component without following links, the file is checked
// against the identity (device, inode) the command admitted right before it is moved, and the
// rename (or copy) is made relative to the opened directories. A per-user quarantine directory
// must be a real directory owned by that user or by root; anything else (a link, another user's
// directory) makes the per-user step fail and the global directory is used instead. A copy is
// only reported as quarantined once the original is gone; otherwise the copy is removed.
//
// Thread safety: the functions keep no state; Quarantiner holds only references and may be
// used from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "core/config.h"
#include "file/agent_file.h"
#include "os/unique_fd.h"

namespace sv::remediation {

inline constexpr std::string_view kNoScanBaseDetails = "scanbase missing or misconfigured";
inline constexpr size_t kMaxNameBytes = 255;

// The user state cache's remediation counts (owned elsewhere; locks itself).
class RemediationCounts {
 public:
  virtual ~RemediationCounts() = default;
  virtual void Inc(const std::string& user) = 0;
  virtual void Dec(const std::string& user) = 0;
};
// Increments / decrements unless the owner is empty or "unknown"; `counts` may be null.
void CountOwner(RemediationCounts* counts, const std::string& owner, bool increment);

// The target-state check of a file command: the file's current record and the prior record
// from its metadata, checked against the target's expectations (sha256 mismatch gives
// "non_matching_sha256"). On failure `current`/`prior` hold what could be built.
struct TargetState {
  file::AgentFile current;
  std::shared_ptr<const file::PriorAgentFileState> prior;
  Status status;
};
using TaskFileStateFn = std::function<TargetState(const Context& ctx, const std::string& path,
                                                  const commands::TaskFile& target)>;
// The check of an environment that was given none: every file fails ("file_read_error").
// The agent builds the real one with MakeTaskFileStateFn (target_state.h).
TargetState NoTaskFileState(const Context& ctx, const std::string& path,
                            const commands::TaskFile& target);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Lower-case hex SHA-256 of an open file's content (read from offset 0).
Result<std::string> Sha256OfFd(int fd);

// The prior record of `f` (path, status, hash, size); null for an empty record.
std::shared_ptr<file::PriorAgentFileState> ToPriorState(const file::AgentFile& f);
// Sets the record's status. "none" also removes the legacy status attribute and, below
// `agent_dir` (when not empty), the file's legacy "log" and "block" marker files
// ("file_attr_remove_error", "file_delete_error").
Status ResetStatus(file::AgentFile& f, std::string_view status, std::string_view agent_dir);
// Removes the legacy marker file of `kind` for `path`; a missing marker is no error.
Status RemoveEncodedPath(std::string_view agent_dir, std::string_view kind, std::string_view path);
// Removes the "log" marker, then the "block" marker.
Status ResetNoAttrFiles(std::string_view agent_dir, std::string_view path);

// Opens the directory `path` (absolute) from "/" one component at a time with O_NOFOLLOW, so
// no component may be a symbolic link. With `create_mode`, missing components are created with
// that mode (owned by the agent) and `created` tells whether the last one was made.
Result<UniqueFd> OpenDirNoFollow(std::string_view path, std::optional<mode_t> create_mode = {},
                                 bool* created = nullptr);
// The parent directory of `path` opened as above, and the final name.
Result<std::pair<UniqueFd, std::string>> OpenParentNoFollow(std::string_view path);

// "<base>_<8 random chars of a-h0-8>", the base name truncated (at a UTF-8 boundary) so the
// result fits 255 bytes. Empty for a path ending in "/".
std::string generateFilename(std::string_view path);
// `base_name` + `suffix` cut to the name limit, keeping the suffix whole.
std::string FitName(std::string_view base_name, std::string_view suffix);

std::string GetScanRoot(std::string_view scan_base_path, std::string_view path);

struct QuarantineMove {
  std::string location;         // empty when the file was deleted
  int64_t quarantine_time = 0;  // Unix seconds written to the attribute; 0 when deleted
};

class Quarantiner {
 public:
  // `clock` gives the wall time written into the quarantine attribute.
  explicit Quarantiner(const Clock& clock) : clock_(clock) {}

  Result<QuarantineMove> performFileQuarantine(const file::AgentFile* record,
                                               const SorvelConfig* base) const;

  // (quarantined record, prior record).
  std::pair<file::AgentFile, std::shared_ptr<file::PriorAgentFileState>> QuarantineSuccessState(
      const file::AgentFile& record, const QuarantineMove& move) const;

 private:
  Result<QuarantineMove> performUserQuarantine(int src_dir, const std::string& name,
                                               const file::AgentFile& record,
                                               const SorvelConfig& base) const;
  Result<QuarantineMove> performGlobalQuarantine(int src_dir, const std::string& name,
                                                 const file::AgentFile& record,
                                                 const SorvelConfig& base) const;
  // Moves src_dir/name into dst_dir under a generated name (rename, or copy + unlink).
  Result<QuarantineMove> MoveInto(int src_dir, const std::string& name,
                                  const file::AgentFile& record, int dst_dir,
                                  const std::string& dst_dir_path) const;

  const Clock& clock_;
};

// Directory quarantine (removal). Validation against the configured scan bases; never crosses
// a mount and refuses "/virtfs".
Status isValidQuarantineDirectory(std::string_view directory,
                                  const std::vector<SorvelConfig>& bases);
struct DirQuarantineOutcome {
  std::optional<file::AgentFile> record;
  Status status;
};
DirQuarantineOutcome quarantineDirectory(const Context& ctx, std::string_view directory,
                                         const std::vector<SorvelConfig>& bases);

}  // namespace sv::remediation
