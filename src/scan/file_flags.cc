/*
 * Opens the file through openRegularFileNoFollow, reads once into a zeroed buffer and matches each
 * non-null pattern against the whole buffer, recording for each flag name whether it matched.
 */
#include "scan/file_flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file/safe_file.h"
#include "os/sys_error.h"

namespace sv::scan {

Result<std::map<std::string, bool>> EvaluateFileFlags(std::string_view path,
                                                      const FileFlagTests& tests,
                                                      std::optional<FileIdentity> admitted) {
  std::map<std::string, bool> flags;
  if (tests.empty()) return flags;
  ASSIGN_OR_RETURN(UniqueFd fd, openRegularFileNoFollow(path, admitted));
  std::vector<char> buf(kFileFlagsReadSize, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // Saved before posix_fadvise, which may overwrite errno.
  const int err = errno;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (n < 0) return NewAgentError("file_read_error", MakeSysError(err, "read", path).Message());
  if (n == 0) return NewAgentError("file_read_error", "EOF");
  // Spans the full buffer, not just the n bytes read, so a short file is matched together with its
  // zero padding.
  const std::string_view text(buf.data(), buf.size());
  for (const auto& [name, re] : tests) {
    if (re) flags[name] = RE2::PartialMatch(text, *re);
  }
  return flags;
}

}  // namespace sv::scan
