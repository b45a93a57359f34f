// The file state records: AgentFile (what a file is now), PriorAgentFileState (what the agent
// recorded in the file's metadata attribute when it last hashed it), AgentFileContext and Hash,
// with the exact JSON the cloud reads.
//
// Records are plain values owned by the one task that evaluates them. The current record's
// xattr_supported shares the prior record's flag through a shared pointer, so either may
// outlive the other.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "file/location.h"
#include "file/xattr_metadata.h"

namespace sv::file {

struct Hash {
  std::string sha256;  // lower-case hex, empty when unknown
  void ToJson(JsonWriter& w) const;
};

struct AgentFileContext {
  std::string leading_bytes;  // at most 8
  std::map<std::string, bool> file_flags;
  bool from_cache = false;
  bool updated_cache = false;
  bool location_hash_miss = false;
  bool location_hash_mismatch = false;
  bool location_hash_mismatch_noop = false;
  void ToJson(JsonWriter& w) const;
};

struct PriorAgentFileState {
  std::string path;
  uint8_t version = 0;
  uint64_t location_hash = 0;
  Hash hash;
  std::string status;
  // Shared with the current record built from this state.
  std::shared_ptr<bool> xattr_supported = std::make_shared<bool>(false);
  bool status_state_held = false;
  int64_t ctime = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  int64_t processing_time = 0;
  bool magic_byte_mismatch = false;
  std::string leading_bytes;
  mutable std::optional<bool> volatile_memo;

  // Copies the decoded attribute in (ctime stays 0 for version 3).
  void FillFrom(const XattrMetadata& m);
  bool IsEmpty() const { return hash.sha256.empty(); }
  bool IsVolatileXattrPath() const;
  // False when no location hash was recorded; version 3 compares 64 bits, older ones 32.
  bool LocationHashMatches(const LocationHashValue& loc) const;
  bool LocationHashMismatch(const LocationHashValue& loc) const;
  void ToJson(JsonWriter& w) const;
};

struct AgentFile {
  std::string path;
  std::string encoded_path;  // Base64 of the path's bytes
  int64_t size = 0;
  Hash hash;
  uint32_t mode = 0;  // permission bits only
  std::string type;   // "file", "dir", "symlink" or empty
  std::string target_path;
  uint32_t owner_id = 0;
  uint32_t group_id = 0;
  std::string owner;
  std::string group;
  int64_t ctime = 0;     // Unix ms
  int64_t mod_date = 0;  // Unix ms
  std::string status;
  std::string quarantine_location;
  int64_t quarantine_time = 0;
  std::string original_location;
  int64_t activations = 0;
  bool magic_byte_mismatch = false;
  std::shared_ptr<bool> xattr_supported;  // null: unknown
  AgentFileContext context;
  uint64_t inode = 0;
  uint64_t dev = 0;

  bool IsEmpty() const { return path.empty() && hash.sha256.empty(); }
  void ToJson(JsonWriter& w) const;
};

// Unix ms of a stat time, truncated.
inline int64_t TimespecMs(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Names a uid or gid; "unknown" when the lookup fails.
using NameLookup = std::string (*)(uint32_t id);
std::string LookupUserName(uint32_t uid);  // through the cached system lookups
std::string LookupGroupName(uint32_t gid);

// Fills times, size, mode, type (and the link target of a symbolic link, one readlink), owner,
// inode and device from `st`.
void EnrichFromStat(AgentFile& f, const struct stat& st, NameLookup user = LookupUserName,
                    NameLookup group = LookupGroupName);
AgentFile NewAgentFileFromStat(const std::string& path, const struct stat& st,
                               NameLookup user = LookupUserName,
                               NameLookup group = LookupGroupName);

}  // namespace sv::file
