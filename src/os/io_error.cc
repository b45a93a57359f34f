/*
 * Builds IOError values and renders them as text, as JSON and as an AgentError.
 * NewIOErrorWithFallback classifies a SysError by its errno and by substrings of its message,
 * testing rows in order. The last resort is the text after the message's final ": ", then the
 * caller's fallback. Only the too-many-open-files row marks an error transient.
 */
#include "os/io_error.h"

#include <cerrno>

namespace sv {
namespace {

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

// When a cause is present, details are not shown even if set.
std::string IOError::Error() const {
  if (cause_.has_value()) return code_ + ": " + cause_->Message();
  if (details_.empty()) return code_;
  return code_ + ": " + details_;
}

void IOError::ToJson(JsonWriter& w) const {
  w.BeginObject();
  if (cause_.has_value()) w.Member("cause", cause_->Message());
  if (!code_.empty()) w.Member("error_code", code_);
  if (!details_.empty()) w.Member("details", details_);
  w.Member("is_transient", transient_);
  w.Member("is_exhausted", exhausted_);
  w.Member("is_not_exists", not_exists_);
  w.EndObject();
}

// The transient and exhausted flags carry over; not_exists has no counterpart here.
AgentError IOError::ToAgentError() const {
  AgentError e = NewAgentError(code_, Error());
  e.transient = transient_;
  e.exhausted_transient_io = exhausted_;
  return e;
}

IOError NewIOErrorWithFallback(const SysError& cause, std::string_view fallback) {
  const std::string msg = cause.Message();
  const int err = cause.err;
  auto make = [&](std::string_view code, bool transient, bool not_exists) {
    return IOError(cause, std::string(code), "", transient, not_exists);
  };
  // The order matters: the first row that fits decides.
  if (err == ENOENT || Contains(msg, "no such file or directory")) {
    return make(kFileNotFound, false, true);
  }
  // ENOTDIR is matched only by its message text, not by errno.
  if (Contains(msg, "not a directory")) return make(kDirectoryNotFound, false, true);
  if (err == EACCES || err == EPERM) return make(kFilePermissionError, false, false);
  // cause.timeout selects io_timeout whatever the errno.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || cause.timeout) {
    return make(kIoTimeout, false, false);
  }
  if (err == ELOOP || Contains(msg, "too many levels of symbolic links")) {
    return make(kFileIsSymlink, false, false);
  }
  // Only the message text selects this row; errno is not checked.
  if (Contains(msg, "too many open files")) return make(kTooManyOpenFiles, true, false);
  if (err == ENOSPC) return make(kNoSpaceOnDevice, false, false);
  // The text after the last ": " becomes the code, e.g. "open /a: bad thing" gives "bad thing". A
  // message ending in ": " leaves nothing after it and falls through to fallback.
  const size_t sep = msg.rfind(": ");
  if (sep != std::string::npos && sep + 2 < msg.size()) {
    return make(msg.substr(sep + 2), false, false);
  }
  return make(fallback, false, false);
}

std::optional<IOError> NewIOErrorWithFallback(const std::optional<SysError>& cause,
                                              std::string_view fallback) {
  if (!cause.has_value()) return std::nullopt;
  return NewIOErrorWithFallback(*cause, fallback);
}

// No system cause, and both the transient and not-exists flags are false.
IOError MakeIOError(std::string_view code, std::string_view details) {
  return IOError(std::nullopt, std::string(code), std::string(details), false, false);
}

}  // namespace sv
