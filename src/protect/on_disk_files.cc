/*
 * Manages the runtime-protection directory below a configured parent directory. It covers working
 * out the paths, making directories and files with the required mode and owners, checking
 * compliance, and emptying or removing entries. Each RaspOnDiskFiles method opens the parent with
 * no link on its path, then opens the runtime-protection directory relative to that descriptor
 * with O_NOFOLLOW, and does all further work through *at calls on those descriptors. Files are
 * written into a 0700 staging directory beside the runtime-protection directory, brought to the
 * file policy, checked, and renamed into place while holding mu_. AssertCompliant, Deactivate,
 * Exists and Remove hold mu_ for their whole run.
 */
#include "protect/on_disk_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/cleanup.h"
#include "base/trace_id.h"
#include "os/file_util.h"
#include "os/fs.h"

namespace sv::protect {
namespace {

// O_NOFOLLOW makes opening a link fail with ELOOP, and O_DIRECTORY makes a non-directory fail with
// ENOTDIR. OpenRealDirectory turns both into messages.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
// Staged temporaries are named ".rasp-loader-<trace id>.tmp". The stale-file sweep matches that
// shape.
constexpr std::string_view kStagedPrefix = ".rasp-loader-";
constexpr std::string_view kStagedSuffix = ".tmp";
// Entries nested deeper than this many levels are left in place, so the directories above them
// stay too.
constexpr int kMaxRemovalDepth = 16;

AgentError Fail(std::string_view text) { return MakeAgentError(kRaspOnDiskError, text); }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // Join("/", "x") gives "/x", and Join("/a", "x") gives "/a/x". An empty dir also gives "/x".
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

std::string Octal(mode_t mode) {
  char buf[16];
  // The "#" flag adds the leading 0, so 0755 prints as "0755" and 04755 as "04755".
  std::snprintf(buf, sizeof buf, "%#04o", static_cast<unsigned>(mode));
  return buf;
}

std::string ErrText(const SysError& e) { return e.Message(); }

// The policy check of a status: permission bits, then owner, then group.
Status AssertPolicy(const struct stat& st, const RaspOnDiskPolicy& policy) {
  auto mode = ParseOctalMode(policy.required_bits_octal);
  if (!mode.ok()) {
    return Fail("invalid required_bits_octal " + Quote(policy.required_bits_octal) + ": " +
                mode.error().details);
  }
  // The 07777 mask keeps the set-id and sticky bits, so any such bit not in the policy fails the
  // exact comparison.
  const mode_t got = st.st_mode & 07777;
  if (got != mode.value()) {
    return Fail("invalid mode: got " + Octal(got) + ", want " + Octal(mode.value()));
  }
  // The comparison is made in int64 against the policy's signed ids, so a negative policy id never
  // matches.
  if (static_cast<int64_t>(st.st_uid) != policy.required_owner_uid) {
    return Fail("owner uid mismatch: got " + std::to_string(st.st_uid) + ", want " +
                std::to_string(policy.required_owner_uid));
  }
  if (static_cast<int64_t>(st.st_gid) != policy.required_owner_gid) {
    return Fail("group gid mismatch: got " + std::to_string(st.st_gid) + ", want " +
                std::to_string(policy.required_owner_gid));
  }
  return Status::Ok();
}

// Owner first, then mode: a chown may clear the set-id bits.
Status ApplyPolicy(int fd, const std::string& path, const RaspOnDiskPolicy& policy, mode_t mode,
                   FileSystem& fs) {
  const auto uid = static_cast<uid_t>(policy.required_owner_uid);
  const auto gid = static_cast<gid_t>(policy.required_owner_gid);
  if (auto r = Fchown(fd, uid, gid); !r.ok()) {
    return Fail("chown " + Quote(path) + " to " + std::to_string(policy.required_owner_uid) + ":" +
                std::to_string(policy.required_owner_gid) + ": " + ErrText(r.error()));
  }
  if (auto r = fs.Fchmod(fd, mode); !r.ok()) {
    return Fail("chmod " + Quote(path) + " to " + Octal(mode) + ": " + ErrText(r.error()));
  }
  return Status::Ok();
}

// Opens the directory `name` below `dirfd` without following a link: a link gives "%s is a
// symlink", anything else "%s is not a directory".
Result<UniqueFd> OpenRealDirectory(FileSystem& fs, int dirfd, const std::string& name,
                                   const std::string& path) {
  // lstat first gives the specific messages. The open then refuses a link or non-directory again,
  // through ELOOP or ENOTDIR, if the entry changes between the two calls.
  auto st = fs.FstatAt(dirfd, name, AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) return Fail("lstat " + path + ": " + ErrnoText(st.error().err));
  if (S_ISLNK(st.value().st_mode)) return Fail(path + " is a symlink");
  if (!S_ISDIR(st.value().st_mode)) return Fail(path + " is not a directory");
  auto fd = fs.OpenAt(dirfd, name, kDirFlags, 0);
  if (!fd.ok()) {
    if (fd.error().err == ELOOP) return Fail(path + " is a symlink");
    if (fd.error().err == ENOTDIR) return Fail(path + " is not a directory");
    return Fail("open " + path + ": " + ErrnoText(fd.error().err));
  }
  return std::move(fd).value();
}

// Makes `name` below `dirfd` with `mode`; whether it was made now.
Result<bool> MakeDirectory(FileSystem& fs, int dirfd, const std::string& name,
                           const std::string& path, mode_t mode) {
  // EEXIST reports false without looking at what exists. The OpenRealDirectory that follows
  // rejects a link or a non-directory.
  auto made = fs.MkdirAt(dirfd, name, mode);
  if (made.ok()) return true;
  if (made.error().err == EEXIST) return false;
  return Fail("mkdir " + Quote(path) + ": " + ErrnoText(made.error().err));
}

// The parent directory, opened without a link anywhere on its path. With `create`, a missing
// parent is made and brought to the directory policy; an existing one is not touched.
Result<UniqueFd> OpenParent(FileSystem& fs, const RaspOnDiskLocation& loc, bool create) {
  // An empty or relative parent is refused before anything is opened.
  if (loc.parent.empty() || loc.parent.front() != '/') {
    return Fail("parent path must be absolute: " + Quote(loc.parent));
  }
  auto [above, base] = SplitDirectory(loc.parent);
  // When the parent is the root itself, it is opened directly, and nothing is made or changed.
  if (base.empty() || base == "/") {
    auto root = OpenDirectoryNoLinks(loc.parent);
    if (!root.ok()) return Fail("open " + loc.parent + ": " + ErrnoText(root.error().err));
    return std::move(root).value();
  }
  auto above_fd = OpenDirectoryNoLinks(above);
  if (!above_fd.ok()) return Fail("open " + above + ": " + ErrnoText(above_fd.error().err));
  bool made = false;
  // Only a directory made by this call gets chown and chmod, so an existing parent keeps its owner
  // and mode. A bad policy mode is returned as it is, without the Fail wrapper.
  if (create) {
    auto mode = ParseOctalMode(loc.dir_policy.required_bits_octal);
    if (!mode.ok()) return mode.error();
    ASSIGN_OR_RETURN(made,
                     MakeDirectory(fs, above_fd.value().get(), base, loc.parent, mode.value()));
    ASSIGN_OR_RETURN(UniqueFd fd, OpenRealDirectory(fs, above_fd.value().get(), base, loc.parent));
    if (made) RETURN_IF_ERROR(ApplyPolicy(fd.get(), loc.parent, loc.dir_policy, mode.value(), fs));
    return fd;
  }
  return OpenRealDirectory(fs, above_fd.value().get(), base, loc.parent);
}

// The runtime-protection directory below the open parent, made when missing; with `enforce`,
// brought to the directory policy even when it existed.
Result<UniqueFd> OpenFullDirectory(FileSystem& fs, int parent_fd, const RaspOnDiskLocation& loc,
                                   bool enforce) {
  // The policy mode is parsed first, so a bad string fails before anything is made.
  auto mode = ParseOctalMode(loc.dir_policy.required_bits_octal);
  if (!mode.ok()) return mode.error();
  ASSIGN_OR_RETURN(bool made,
                   MakeDirectory(fs, parent_fd, kRaspDirectoryName, loc.full, mode.value()));
  ASSIGN_OR_RETURN(UniqueFd fd, OpenRealDirectory(fs, parent_fd, kRaspDirectoryName, loc.full));
  // A directory made now always gets the policy. An existing one gets it only with `enforce`;
  // otherwise the caller checks it.
  if (made || enforce) {
    RETURN_IF_ERROR(ApplyPolicy(fd.get(), loc.full, loc.dir_policy, mode.value(), fs));
  }
  return fd;
}

Status AssertFileCompliant(FileSystem& fs, int dirfd, const std::string& name,
                           const std::string& path, const RaspOnDiskPolicy& policy) {
  // The entry is checked with lstat, so a link fails here instead of being judged by its target.
  auto st = fs.FstatAt(dirfd, name, AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) return Fail("lstat " + path + ": " + ErrnoText(st.error().err));
  if (S_ISLNK(st.value().st_mode)) return Fail(path + " is a symlink");
  if (!S_ISREG(st.value().st_mode)) return Fail(path + " is not a regular file");
  return AssertPolicy(st.value(), policy);
}

// Removes `name` below `dirfd`, a directory with everything in it; links are removed, never
// followed.
void RemoveEntry(FileSystem& fs, int dirfd, const std::string& name, int depth) {
  auto removed = fs.UnlinkAt(dirfd, name, 0);
  // Unlinking a directory fails with EISDIR or EPERM. Success, or any other error such as ENOENT,
  // ends here.
  if (removed.ok() || (removed.error().err != EISDIR && removed.error().err != EPERM)) return;
  if (depth >= kMaxRemovalDepth) return;
  auto sub = fs.OpenAt(dirfd, name, kDirFlags, 0);
  if (!sub.ok()) return;
  // The listing is capped at kMaxDirectoryEntries. Anything beyond the cap stays, and the ignored
  // rmdir below then fails.
  auto names = fs.ReadDirectory(sub.value().get(), RaspOnDiskFiles::kMaxDirectoryEntries);
  if (names.ok()) {
    for (const std::string& n : names.value()) RemoveEntry(fs, sub.value().get(), n, depth + 1);
  }
  (void)fs.UnlinkAt(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

RaspOnDiskLocation LocateRaspOnDisk(const RaspOnDiskSettings& s,
                                    const std::string& state_directory) {
  RaspOnDiskLocation loc;
  loc.parent = RaspOnDiskParentDirectory(s, state_directory);
  while (loc.parent.size() > 1 && loc.parent.back() == '/') loc.parent.pop_back();
  loc.full = Join(loc.parent, kRaspDirectoryName);
  loc.staging = Join(loc.parent, kRaspStagingDirectoryName);
  loc.loader = s.LoaderFileName();
  loc.dir_policy = s.DirectoryPolicy();
  loc.file_policy = s.FilePolicy();
  return loc;
}

Status RaspOnDiskFiles::AssertDirectoryCompliant(const RaspOnDiskLocation& loc) {
  // The parent may be made here, but an existing runtime-protection directory is not changed. The
  // fstat on the opened descriptor then makes a non-compliant existing directory fail rather than
  // be fixed.
  ASSIGN_OR_RETURN(UniqueFd parent, OpenParent(fs_, loc, /*create=*/true));
  ASSIGN_OR_RETURN(UniqueFd full, OpenFullDirectory(fs_, parent.get(), loc, /*enforce=*/false));
  auto st = fs_.Fstat(full.get());
  if (!st.ok()) return Fail("stat " + loc.full + ": " + ErrnoText(st.error().err));
  return AssertPolicy(st.value(), loc.dir_policy);
}

Status RaspOnDiskFiles::CreateOrReplaceFile(const RaspOnDiskLocation& loc, std::string_view name,
                                            std::string_view content) {
  const std::string file_name(name);
  // Refuses empty names, names containing "/", and "." or "..", so the target always stays inside
  // the runtime-protection directory.
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name == "." ||
      file_name == "..") {
    return Fail("target name must be a plain file name: " + Quote(file_name));
  }
  ASSIGN_OR_RETURN(UniqueFd parent, OpenParent(fs_, loc, /*create=*/true));
  // With enforce, an existing runtime-protection directory is brought to the directory policy
  // before the write.
  ASSIGN_OR_RETURN(UniqueFd full, OpenFullDirectory(fs_, parent.get(), loc, /*enforce=*/true));

  // The staging directory: 0700, the directory policy's owners.
  if (loc.staging.empty() || loc.staging.front() != '/') {
    return Fail("staging path must be absolute: " + Quote(loc.staging));
  }
  // The staging directory takes the directory policy's owners but always uses mode 0700.
  RaspOnDiskPolicy staging_policy = loc.dir_policy;
  staging_policy.required_bits_octal = "0700";
  // An existing staging directory is accepted. It is then always chowned and chmodded, and the
  // fstat check verifies the result.
  RETURN_IF_ERROR(
      MakeDirectory(fs_, parent.get(), kRaspStagingDirectoryName, loc.staging, 0700).status());
  ASSIGN_OR_RETURN(UniqueFd staging,
                   OpenRealDirectory(fs_, parent.get(), kRaspStagingDirectoryName, loc.staging));
  RETURN_IF_ERROR(ApplyPolicy(staging.get(), loc.staging, staging_policy, 0700, fs_));
  if (auto st = fs_.Fstat(staging.get()); st.ok()) {
    RETURN_IF_ERROR(AssertPolicy(st.value(), staging_policy));
  } else {
    return Fail("stat " + loc.staging + ": " + ErrnoText(st.error().err));
  }

  // Staged files left over by an earlier run that ended between create and rename.
  if (auto names = fs_.ReadDirectory(staging.get(), kMaxDirectoryEntries); names.ok()) {
    // Only staged files last modified more than an hour ago are removed. Fresher ones are kept.
    const WallTime limit = clock_.WallNow() - std::chrono::hours(1);
    for (const std::string& n : names.value()) {
      // The prefix is 13 characters and the suffix 4, so a name of 17 characters or fewer has
      // nothing between them and is skipped.
      if (n.size() <= 17 || !n.starts_with(kStagedPrefix) || !n.ends_with(kStagedSuffix)) continue;
      auto st = fs_.FstatAt(staging.get(), n, AT_SYMLINK_NOFOLLOW);
      // Links and non-regular entries are skipped. Failures to unlink are ignored.
      if (!st.ok() || !S_ISREG(st.value().st_mode)) continue;
      const WallTime mtime{std::chrono::seconds(st.value().st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.value().st_mtim.tv_nsec)};
      if (mtime < limit) (void)fs_.UnlinkAt(staging.get(), n, 0);
    }
  }

  auto mode = ParseOctalMode(loc.file_policy.required_bits_octal);
  if (!mode.ok()) return mode.error();
  // With O_EXCL, the create fails instead of reusing a temporary that already has this name.
  const std::string tmp = std::string(kStagedPrefix) + GetNewTraceID() + std::string(kStagedSuffix);
  const std::string tmp_path = Join(loc.staging, tmp);
  auto fd =
      fs_.OpenAt(staging.get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
  if (!fd.ok()) {
    return Fail("create temp in " + Quote(loc.staging) + ": " + ErrnoText(fd.error().err));
  }
  bool renamed = false;
  // Every early return after the create unlinks the temporary. Setting `renamed` right after the
  // rename turns this off.
  Cleanup remove_tmp([&] {
    if (!renamed) (void)fs_.UnlinkAt(staging.get(), tmp, 0);
  });
  // Loops over partial writes. A write of 0 bytes is treated as failure so the loop cannot spin.
  for (size_t done = 0; done < content.size();) {
    auto n = fs_.Write(fd.value().get(), content.data() + done, content.size() - done);
    if (!n.ok()) return Fail("write temp: " + ErrnoText(n.error().err));
    if (n.value() == 0) return Fail("write temp: short write");
    done += n.value();
  }
  // Syncing before the rename means the target name never points at content still unwritten.
  if (auto r = fs_.Fsync(fd.value().get()); !r.ok()) {
    return Fail("fsync temp: " + ErrnoText(r.error().err));
  }
  RETURN_IF_ERROR(ApplyPolicy(fd.value().get(), tmp_path, loc.file_policy, mode.value(), fs_));
  // The descriptor is closed first, and the check then runs by name with lstat in the staging
  // directory.
  fd.value().reset();
  RETURN_IF_ERROR(AssertFileCompliant(fs_, staging.get(), tmp, tmp_path, loc.file_policy));

  const std::string target = Join(loc.full, file_name);
  {
    // Holding mu_ here orders the target check and rename against the other locked methods.
    std::lock_guard lock(mu_);
    if (target.front() != '/') return Fail("target path must be absolute: " + Quote(target));
    auto st = fs_.FstatAt(full.get(), file_name, AT_SYMLINK_NOFOLLOW);
    if (st.ok()) {
      // An existing target must be a regular file. renameat then replaces it in one step.
      if (S_ISLNK(st.value().st_mode)) return Fail(target + " is a symlink");
      if (!S_ISREG(st.value().st_mode)) return Fail(target + " is not a regular file");
    } else if (st.error().err != ENOENT) {
      return Fail("lstat target: " + ErrnoText(st.error().err));
    }
    if (auto r = fs_.RenameAt(staging.get(), tmp, full.get(), file_name); !r.ok()) {
      return Fail("rename " + Quote(tmp_path) + " → " + Quote(target) + ": " +
                  ErrnoText(r.error().err));
    }
    renamed = true;
  }
  (void)fs_.Fsync(full.get());
  return Status::Ok();
}

Status RaspOnDiskFiles::AssertCompliant(const RaspOnDiskLocation& loc, bool visitor_enabled,
                                        bool user_enabled) {
  // mu_ is held for the whole check and for the removal of stale files.
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(UniqueFd parent, OpenParent(fs_, loc, /*create=*/true));
  // Any lstat error other than ENOENT is reported. ENOENT means OpenFullDirectory will make the
  // directory.
  auto lst = fs_.FstatAt(parent.get(), kRaspDirectoryName, AT_SYMLINK_NOFOLLOW);
  if (!lst.ok() && lst.error().err != ENOENT) {
    return Fail("lstat " + loc.full + ": " + ErrnoText(lst.error().err));
  }
  // A directory made now gets the policy. An existing one is only checked against it by the next
  // lines.
  ASSIGN_OR_RETURN(UniqueFd full, OpenFullDirectory(fs_, parent.get(), loc, /*enforce=*/false));
  auto st = fs_.Fstat(full.get());
  if (!st.ok()) return Fail("stat " + loc.full + ": " + ErrnoText(st.error().err));
  RETURN_IF_ERROR(AssertPolicy(st.value(), loc.dir_policy));
  const int dirfd = full.get();
  // The loader must exist as a compliant regular file, otherwise the check fails.
  RETURN_IF_ERROR(
      AssertFileCompliant(fs_, dirfd, loc.loader, Join(loc.full, loc.loader), loc.file_policy));

  // State files are written with the file policy, so they are checked against it.
  auto check_state = [&](const std::string& name) -> Status {
    Status s = AssertFileCompliant(fs_, dirfd, name, Join(loc.full, name), loc.file_policy);
    if (!s.ok()) return Fail(name + ": " + s.error().details);
    return Status::Ok();
  };
  auto names = fs_.ReadDirectory(dirfd, kMaxDirectoryEntries);
  if (!names.ok()) return Fail("read " + loc.full + ": " + ErrnoText(names.error().err));
  std::vector<std::string> stale;
  // The loader and enabled state files are skipped here. A disabled state file must still comply
  // and is marked stale. Any other name fails at once.
  for (const std::string& n : names.value()) {
    if (n == loc.loader) continue;
    if (n == kVisitorStateFileName && visitor_enabled) continue;
    if (n == kUserStateFileName && user_enabled) continue;
    if (n == kVisitorStateFileName || n == kUserStateFileName) {
      RETURN_IF_ERROR(check_state(n));
      stale.push_back(n);
      continue;
    }
    return Fail("unexpected entry in rasp directory: " + Quote(n));
  }
  // An enabled state file must exist and comply. A missing one fails through its lstat error.
  if (visitor_enabled) RETURN_IF_ERROR(check_state(kVisitorStateFileName));
  if (user_enabled) RETURN_IF_ERROR(check_state(kUserStateFileName));
  // Stale state files are removed only after every check has passed. ENOENT is tolerated, and each
  // removal posts its own counter.
  for (const std::string& n : stale) {
    auto r = fs_.UnlinkAt(dirfd, n, 0);
    if (!r.ok() && r.error().err != ENOENT) {
      return Fail(n + ": unlink " + Join(loc.full, n) + ": " + ErrnoText(r.error().err));
    }
    PostCounter(n == kVisitorStateFileName ? "rasp_on_disk_stale_visitor_cache_removed"
                                           : "rasp_on_disk_stale_user_cache_removed");
  }
  return Status::Ok();
}

// Works on a best-effort basis and creates nothing: any failure to open or list returns silently.
// The runtime-protection directory itself is kept and only emptied.
void RaspOnDiskFiles::Deactivate(const RaspOnDiskLocation& loc) {
  std::lock_guard lock(mu_);
  auto parent = OpenParent(fs_, loc, /*create=*/false);
  if (!parent.ok()) return;
  auto full = OpenRealDirectory(fs_, parent.value().get(), kRaspDirectoryName, loc.full);
  if (!full.ok()) return;
  auto names = fs_.ReadDirectory(full.value().get(), kMaxDirectoryEntries);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) RemoveEntry(fs_, full.value().get(), n, 0);
  (void)fs_.Fsync(full.value().get());
}

// Uses lstat, so a link or any other entry type under `name` counts as existing.
bool RaspOnDiskFiles::Exists(const RaspOnDiskLocation& loc, std::string_view name) {
  std::lock_guard lock(mu_);
  auto parent = OpenParent(fs_, loc, /*create=*/false);
  if (!parent.ok()) return false;
  auto full = OpenRealDirectory(fs_, parent.value().get(), kRaspDirectoryName, loc.full);
  if (!full.ok()) return false;
  return fs_.FstatAt(full.value().get(), std::string(name), AT_SYMLINK_NOFOLLOW).ok();
}

// A missing parent or runtime-protection directory counts as success. Unlinking with flag 0 fails
// on a directory, and that error is returned.
Status RaspOnDiskFiles::Remove(const RaspOnDiskLocation& loc, std::string_view name) {
  std::lock_guard lock(mu_);
  auto parent = OpenParent(fs_, loc, /*create=*/false);
  if (!parent.ok()) return Status::Ok();  // nothing there to remove
  auto full = OpenRealDirectory(fs_, parent.value().get(), kRaspDirectoryName, loc.full);
  if (!full.ok()) return Status::Ok();
  auto r = fs_.UnlinkAt(full.value().get(), std::string(name), 0);
  if (!r.ok() && r.error().err != ENOENT) {
    return Fail("unlink " + Join(loc.full, name) + ": " + ErrnoText(r.error().err));
  }
  return Status::Ok();
}

}  // namespace sv::protect
