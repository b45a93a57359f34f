/*
 * Takes a flagged file out of reach by moving it into a quarantine directory or deleting it, and
 * removes whole directories on request. performFileQuarantine opens the file's parent by walking
 * from "/" without following links. It checks the entry against the inode recorded when the task
 * was admitted, then tries the per-user directory, the global directory or deletion, in that
 * order. MoveInto renames the file under a random name and falls back to copy-then-unlink across
 * file systems, rechecking identity before each destructive step. QuarantineSuccessState turns the
 * result into the new record, and the status helpers clear the legacy attribute and marker files.
 */
#include "remediation/quarantine.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/base64.h"
#include "base/hex.h"
#include "base/log.h"
#include "file/safe_file.h"
#include "file/xattr_metadata.h"
#include "os/fs.h"
#include "os/io_error.h"
#include "os/remove_tree.h"
#include "os/xattr.h"
#include "scan/scan_bases.h"

namespace sv::remediation {

namespace {

// Value of the "task" field in every log line written here.
constexpr char kTask[] = "quarantine";
// Removed from the file when its status is reset to "none".
constexpr char kLegacyStatusXattr[] = "user.security.s.status";

// Empty pieces are dropped: "/a//b/" gives {"a", "b"} and "/" gives nothing.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

AgentError FromSys(const SysError& e, std::string_view fallback) {
  return NewIOErrorWithFallback(e, fallback).ToAgentError();
}

// The code for a path component that could not be opened as a directory.
AgentError DirOpenError(const SysError& e) {
  // With O_NOFOLLOW and O_DIRECTORY, a symlink gives ELOOP and a non-directory gives ENOTDIR; both
  // are reported as a link in the parent chain.
  if (e.err == ELOOP || e.err == ENOTDIR) {
    return NewAgentError("parent_is_symlink", e.Message());
  }
  if (e.err == ENOENT) return NewAgentError("file_not_found", e.Message());
  return FromSys(e, "file_read_error");
}

// The file `name` in `dir` must still be the regular file the command admitted.
Result<struct stat> CheckIdentityAt(int dir, const std::string& name, const std::string& path,
                                    const file::AgentFile& record) {
  // Looks at the entry itself, so a symlink at the name is seen as one rather than followed.
  auto st = FstatAt(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) {
    if (st.error().err == ENOENT) return NewAgentError("file_not_found", st.error().Message());
    return FromSys(st.error(), "file_read_error");
  }
  if (S_ISLNK(st.value().st_mode)) return NewAgentError("file_is_symlink", path);
  if (!S_ISREG(st.value().st_mode)) return NewAgentError("file_not_regular", path);
  // An inode of 0 in the record skips the check, and a device of 0 compares the inode alone.
  if (record.inode != 0 &&
      (st.value().st_ino != record.inode || (record.dev != 0 && st.value().st_dev != record.dev))) {
    return NewAgentError("file_race_detected",
                         "path no longer refers to the inode verified at task start");
  }
  return st.value();
}

// Stored as 8 little-endian bytes: 258 seconds becomes 02 01 00 00 00 00 00 00.
Status WriteQuarantineTime(int fd, int64_t seconds) {
  std::array<char, 8> le{};
  uint64_t v = static_cast<uint64_t>(seconds);
  for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  auto r = FSetXattr(fd, file::kXattrQuarantineTime, std::string_view(le.data(), le.size()));
  if (!r.ok()) return NewAgentError("file_attr_write_error", r.error().Message());
  return Status::Ok();
}

// Reads to end of file, retrying EINTR and finishing short writes; any other error stops the copy
// with the output partly written.
Status CopyFd(int in, int out) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewAgentError("file_write_error", ErrnoText(errno));
    if (n == 0) return Status::Ok();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return NewAgentError("file_write_error", ErrnoText(errno));
      off += w;
    }
  }
}

// Adds a slash only when one is missing: ("/a", "b") and ("/a/", "b") both give "/a/b", and an
// empty dir gives "/b".
std::string JoinDir(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

// A null counter, an empty owner or the owner "unknown" changes nothing.
void CountOwner(RemediationCounts* counts, const std::string& owner, bool increment) {
  if (counts == nullptr || owner.empty() || owner == "unknown") return;
  if (increment) {
    counts->Inc(owner);
  } else {
    counts->Dec(owner);
  }
}

// Uses pread from offset 0, so the descriptor's own position is left where it was; the result is
// 64 lower-case hex characters.
Result<std::string> Sha256OfFd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return NewAgentError("file_read_error", "sha256 unavailable");
  }
  std::array<char, 64 * 1024> buf;
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewAgentError("file_read_error", ErrnoText(errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    off += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d.data(), &len);
  return HexLower(d.data(), len);
}

// Placeholder check that reports every file as unreadable.
TargetState NoTaskFileState(const Context&, const std::string&, const commands::TaskFile&) {
  return TargetState{.status = NewAgentError("file_read_error", "no file state check configured")};
}

// Different lengths fail at once; otherwise each byte pair is compared after tolower.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An empty record has no prior state; otherwise only path, status, hash and size are carried over.
std::shared_ptr<file::PriorAgentFileState> ToPriorState(const file::AgentFile& f) {
  if (f.IsEmpty()) return nullptr;
  auto p = std::make_shared<file::PriorAgentFileState>();
  p->path = f.path;
  p->status = f.status;
  p->hash = f.hash;
  p->size = f.size;
  return p;
}

// A marker that is already gone, or whose directory is missing (ENOENT, ENOTDIR), counts as
// removed.
Status RemoveEncodedPath(std::string_view agent_dir, std::string_view kind, std::string_view path) {
  const std::string marker = file::GetEncodedPath(agent_dir, kind, path);
  auto r = UnlinkAt(AT_FDCWD, marker.c_str(), 0);
  if (r.ok() || r.error().err == ENOENT || r.error().err == ENOTDIR) return Status::Ok();
  return NewAgentError("file_delete_error", r.error().Message());
}

// The "log" marker is removed first; a failure there leaves the "block" marker untouched.
Status ResetNoAttrFiles(std::string_view agent_dir, std::string_view path) {
  RETURN_IF_ERROR(RemoveEncodedPath(agent_dir, "log", path));
  return RemoveEncodedPath(agent_dir, "block", path);
}

// Only a reset to "none" touches disk. The legacy attribute is removed from the path itself
// without following a link, and an absent attribute, missing support or a missing file are
// tolerated. f.status changes only after every removal has succeeded.
Status ResetStatus(file::AgentFile& f, std::string_view status, std::string_view agent_dir) {
  if (status == "none" && !f.path.empty()) {
    auto r = LRemoveXattr(f.path.c_str(), kLegacyStatusXattr);
    if (!r.ok() && !IsXattrNotFound(r.error()) && !IsXattrUnsupported(r.error()) &&
        r.error().err != ENOENT) {
      return NewAgentError("file_attr_remove_error", r.error().Message());
    }
    if (!agent_dir.empty()) RETURN_IF_ERROR(ResetNoAttrFiles(agent_dir, f.path));
  }
  f.status = std::string(status);
  return Status::Ok();
}

// Walks from "/" one component at a time with O_NOFOLLOW, so no symlink anywhere on the path is
// followed, and refuses "." and "..". The path "/" returns the root descriptor.
Result<UniqueFd> OpenDirNoFollow(std::string_view path, std::optional<mode_t> create_mode,
                                 bool* created) {
  // `created` is set after a successful mkdir and cleared at each component opened without one, so
  // it is true when only the leaf was made and false when the whole path already existed.
  if (created != nullptr) *created = false;
  if (path.empty() || path.front() != '/') {
    return NewAgentError("invalid_path", "absolute path required: " + std::string(path));
  }
  auto root = OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  if (!root.ok()) return FromSys(root.error(), "file_read_error");
  UniqueFd cur = std::move(root.value());
  for (const std::string& comp : Components(path)) {
    if (comp == "." || comp == "..") {
      return NewAgentError("invalid_path", "path not clean: " + std::string(path));
    }
    auto next = OpenAt(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // Only a missing component is created. EEXIST from a concurrent creator is accepted and the
    // name is reopened with O_NOFOLLOW, so a link placed there in between is refused.
    if (!next.ok() && next.error().err == ENOENT && create_mode.has_value()) {
      auto mk = MkdirAt(cur.get(), comp.c_str(), *create_mode);
      if (!mk.ok() && mk.error().err != EEXIST) return FromSys(mk.error(), "mkdir_failed");
      if (mk.ok() && created != nullptr) *created = true;
      next = OpenAt(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    } else if (created != nullptr) {
      *created = false;
    }
    if (!next.ok()) return DirOpenError(next.error());
    cur = std::move(next.value());
  }
  return cur;
}

// "/home/u/a.php" gives a descriptor for /home/u and the name "a.php"; "/", "" and "/home/u/" are
// refused because they do not name a file.
Result<std::pair<UniqueFd, std::string>> OpenParentNoFollow(std::string_view path) {
  std::vector<std::string> comps = Components(path);
  if (path.empty() || path.front() != '/' || comps.empty() || path.back() == '/') {
    return NewAgentError("file_not_found", "not a file path: " + std::string(path));
  }
  for (const auto& c : comps) {
    if (c == "." || c == "..") {
      return NewAgentError("invalid_path", "path not clean: " + std::string(path));
    }
  }
  std::string name = comps.back();
  std::string dir = "/";
  for (size_t i = 0; i + 1 < comps.size(); ++i) dir = JoinDir(dir, comps[i]);
  ASSIGN_OR_RETURN(UniqueFd fd, OpenDirNoFollow(dir));
  return std::make_pair(std::move(fd), std::move(name));
}

// Trims the base so that base plus suffix fits kMaxNameBytes, always keeping the suffix whole; a
// suffix that alone exceeds the limit is kept in full with an empty base.
std::string FitName(std::string_view base_name, std::string_view suffix) {
  if (base_name.size() + suffix.size() > kMaxNameBytes) {
    size_t keep = kMaxNameBytes > suffix.size() ? kMaxNameBytes - suffix.size() : 0;
    // Do not cut a UTF-8 sequence in half.
    while (keep > 0 && (static_cast<unsigned char>(base_name[keep]) & 0xC0) == 0x80) --keep;
    base_name = base_name.substr(0, keep);
  }
  std::string out(base_name);
  out += suffix;
  return out;
}

// Returns the path's base name plus "_" and 8 random characters, e.g. "/var/www/x.php" becomes
// something like "x.php_a3h0b8c1". A path ending in "/" yields "" and a warning.
std::string generateFilename(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    LogWarning("generating filename.", {{"task", kTask}, {"path", path}});
    return "";
  }
  static constexpr char kAlphabet[] = "abcdefgh012345678";  // 17 characters
  std::string suffix = "_";
  while (suffix.size() < 9) {
    unsigned char b = 0;
    // A failed getrandom call is simply repeated.
    if (::getrandom(&b, 1, 0) != 1) continue;
    // Rejection sampling keeps the draw uniform over the 17 characters.
    if (b >= 17 * (256 / 17)) continue;
    suffix += kAlphabet[b % 17];
  }
  return FitName(base, suffix);
}

// Splits both paths on "/", keeping empty pieces, and returns the file's own leading components up
// to the base's depth, with a trailing slash. Base "/home/user" with "/home/user/www/a.php" gives
// "/home/user/". With "/home/a.php", which has the same depth, one component fewer is kept:
// "/home/". A file path shorter than the base returns the base unchanged.
std::string GetScanRoot(std::string_view scan_base_path, std::string_view path) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    for (;;) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) {
        parts.push_back(s.substr(i));
        break;
      }
      parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto base_parts = split(scan_base_path);
  auto file_parts = split(path);
  size_t n = base_parts.size();
  if (file_parts.size() < n) return std::string(scan_base_path);
  if (file_parts.size() == n) --n;
  std::string root = "/";
  for (size_t i = 0; i < n; ++i) {
    if (file_parts[i].empty()) continue;
    root += file_parts[i];
    root += '/';
  }
  return root;
}

Result<QuarantineMove> Quarantiner::MoveInto(int src_dir, const std::string& name,
                                             const file::AgentFile& record, int dst_dir,
                                             const std::string& dst_dir_path) const {
  // One timestamp is taken up front and used both for the attribute and for the returned move.
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  ASSIGN_OR_RETURN(struct stat src_st, CheckIdentityAt(src_dir, name, record.path, record));
  std::string new_name;
  // RENAME_NOREPLACE never overwrites: a name collision (EEXIST) draws a new name, at most five
  // times. EXDEV goes to the copy below, and any other error ends the move.
  for (int attempt = 0; attempt < 5; ++attempt) {
    new_name = generateFilename(record.path);
    if (new_name.empty()) return NewAgentError("file_copy_failed", "no file name in path");
    auto r = RenameAt(src_dir, name.c_str(), dst_dir, new_name.c_str(), RENAME_NOREPLACE);
    if (r.ok()) {
      const std::string dest = JoinDir(dst_dir_path, new_name);
      auto fd = OpenAt(dst_dir, new_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      // A failure to open or tag the moved file is only logged; the move still counts as done.
      Status s = fd.ok() ? WriteQuarantineTime(fd.value().get(), now_s)
                         : Status(FromSys(fd.error(), "file_read_error"));
      if (!s.ok()) {
        LogWarning("unable to write quarantine time attribute.",
                   {{"task", kTask}, {"error", s.error().details}, {"path", dest}});
      }
      return QuarantineMove{dest, now_s};
    }
    if (r.error().err == EEXIST) continue;
    if (r.error().err != EXDEV) return FromSys(r.error(), "file_copy_failed");
    break;
  }
  // Across file systems: copy, then remove the original; the copy is never left beside a
  // file that is still in place.
  auto in = OpenAt(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!in.ok()) return FromSys(in.error(), "file_read_error");
  auto in_st = Fstat(in.value().get());
  if (!in_st.ok()) return FromSys(in_st.error(), "file_read_error");
  // The opened descriptor must be the same regular file that was stat'ed at the start, so a swap
  // between that check and this open is caught.
  if (!S_ISREG(in_st.value().st_mode) || IdentityOf(in_st.value()) != IdentityOf(src_st)) {
    return NewAgentError("file_race_detected",
                         "path no longer refers to the inode verified at task start");
  }
  (void)SetNonBlocking(in.value().get(), false);
  // Created with O_EXCL under the last generated name, with mode 0600 until the record's ownership
  // and mode are applied.
  auto out = OpenAt(dst_dir, new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out.ok()) return FromSys(out.error(), "file_write_error");
  auto remove_copy = [&] { (void)UnlinkAt(dst_dir, new_name.c_str(), 0); };
  const std::string dest = JoinDir(dst_dir_path, new_name);
  if (Status s = CopyFd(in.value().get(), out.value().get()); !s.ok()) {
    remove_copy();
    return s.error();
  }
  // Owner, group and mode & 07777 come from the record, so the copy keeps the original permission
  // bits, including setuid, setgid and sticky, while the file type bits are dropped.
  if (Status s = setOwnershipModeOn(out.value().get(), record.owner_id, record.group_id,
                                    record.mode & 07777);
      !s.ok()) {
    remove_copy();
    return s.error();
  }
  if (Status s = WriteQuarantineTime(out.value().get(), now_s); !s.ok()) {
    LogWarning("unable to write quarantine time attribute.",
               {{"task", kTask}, {"error", s.error().details}, {"path", dest}});
  }
  // The source is checked again just before unlinking; if the name now points elsewhere, the copy
  // is removed and the original left in place.
  auto again = FstatAt(src_dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!again.ok() || IdentityOf(again.value()) != IdentityOf(src_st)) {
    remove_copy();
    return NewAgentError("file_race_detected",
                         "path no longer refers to the inode verified at task start");
  }
  // When the original cannot be removed, the copy is removed too, so the file never ends up in
  // both places.
  if (auto rm = UnlinkAt(src_dir, name.c_str(), 0); !rm.ok()) {
    remove_copy();
    return FromSys(rm.error(), "file_delete_failed");
  }
  return QuarantineMove{dest, now_s};
}

// The scan root's owner names the user and supplies the default uid and gid. The directory is
// user_prefix + user + user_postfix, or user_postfix under the scan root when there is no prefix,
// and the result is then cleaned.
Result<QuarantineMove> Quarantiner::performUserQuarantine(int src_dir, const std::string& name,
                                                          const file::AgentFile& record,
                                                          const SorvelConfig& base) const {
  const SorvelConfigQuarantine& q = base.quarantine;
  const std::string root = GetScanRoot(base.path, record.path);
  struct stat root_st;
  if (::stat(root.c_str(), &root_st) != 0) {
    LogError("unable to stat scan root directory.",
             {{"task", kTask}, {"error", ErrnoText(errno)}, {"path", root}});
    return NewAgentError("bad_scan_root", root);
  }
  const std::string user = file::LookupUserName(root_st.st_uid);
  if (user.empty() || user == "unknown") {
    LogWarning("Unable to lookup user.", {{"task", kTask},
                                          {"error", "unknown uid"},
                                          {"path", root},
                                          {"uid", static_cast<int64_t>(root_st.st_uid)}});
    return NewAgentError("user_not_found", "unknown uid " + std::to_string(root_st.st_uid));
  }
  std::string dir = !q.user_prefix.empty() ? q.user_prefix + user + q.user_postfix
                                           : JoinDir(root, q.user_postfix);
  dir = scan::CleanPath(dir);

  uid_t uid = root_st.st_uid;
  gid_t gid = root_st.st_gid;
  // An empty value or "$USER" keeps the root owner's id. A non-number, trailing text or a value
  // above 4294967294 is logged and ignored, leaving the default.
  auto parse_id = [&](const std::string& v, const char* msg, const char* field, auto& id) {
    if (v.empty() || v == "$USER") return;
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0' || n > 0xFFFFFFFEul) {
      LogError(msg, {{"task", kTask}, {"error", "invalid number"}, {field, v}});
      return;
    }
    id = static_cast<std::remove_reference_t<decltype(id)>>(n);
  };
  parse_id(q.uid,
           "unable parse quarantine config Uid - check configuration file "
           "(/etc/sorvel-agent.conf).",
           "uid_value", uid);
  parse_id(q.gid,
           "unable parse quarantine config Gid - check configuration file "
           "(/etc/sorvel-agent.conf).",
           "gid_value", gid);

  bool created = false;
  // Mode bits come from the config, limited to 07777; a configured 0 means 0700.
  const mode_t mode = q.mode != 0 ? static_cast<mode_t>(q.mode & 07777) : 0700;
  auto qdir = OpenDirNoFollow(dir, mode, &created);
  if (!qdir.ok()) {
    LogError("could not create quarantine directory.",
             {{"task", kTask}, {"error", qdir.error().details}, {"path", dir}});
    return NewAgentError("cannot_create_user_dir", qdir.error().details);
  }
  // Only a directory this call created is chown'ed; an existing one keeps its owner and must pass
  // the check below.
  if (created) {
    if (auto c = Fchown(qdir.value().get(), uid, gid); !c.ok()) {
      LogError("could not chown quarantine directory.", {{"task", kTask},
                                                         {"error", c.error().Message()},
                                                         {"path", dir},
                                                         {"uid", static_cast<int64_t>(uid)},
                                                         {"gid", static_cast<int64_t>(gid)}});
      return NewAgentError("cannot_chown_user_dir", c.error().Message());
    }
  }
  // Only the user's own (or root's) directory may receive the file: a directory owned by
  // someone else could be another user's web root.
  auto dst = Fstat(qdir.value().get());
  if (!dst.ok()) return FromSys(dst.error(), "file_read_error");
  // Accepted owners are root, the scan root's owner and the configured uid.
  if (dst.value().st_uid != 0 && dst.value().st_uid != root_st.st_uid &&
      dst.value().st_uid != uid) {
    return NewAgentError("cannot_create_user_dir",
                         "quarantine directory not owned by the user: " + dir);
  }
  return MoveInto(src_dir, name, record, qdir.value().get(), dir);
}

Result<QuarantineMove> Quarantiner::performGlobalQuarantine(int src_dir, const std::string& name,
                                                            const file::AgentFile& record,
                                                            const SorvelConfig& base) const {
  const std::string& global = base.quarantine.global_path;
  struct stat st;
  if (::stat(global.c_str(), &st) != 0) {
    // Create with parents; the configured path is the administrator's, so links are followed.
    std::string partial;
    // Each prefix of the path is made with mode 0700 in turn, "/a" then "/a/b"; prefixes that
    // already exist are passed over.
    for (const std::string& comp : Components(global)) {
      partial += "/" + comp;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        const std::string msg = ErrnoText(errno);
        LogWarning("Global quarantine path does not exist and cannot be created.",
                   {{"task", kTask}, {"error", msg}, {"dest_path", global}});
        return NewAgentError("mkdir_failed", msg);
      }
    }
    // Re-stat after creation so the directory check below sees the new directory.
    if (::stat(global.c_str(), &st) != 0) {
      return NewAgentError("mkdir_failed", ErrnoText(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    LogWarning("Global quarantine path exists but is not a directory.",
               {{"task", kTask}, {"source_path", record.path}, {"dest_path", global}});
    return NewAgentError("file_copy_failed",
                         "global quarantine path exists but is not a directory: " + global);
  }
  // Opened without O_NOFOLLOW, unlike the per-user path.
  auto dir = OpenAt(AT_FDCWD, global.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return FromSys(dir.error(), "file_copy_failed");
  auto moved = MoveInto(src_dir, name, record, dir.value().get(), global);
  // Only logged here; the error itself is returned to the caller unchanged.
  if (!moved.ok()) {
    LogError("unable to move file into quarantine directory.", {{"task", kTask},
                                                                {"error", moved.error().code},
                                                                {"details", moved.error().details},
                                                                {"source_path", record.path},
                                                                {"dest_path", global}});
  }
  return moved;
}

Result<QuarantineMove> Quarantiner::performFileQuarantine(const file::AgentFile* record,
                                                          const SorvelConfig* base) const {
  // A null record, an empty path or a missing base fails before anything on disk is touched.
  if (record == nullptr || record->path.empty()) {
    return NewAgentError("file_not_found", "file_not_found");
  }
  if (base == nullptr) return NewAgentError("no_scan_base", kNoScanBaseDetails);
  ASSIGN_OR_RETURN(auto parent, OpenParentNoFollow(record->path));
  auto& [src_dir, name] = parent;
  // Checked once here, before either directory is prepared, so a replaced file is refused without
  // creating anything.
  RETURN_IF_ERROR(CheckIdentityAt(src_dir.get(), name, record->path, *record).status());

  if (!base->quarantine.user_path.empty()) {
    auto r = performUserQuarantine(src_dir.get(), name, *record, *base);
    if (r.ok()) return r;
    // The per-user failure is dropped; the global directory (or deletion) follows.
    LogDebug("per-user quarantine failed",
             {{"task", kTask}, {"error", r.error().code}, {"path", record->path}});
    // A race is final: neither the global directory nor deletion is tried on a file that changed
    // under the task.
    if (r.error().code == "file_race_detected") return r;
  }
  if (!base->quarantine.global_path.empty()) {
    return performGlobalQuarantine(src_dir.get(), name, *record, *base);
  }
  // With no quarantine directory configured, the file is deleted after one more identity check;
  // the returned move has an empty location.
  RETURN_IF_ERROR(CheckIdentityAt(src_dir.get(), name, record->path, *record).status());
  if (auto rm = UnlinkAt(src_dir.get(), name.c_str(), 0); !rm.ok()) {
    return FromSys(rm.error(), "file_delete_failed");
  }
  return QuarantineMove{};
}

std::pair<file::AgentFile, std::shared_ptr<file::PriorAgentFileState>>
Quarantiner::QuarantineSuccessState(const file::AgentFile& record,
                                    const QuarantineMove& move) const {
  // The prior state copies the record as it was, before any field changes.
  auto prior = ToPriorState(record);
  file::AgentFile q = record;
  // After a deletion the location is empty, and path and encoded path keep their original values.
  if (!move.location.empty()) {
    q.path = move.location;
    q.encoded_path = Base64Encode(move.location);
  }
  q.quarantine_location = move.location;
  // A move without a time, as after a deletion, is stamped with the current wall clock.
  q.quarantine_time =
      move.quarantine_time != 0
          ? move.quarantine_time
          : std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
                .count();
  q.original_location = record.path;
  q.status = "quarantined";
  return {std::move(q), std::move(prior)};
}

Status isValidQuarantineDirectory(std::string_view directory,
                                  const std::vector<SorvelConfig>& bases) {
  if (directory.empty() || directory.front() != '/') {
    return NewAgentError("invalid_target_directory", "Absolute path required");
  }
  const std::string dir = scan::CleanPath(directory);
  // "/home/alice" has two slashes and is refused; "/home/alice/www" has three and passes this
  // rule.
  size_t slashes = std::count(dir.begin(), dir.end(), '/');
  if (dir == "/" || dir == "/home" || dir == "/var/www" ||
      (dir.starts_with("/home") && slashes == 2)) {
    return NewAgentError("invalid_target_directory", "Cannot operate on root directories");
  }
  // Container views of every user's files: removing below them reaches other trees.
  if (dir == "/virtfs" || dir.starts_with("/virtfs/")) {
    return NewAgentError("invalid_target_directory", "Cannot operate on virtfs directories");
  }
  const SorvelConfig* base = scan::FindScanBase(bases, dir + "/");
  if (base == nullptr) return NewAgentError("unknown_scanbase", dir);
  // Neither the base itself nor any directory that GetAllValidDirs lists at depth 0 for it may be
  // removed.
  if (scan::CleanPath(base->path) == dir) {
    return NewAgentError("invalid_target_directory", "Cannot operate on entire scan base");
  }
  for (const auto& d : scan::GetAllValidDirs("/", base->path, false)) {
    if (d.base_depth == 0 && scan::CleanPath(d.directory) == dir) {
      return NewAgentError("invalid_target_directory", "Cannot operate on entire scan base");
    }
  }
  return Status::Ok();
}

// Validates the directory, then removes the tree outright; "quarantined" is set on the record only
// after RemoveTree succeeds. The record is filled as soon as the entry is stat'ed, so the outcome
// also carries it for a non-directory or a mount point.
DirQuarantineOutcome quarantineDirectory(const Context&, std::string_view directory,
                                         const std::vector<SorvelConfig>& bases) {
  DirQuarantineOutcome out;
  out.status = isValidQuarantineDirectory(directory, bases);
  if (!out.status.ok()) return out;
  const std::string dir = scan::CleanPath(directory);
  // The final component is checked through its parent with no link followed, so a symlink at the
  // target is seen as a link, not a directory.
  auto parent = OpenParentNoFollow(dir);
  if (!parent.ok()) {
    out.status = parent.error().code == "file_not_found"
                     ? NewAgentError("directory_not_found", parent.error().details)
                     : NewAgentError("directory_read_error", parent.error().details);
    return out;
  }
  auto& [pfd, name] = parent.value();
  auto st = FstatAt(pfd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) {
    out.status = st.error().err == ENOENT
                     ? NewAgentError("directory_not_found", st.error().Message())
                     : NewAgentError("directory_read_error", st.error().Message());
    return out;
  }
  out.record = file::NewAgentFileFromStat(dir, st.value());
  if (!S_ISDIR(st.value().st_mode)) {
    out.status = NewAgentError("invalid_target_directory", "Target is not a directory");
    return out;
  }
  auto pst = Fstat(pfd.get());
  // A device different from the parent's marks a mount point; if the parent cannot be stat'ed,
  // this check is skipped.
  if (pst.ok() && pst.value().st_dev != st.value().st_dev) {
    out.status = NewAgentError("invalid_target_directory", "Target is a mount point");
    return out;
  }
  if (auto rm = RemoveTree(dir); !rm.ok()) {
    out.status = NewAgentError("quarantine_dir_failed", rm.error().Message());
    return out;
  }
  out.record->status = "quarantined";
  return out;
}

}  // namespace sv::remediation
