/*
 * Reads the kernel's protected_hardlinks value under a given proc root without following links,
 * and keeps one answer for the process through std::call_once. Only a trimmed body of exactly "1"
 * counts as protected, so "1\n" is protected, while "0", an empty read or any open or read failure
 * report protection as off.
 */
#include "file/hardlink_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "os/fs.h"

namespace sv {

bool probeProtectedHardlinks(std::string_view proc_root) {
  const std::string path = std::string(proc_root) + "/sys/fs/protected_hardlinks";
  auto fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return true;
  char buf[64];
  ssize_t n = ::read(fd.value().get(), buf, sizeof buf);
  if (n < 0) return true;
  std::string_view s(buf, static_cast<size_t>(n));
  const std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return true;
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1) != "1";
}

bool HardlinksUnprotected() {
  static std::once_flag once;
  static bool unprotected = false;
  std::call_once(once, [] { unprotected = probeProtectedHardlinks(); });
  return unprotected;
}

}  // namespace sv
