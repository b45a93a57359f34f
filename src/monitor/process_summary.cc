/*
 * Writes the process record, its executable-file facts and its content context as JSON through
 * JsonWriter, mostly omitting zero, empty or false members. It also holds the record's small
 * rules: adding associated hashes under a limit, judging whether a process runs under a system
 * account, and choosing the short title. ToJsonText wraps ToJson to produce a string.
 */
#include "monitor/process_summary.h"

namespace sv::monitor {

void FileContext::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("size", size);
  w.OptionalMember("magic_byte_mismatch", magic_byte_mismatch);
  w.BytesOmitEmpty("leading_bytes_encoded", leading_bytes);
  w.BoolOmitFalse("executable_missing", executable_missing);
  w.OptionalMember("executable_stale", executable_stale);
  w.OptionalMember("executable_ctime_stale", executable_ctime_stale);
  w.EndObject();
}

void ProcessFile::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("inode", inode);
  // The hash object is left out while the file's hash is unknown, for example when the executable
  // is missing.
  if (!sha256.empty()) {
    w.Key("hash");
    w.BeginObject();
    w.Member("sha256", sha256);
    w.EndObject();
  }
  w.IntOmitZero("size", size);
  w.IntOmitZero("mode", mode);
  w.IntOmitZero("uid", uid);
  w.IntOmitZero("gid", gid);
  w.StringOmitEmpty("owner", owner);
  w.StringOmitEmpty("group", group);
  w.IntOmitZero("ctime", ctime_ms);
  w.IntOmitZero("mtime", mtime_ms);
  // The context object is written every time, even when all of its members are omitted.
  w.Key("context");
  context.ToJson(w);
  w.EndObject();
}

void ProcessSummary::ToJson(JsonWriter& w) const {
  // Skips empty id lists, so a record without uids or gids has no such array.
  auto ids = [&](std::string_view key, const std::vector<uint32_t>& v) {
    if (v.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (uint32_t id : v) w.Uint(id);
    w.EndArray();
  };
  w.BeginObject();
  w.IntOmitZero("pid", pid);
  w.IntOmitZero("parent_pid", parent_pid);
  w.IntOmitZero("inode", inode);
  w.IntOmitZero("start", start_ms);
  // running is always written, even when false, unlike most members.
  w.Member("running", running);
  w.StringOmitEmpty("title", title);
  w.StringOmitEmpty("executable", executable);
  w.StringOmitEmpty("cmdline", cmdline);
  w.StringOmitEmpty("cwd", cwd);
  w.StringOmitEmpty("username", username);
  w.StringOmitEmpty("group", group);
  ids("uids", uids);
  ids("gids", gids);
  w.IntOmitZero("heap_in_use", heap_in_use);
  w.IntOmitZero("stack_in_use", stack_in_use);
  w.IntOmitZero("vsz", vsz);
  w.IntOmitZero("rss", rss);
  w.DoubleOmitZero("cpu_average", cpu_average);
  w.IntOmitZero("terminated", terminated_ms);
  // The image hash object is always present, even with an empty sha256.
  w.Key("hash");
  w.BeginObject();
  w.Member("sha256", sha256);
  w.EndObject();
  w.Key("context");
  context.ToJson(w);
  w.Key("file");
  file.ToJson(w);
  // The associated hashes become an object keyed by hash with empty values, in the sorted order of
  // std::set.
  w.Key("sha256");
  w.BeginObject();
  for (const std::string& h : associated_sha256) {
    w.Key(h);
    w.BeginObject();
    w.EndObject();
  }
  w.EndObject();
  w.IntOmitZero("last_inspection", last_inspection_ms);
  w.EndObject();
}

std::string ProcessSummary::ToJsonText() const {
  JsonWriter w;
  ToJson(w);
  return w.Take();
}

bool ProcessSummary::Associate(const std::string& hex, size_t limit) {
  // Rejects empty, duplicate and over-limit hashes. With limit 2 and two hashes held, a third new
  // hash returns false and is dropped.
  if (hex.empty() || associated_sha256.count(hex) != 0 || associated_sha256.size() >= limit) {
    return false;
  }
  associated_sha256.insert(hex);
  return true;
}

bool ProcessSummary::IsPrivileged(uint32_t uid_min) const {
  // Needs both the real and the effective uid, so one or none means not privileged.
  if (uids.size() < 2) return false;
  // Testing uid 0 keeps root privileged even when uid_min is 0. With uid_min 1000, uid 999 counts
  // and uid 1000 does not.
  auto is_system_uid = [&](uint32_t uid) { return uid == 0 || uid < uid_min; };
  return is_system_uid(uids[0]) || is_system_uid(uids[1]);
}

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ProcessTitle(const std::string& stat_name, const std::string& executable,
                         const std::vector<std::string>& args) {
  // A 15-character stat name may have been cut by the kernel, so it falls through to the
  // executable. "a) b (c" (7 characters) is returned as is.
  if (!stat_name.empty() && stat_name.size() < 15) return stat_name;
  if (!executable.empty()) return BaseName(executable);
  // With neither an executable nor arguments, the stat name is returned even when empty or
  // possibly cut.
  if (args.empty()) return stat_name;
  std::string base = BaseName(args[0]);
  // An argument ending in '/' has an empty base name, so the whole argument is used.
  return base.empty() ? args[0] : base;
}

}  // namespace sv::monitor
