/*
 * Prepares the agent's directories and moves its fingerprint file. The base directory gets three
 * private working subdirectories. The state directory, and the default one when the state
 * directory lies inside it, are forced to 0711 and checked. MigrateFingerprint copies an old
 * fingerprint with CopyFile and removes the original only after the copy has been synced.
 */
#include "agent/directories.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/log.h"
#include "core/fingerprint.h"
#include "os/file_util.h"

namespace sv {
namespace {

constexpr mode_t kStateDirMode = 0711;
constexpr size_t kCopyChunk = 8192;

std::string Octal(mode_t m) {
  char buf[16];
  // With "#" and width 4, 0755 prints as "0755".
  std::snprintf(buf, sizeof(buf), "%#04o", static_cast<unsigned>(m));
  return buf;
}

std::string StripSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Status EnsureOne(FileSystem& fs, const std::string& dir) {
  (void)MakeDirectoryPath(fs, dir, kStateDirMode);  // the checks below say what went wrong
  // O_DIRECTORY makes this open fail for a file or a missing path.
  auto d = fs.OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
  if (!d.ok()) return NewAgentError("state_directory_error", dir + " is not a directory");
  // The mode is forced: an existing directory may have been made 0755 by an older install.
  (void)fs.Fchmod(d.value().get(), kStateDirMode);
  auto st = fs.Fstat(d.value().get());
  if (!st.ok()) return NewAgentError("state_directory_error", dir + " is not a directory");
  mode_t perm = st.value().st_mode & 07777;
  if (perm != kStateDirMode) {
    return NewAgentError("state_directory_error", dir + " permissions are " + Octal(perm) +
                                                      ", want " + Octal(kStateDirMode));
  }
  return Status::Ok();
}

}  // namespace

std::string JoinDir(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Status MakeStandardDirectories(FileSystem& fs, const std::string& base_dir) {
  auto st = fs.FstatAt(AT_FDCWD, base_dir, 0);
  if (!st.ok()) {
    // A status error other than ENOENT, such as ENOTDIR under a file, is reported as missing
    // without any attempt to create the directory.
    if (st.error().err != ENOENT || !MakeDirectoryPath(fs, StripSlashes(base_dir), 0700).ok()) {
      return MakeAgentError("Sorvel base directory does not exist: " + base_dir, "");
    }
  } else if (!S_ISDIR(st.value().st_mode)) {
    return MakeAgentError("Sorvel base directory is not a directory: " + base_dir, "");
  }
  for (const char* sub : {"cmdqueue", "quarantine", "tmp"}) {
    (void)fs.MkdirAt(AT_FDCWD, JoinDir(base_dir, sub), 0700);
  }
  return Status::Ok();
}

Status ensureSorvelStateDirectory(FileSystem& fs, const std::string& dir,
                                  const std::string& default_dir) {
  std::string d = StripSlashes(dir);
  std::string def = StripSlashes(default_dir);
  // Strictly inside means a longer path that starts with the default and continues with "/":
  // "s/inner" under "s" qualifies, "s2" does not.
  if (d != def && d.size() > def.size() && d.compare(0, def.size(), def) == 0 &&
      d[def.size()] == '/') {
    RETURN_IF_ERROR(EnsureOne(fs, def));
  }
  return EnsureOne(fs, d);
}

Status CopyFile(FileSystem& fs, const std::string& source, const std::string& target) {
  auto in = fs.OpenAt(AT_FDCWD, source, O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0);
  if (!in.ok()) return NewAgentError("file_open_error", in.error().Message());
  auto out = fs.OpenAt(AT_FDCWD, target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out.ok()) return NewAgentError("file_open_error", out.error().Message());
  // Each failure after the target is opened closes and unlinks it, so no partial copy remains.
  auto fail = [&](const char* code, const SysError& e) -> Status {
    out.value().reset();
    (void)fs.UnlinkAt(AT_FDCWD, target, 0);
    return NewAgentError(code, e.Message());
  };
  char buf[kCopyChunk];
  for (;;) {
    auto n = fs.Read(in.value().get(), buf, sizeof(buf));
    if (!n.ok()) return fail("file_read_error", n.error());
    if (n.value() == 0) break;
    // Short writes resume at the offset; a zero-byte write becomes EIO instead of looping.
    for (size_t off = 0; off < n.value();) {
      auto w = fs.Write(out.value().get(), buf + off, n.value() - off);
      if (!w.ok()) return fail("file_write_error", w.error());
      if (w.value() == 0) return fail("file_write_error", MakeSysError(EIO, "write", target));
      off += w.value();
    }
  }
  // Synced before success is reported, because MigrateFingerprint deletes the source right
  // afterwards.
  if (auto synced = fs.Fsync(out.value().get()); !synced.ok()) {
    return fail("file_write_error", synced.error());
  }
  return Status::Ok();
}

std::string MigrateFingerprint(FileSystem& fs, const std::string& base_dir,
                               const std::string& state_dir, bool state_dir_usable) {
  if (!state_dir_usable) return base_dir;
  std::string old_fp = JoinDir(base_dir, kFingerprintFileName);
  std::string new_fp = JoinDir(state_dir, kFingerprintFileName);
  // An existing state fingerprint wins and the base one stays where it is; with neither file
  // present, the state directory is used.
  if (fs.FstatAt(AT_FDCWD, new_fp, AT_SYMLINK_NOFOLLOW).ok() ||
      !fs.FstatAt(AT_FDCWD, old_fp, AT_SYMLINK_NOFOLLOW).ok()) {
    return state_dir;
  }
  if (Status s = CopyFile(fs, old_fp, new_fp); !s.ok()) {
    LogWarning("failed to copy fingerprint file", {{"error", s.error().details}});
    return base_dir;
  }
  // The copy is already complete, so a failed removal only warns and the state directory is kept.
  if (auto removed = fs.UnlinkAt(AT_FDCWD, old_fp, 0); !removed.ok()) {
    LogWarning("failed to delete old fingerprint file", {{"error", removed.error().Message()}});
  }
  return state_dir;
}

}  // namespace sv
