/*
 * Turns errno values into lower-case message texts and builds SysError values and their "op path:
 * text" messages. MakeSysError fills the fields and marks ETIMEDOUT as a time-out, and
 * LastSysError reads errno, so it must run before anything else can change errno.
 */
#include "os/sys_error.h"

#include <cerrno>
#include <cstring>

namespace sv {

std::string ErrnoText(int err) {
  switch (err) {
    // Where the C library's wording differs from the texts the cloud has always seen.
    case ESTALE:
      return "stale NFS file handle";
    case EAGAIN:
      return "resource temporarily unavailable";
    case EDEADLK:
      return "resource deadlock avoided";
    default:
      break;
  }
  // strerrordesc_np returns null for a number it does not know, hence the "errno N" fallback.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // Only a leading capital followed by a non-capital is lowered, so "No such file" becomes "no
  // such file" while an initial acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SysError::Message() const {
  std::string body = err != 0 ? ErrnoText(err) : text;
  if (op.empty()) return body;
  std::string out = op;
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += body;
  return out;
}

SysError LastSysError(std::string_view op, std::string_view path) {
  return MakeSysError(errno, op, path);
}

SysError MakeSysError(int err, std::string_view op, std::string_view path) {
  SysError e;
  e.err = err;
  e.op = std::string(op);
  e.path = std::string(path);
  e.timeout = err == ETIMEDOUT;
  return e;
}

}  // namespace sv
