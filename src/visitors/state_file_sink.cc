/*
 * Turns the protect settings into a directory and a file mode, then writes or removes state files
 * there through the injected FileSystem. Every call re-reads the policy first. Path building and
 * directory creation happen before the mutex is taken; the stat, the unlink and the atomic replace
 * happen under it.
 */
#include "visitors/state_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "os/file_util.h"

namespace sv::visitors {
namespace {

// Adds a slash only when missing: "/var/lib/sv" and "/var/lib/sv/" joined with "share" both give
// "/var/lib/sv/share".
std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// Walks nested members one key at a time and returns null as soon as a step finds nothing.
const nlohmann::json* Path(const nlohmann::json& root,
                           std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = &root;
  for (std::string_view k : keys) {
    at = FindMember(*at, k);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string StringAt(const nlohmann::json& root, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* v = Path(root, keys);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

StateFilePolicy StateFilePolicyFromProtect(const std::string& protect_json,
                                           const std::string& state_directory) {
  nlohmann::json protect = nlohmann::json::object();
  if (!protect_json.empty()) {
    auto parsed = ParseJson(protect_json);
    if (parsed.ok()) protect = std::move(parsed).value();
  }
  StateFilePolicy policy;
  std::string parent = StringAt(protect, {"rasp", "on_disk", "dir", "parent_dir"});
  // Example: with no parent_dir and state_directory "/var/lib/sv", the directory becomes
  // "/var/lib/sv/share/sorvel-protect".
  if (parent.empty()) parent = Join(state_directory, "share");
  policy.directory = Join(parent, "sorvel-protect");
  const std::string bits = StringAt(protect, {"rasp", "on_disk", "file", "required_bits_octal"});
  // Accepts at most five octal digits with a value no greater than 07777: "0640" gives 0640, while
  // "8" or "77777" leave the default 0644.
  if (!bits.empty() && bits.size() <= 5 &&
      bits.find_first_not_of("01234567") == std::string::npos) {
    const unsigned long mode = std::stoul(bits, nullptr, 8);
    if (mode <= 07777) policy.file_mode = static_cast<mode_t>(mode);
  }
  return policy;
}

bool DirectoryStateFileSink::Exists(std::string_view name) {
  const StateFilePolicy policy = policy_();
  if (policy.directory.empty()) return false;
  std::lock_guard lock(mu_);
  // With AT_SYMLINK_NOFOLLOW, a symbolic link counts as present; any stat failure reads as absent.
  return fs_.FstatAt(AT_FDCWD, Join(policy.directory, name), AT_SYMLINK_NOFOLLOW).ok();
}

Status DirectoryStateFileSink::Write(std::string_view name, std::string_view content) {
  const StateFilePolicy policy = policy_();
  if (policy.directory.empty()) {
    return MakeAgentError("state_file_write_failed", "no on-disk directory");
  }
  auto made = MakeDirectoryPath(fs_, policy.directory, policy.directory_mode);
  if (!made.ok()) return MakeAgentError("state_file_write_failed", made.error().Message());
  const std::string path = Join(policy.directory, name);
  std::lock_guard lock(mu_);
  auto st = fs_.FstatAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW);
  // A stat failure, such as a missing file, lets the write go ahead; only an existing entry that
  // is not a regular file, a symbolic link included, is refused.
  if (st.ok() && !S_ISREG(st.value().st_mode)) {
    return MakeAgentError("state_file_write_failed", path + " is not a regular file");
  }
  auto replaced = ReplaceFileAtomically(fs_, path, content, policy.file_mode);
  if (!replaced.ok()) return MakeAgentError("state_file_write_failed", replaced.error().Message());
  return Status::Ok();
}

Status DirectoryStateFileSink::Remove(std::string_view name) {
  const StateFilePolicy policy = policy_();
  if (policy.directory.empty()) return Status::Ok();
  std::lock_guard lock(mu_);
  auto removed = fs_.UnlinkAt(AT_FDCWD, Join(policy.directory, name), 0);
  // A file that is already gone counts as removed; flag 0 unlinks a file, not a directory.
  if (!removed.ok() && removed.error().err != ENOENT) {
    return MakeAgentError("state_file_delete_failed", removed.error().Message());
  }
  return Status::Ok();
}

}  // namespace sv::visitors
