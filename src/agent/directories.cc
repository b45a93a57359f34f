#include "agent/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "core/fingerprint.h"
#include "os/unique_fd.h"

namespace sv {
namespace {

constexpr mode_t kStateDirMode = 0711;

// mkdir -p: every missing component is made with `mode` (before the umask).
bool MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%#04o", static_cast<unsigned>(m));
  return buf;
}

std::string StripSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Status EnsureOne(const std::string& dir) {
  MkdirAll(dir, kStateDirMode);  // the checks below say what went wrong
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return NewAgentError("state_directory_error", dir + " is not a directory");
  }
  // The mode is forced: an existing directory may have been made 0755 by an older install.
  (void)::chmod(dir.c_str(), kStateDirMode);
  if (::stat(dir.c_str(), &st) != 0) {
    return NewAgentError("state_directory_error", dir + " is not a directory");
  }
  mode_t perm = st.st_mode & 07777;
  if (perm != kStateDirMode) {
    return NewAgentError("state_directory_error",
                         dir + " permissions are " + Octal(perm) + ", want " + Octal(kStateDirMode));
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

Status MakeStandardDirectories(const std::string& base_dir) {
  struct stat st {};
  if (::stat(base_dir.c_str(), &st) != 0) {
    if (errno != ENOENT || !MkdirAll(StripSlashes(base_dir), 0700)) {
      return MakeAgentError("Sorvel base directory does not exist: " + base_dir, "");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return MakeAgentError("Sorvel base directory is not a directory: " + base_dir, "");
  }
  for (const char* sub : {"cmdqueue", "quarantine", "tmp"}) {
    (void)::mkdir(JoinDir(base_dir, sub).c_str(), 0700);
  }
  return Status::Ok();
}

Status ensureSorvelStateDirectory(const std::string& dir, const std::string& default_dir) {
  std::string d = StripSlashes(dir);
  std::string def = StripSlashes(default_dir);
  if (d != def && d.size() > def.size() && d.compare(0, def.size(), def) == 0 &&
      d[def.size()] == '/') {
    RETURN_IF_ERROR(EnsureOne(def));
  }
  return EnsureOne(d);
}

Status CopyFile(const std::string& source, const std::string& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) {
    return NewAgentError("file_open_error", source + ": " + std::strerror(errno));
  }
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return NewAgentError("file_open_error", target + ": " + std::strerror(errno));
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)::unlink(target.c_str());
      return NewAgentError("file_read_error", source + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::string why = std::strerror(errno);
        (void)::unlink(target.c_str());
        return NewAgentError("file_write_error", target + ": " + why);
      }
      off += w;
    }
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    std::string why = std::strerror(errno);
    (void)::unlink(target.c_str());
    return NewAgentError("file_write_error", target + ": " + why);
  }
  return Status::Ok();
}

std::string MigrateFingerprint(const std::string& base_dir, const std::string& state_dir,
                               bool state_dir_usable) {
  if (!state_dir_usable) return base_dir;
  std::string old_fp = JoinDir(base_dir, kFingerprintFileName);
  std::string new_fp = JoinDir(state_dir, kFingerprintFileName);
  struct stat st {};
  if (::lstat(new_fp.c_str(), &st) == 0 || ::lstat(old_fp.c_str(), &st) != 0) return state_dir;
  if (Status s = CopyFile(old_fp, new_fp); !s.ok()) {
    LogWarning("failed to copy fingerprint file", {{"error", s.error().details}});
    return base_dir;
  }
  if (::unlink(old_fp.c_str()) != 0) {
    LogWarning("failed to delete old fingerprint file", {{"error", std::strerror(errno)}});
  }
  return state_dir;
}

}  // namespace sv
