/*
 * Writes the file records as JSON and fills a current record from a stat result. Each ToJson
 * writes one object through the JsonWriter, leaving out zero, false or empty members where the
 * Omit calls are used. The prior state copies the decoded metadata attribute and compares its
 * stored location hash at the width its version implies, while EnrichFromStat turns stat fields,
 * link targets and owner names into an AgentFile.
 */
#include "file/agent_file.h"

#include <unistd.h>

#include "base/base64.h"
#include "file/user_lookup.h"

namespace sv::file {

void Hash::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("sha256", sha256);
  w.EndObject();
}

void AgentFileContext::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.BytesOmitEmpty("leading_bytes_encoded", leading_bytes);
  // The flags object appears only when there is at least one flag, whereas from_cache and
  // updated_cache are always written.
  if (!file_flags.empty()) {
    w.Key("flags");
    w.BeginObject();
    for (const auto& [name, value] : file_flags) w.Member(name, value);
    w.EndObject();
  }
  w.Member("from_cache", from_cache);
  w.Member("updated_cache", updated_cache);
  w.BoolOmitFalse("location_hash_miss", location_hash_miss);
  w.BoolOmitFalse("location_hash_mismatch", location_hash_mismatch);
  w.BoolOmitFalse("location_hash_mismatch_noop", location_hash_mismatch_noop);
  w.EndObject();
}

void PriorAgentFileState::FillFrom(const XattrMetadata& m) {
  version = m.version;
  location_hash = m.location_hash;
  hash.sha256 = m.Sha256Hex();
  ctime = m.ctime;
  size = m.size;
  inode = m.inode;
  processing_time = m.processing_time;
  magic_byte_mismatch = m.magic_byte_mismatch;
  leading_bytes = std::string(m.LeadingBytes());
}

bool PriorAgentFileState::IsVolatileXattrPath() const {
  // The answer is kept in a mutable member, so later const calls reuse it even if path has changed
  // since.
  if (!volatile_memo) volatile_memo = file::IsVolatileXattrPath(path);
  return *volatile_memo;
}

bool PriorAgentFileState::LocationHashMatches(const LocationHashValue& loc) const {
  // Zero means no hash was recorded, so this and LocationHashMismatch both return false, letting
  // callers tell "no hash" from "different hash".
  if (location_hash == 0) return false;
  return version > 2 ? location_hash == loc.Hash64() : location_hash == loc.Hash32();
}

bool PriorAgentFileState::LocationHashMismatch(const LocationHashValue& loc) const {
  if (location_hash == 0) return false;
  return !LocationHashMatches(loc);
}

void PriorAgentFileState::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("path", path);
  w.IntOmitZero("version", version);
  w.Member("hash", hash);
  w.Member("status", status);
  // A null pointer is written as false here, while AgentFile writes null for unknown.
  w.Member("xattr_supported", xattr_supported ? *xattr_supported : false);
  w.Member("status_state_held", status_state_held);
  w.IntOmitZero("ctime", ctime);
  w.IntOmitZero("size", size);
  w.IntOmitZero("inode", inode);
  w.IntOmitZero("processing_time", processing_time);
  w.BoolOmitFalse("magic_byte_mismatch", magic_byte_mismatch);
  w.BytesOmitEmpty("encoded_leading_bytes", leading_bytes);
  // Version 0 also takes this branch and the cast keeps only the low 32 bits; newer versions write
  // a decimal string, which keeps all 64 bits for readers that hold JSON numbers as doubles.
  if (version <= 2) {
    w.Member("location_hash", static_cast<uint32_t>(location_hash));
  } else {
    w.Member("location_hash64", std::to_string(location_hash));
  }
  w.EndObject();
}

void AgentFile::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("path", path);
  w.Member("encoded_path", encoded_path);
  w.Member("size", size);
  w.Member("hash", hash);
  w.Member("mode", mode);
  w.StringOmitEmpty("type", type);
  w.StringOmitEmpty("target_path", target_path);
  w.Member("uid", owner_id);
  w.Member("gid", group_id);
  w.StringOmitEmpty("owner", owner);
  w.StringOmitEmpty("group", group);
  w.Member("ctime", ctime);
  w.Member("mtime", mod_date);
  w.StringOmitEmpty("status", status);
  w.StringOmitEmpty("quarantine_location", quarantine_location);
  w.IntOmitZero("quarantine_time", quarantine_time);
  w.StringOmitEmpty("original_location", original_location);
  w.IntOmitZero("activations", activations);
  w.BoolOmitFalse("magic_byte_mismatch", magic_byte_mismatch);
  w.Key("xattr_supported");
  if (xattr_supported) {
    w.Bool(*xattr_supported);
  } else {
    w.Null();
  }
  w.Member("context", context);
  w.EndObject();
}

std::string LookupUserName(uint32_t uid) {
  auto r = GetUsername(uid);
  return r.ok() ? r.value() : "unknown";
}

std::string LookupGroupName(uint32_t gid) {
  auto r = GetGroup(gid);
  return r.ok() ? r.value() : "unknown";
}

void EnrichFromStat(AgentFile& f, const struct stat& st, NameLookup user, NameLookup group) {
  // Times are truncated to milliseconds: 2 s and 999999999 ns give 2999.
  f.mod_date = TimespecMs(st.st_mtim);
  f.size = st.st_size;
  // Masking with 0777 drops the file type and the setuid, setgid and sticky bits, so 0104755
  // becomes 0755.
  f.mode = st.st_mode & 0777;
  if (S_ISREG(st.st_mode)) {
    f.type = "file";
  } else if (S_ISDIR(st.st_mode)) {
    f.type = "dir";
  } else if (S_ISLNK(st.st_mode)) {
    f.type = "symlink";
    char buf[4096];
    // readlink reads the link at path, not the stat result, and adds no terminator, hence the
    // assign with n; a target longer than 4096 bytes is cut, and a failure leaves target_path as
    // it was.
    ssize_t n = readlink(f.path.c_str(), buf, sizeof(buf));
    if (n > 0) f.target_path.assign(buf, static_cast<size_t>(n));
  } else {
    // FIFOs, sockets and devices get an empty type, which StringOmitEmpty leaves out of the JSON.
    f.type.clear();
  }
  f.ctime = TimespecMs(st.st_ctim);
  f.owner_id = st.st_uid;
  f.group_id = st.st_gid;
  f.inode = st.st_ino;
  f.dev = st.st_dev;
  f.owner = user(st.st_uid);
  f.group = group(st.st_gid);
}

AgentFile NewAgentFileFromStat(const std::string& path, const struct stat& st, NameLookup user,
                               NameLookup group) {
  AgentFile f;
  f.path = path;
  // Base64 carries path bytes that are not valid UTF-8 through JSON unchanged.
  f.encoded_path = Base64Encode(path);
  EnrichFromStat(f, st, user, group);
  return f;
}

}  // namespace sv::file
