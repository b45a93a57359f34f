/*
 * Decides whether a path may be uploaded and builds the details for a refusal. Only regular files
 * and directories within the size limit pass. A refusal reports the size, the limit, and
 * ModeWord's packed encoding of file type and permissions.
 */
#include "file/upload_check.h"

#include <fcntl.h>

#include <string>

#include "os/fs.h"

namespace sv {

// Example: a 0755 directory gives 0755 | 1<<31 = 2147484141. A character device sets both bit 26
// and bit 21.
uint32_t ModeWord(const struct stat& st) {
  uint32_t m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      m |= 1u << 31;
      break;
    case S_IFLNK:
      m |= 1u << 27;
      break;
    case S_IFBLK:
      m |= 1u << 26;
      break;
    case S_IFCHR:
      m |= (1u << 26) | (1u << 21);
      break;
    case S_IFIFO:
      m |= 1u << 25;
      break;
    case S_IFSOCK:
      m |= 1u << 24;
      break;
    default:
      m |= 1u << 19;
      break;
  }
  if (st.st_mode & S_ISUID) m |= 1u << 23;
  if (st.st_mode & S_ISGID) m |= 1u << 22;
  if (st.st_mode & S_ISVTX) m |= 1u << 20;
  return m;
}

std::optional<IOError> isValidUpload(std::string_view path, const struct stat* st,
                                     int64_t size_limit) {
  struct stat own {};
  if (st == nullptr) {
    const std::string p(path);
    // Flags of 0 follow links, so a link to a small regular file is judged by its target.
    auto r = FstatAt(AT_FDCWD, p.c_str(), 0);
    if (!r.ok()) return NewIOErrorWithFallback(r.error(), kFileReadError);
    own = r.value();
    st = &own;
  }
  const bool kind_ok = S_ISREG(st->st_mode) || S_ISDIR(st->st_mode);
  const int64_t size = static_cast<int64_t>(st->st_size);
  // Exactly size_limit still passes, because the comparison is inclusive.
  if (kind_ok && size <= size_limit) return std::nullopt;
  return MakeIOError(kBadFile, "size=" + std::to_string(size) +
                                   "; mode=" + std::to_string(ModeWord(*st)) +
                                   "; sizelimit=" + std::to_string(size_limit));
}

}  // namespace sv
