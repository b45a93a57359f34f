// SysError is a failed system call as a value: the errno, the operation and the path, and the
// message Go-shaped callers compare against ("open /x: no such file or directory"). Errno texts
// are the lower-case texts the cloud already knows ("file name too long", ...). SysResult<T>
// carries a value or a SysError; the file layer classifies it into an IOError (io_error.h).
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sv {

// The lower-case text of an errno value ("no such file or directory"); "errno N" when unknown.
std::string ErrnoText(int err);

struct SysError {
  int err = 0;           // errno; 0 when the failure is not a system call's
  std::string op;        // "open", "read", "statx", ...; empty for a bare errno
  std::string path;      // the path the call named, may be empty
  std::string text;      // the message when err == 0 (e.g. "context deadline exceeded")
  bool timeout = false;  // the failure declares itself a time-out

  // "op path: text" when op is set, else the text alone.
  std::string Message() const;
};

// Builds a SysError from the current errno (call right after the failing call).
SysError LastSysError(std::string_view op, std::string_view path = {});
SysError MakeSysError(int err, std::string_view op, std::string_view path = {});

template <typename T>
class [[nodiscard]] SysResult {
 public:
  SysResult(T value) : v_(std::move(value)) {}         // NOLINT: implicit by design
  SysResult(SysError error) : v_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const SysError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SysError> v_;
};

}  // namespace sv
