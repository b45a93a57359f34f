// IOError is a classified file-system failure: the underlying system error (its cause), a
// lower-case code the cloud understands ("file_not_found", "io_timeout", ...), details, and the
// transient / not-exists / exhausted flags that retry loops read. NewIOErrorWithFallback is the
// one place where a system error becomes a code; nothing in this layer logs.
//
// IOResult<T> carries a value or an IOError.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/json_writer.h"
#include "os/sys_error.h"

namespace sv {

// Codes made by the file layer.
inline constexpr std::string_view kFileNotFound = "file_not_found";
inline constexpr std::string_view kDirectoryNotFound = "directory_not_found";
inline constexpr std::string_view kFilePermissionError = "file_permission_error";
inline constexpr std::string_view kIoTimeout = "io_timeout";
inline constexpr std::string_view kFileIsSymlink = "file_is_symlink";
inline constexpr std::string_view kTooManyOpenFiles = "too_many_open_files";
inline constexpr std::string_view kNoSpaceOnDevice = "no_space_on_device";
inline constexpr std::string_view kBadFile = "bad_file";
inline constexpr std::string_view kFileReadError = "file_read_error";
inline constexpr std::string_view kFileNotRegular = "file_not_regular";
inline constexpr std::string_view kFileRaceDetected = "file_race_detected";

class IOError {
 public:
  IOError() = default;
  IOError(std::optional<SysError> cause, std::string code, std::string details, bool transient,
          bool not_exists)
      : cause_(std::move(cause)),
        code_(std::move(code)),
        details_(std::move(details)),
        transient_(transient),
        not_exists_(not_exists) {}

  // The underlying system error, when there is one.
  const std::optional<SysError>& Cause() const { return cause_; }
  const std::string& Details() const { return details_; }
  const std::string& ErrorCode() const { return code_; }
  // "code: cause" with a cause; else "code" when details are empty; else "code: details".
  std::string Error() const;
  bool IsExhausted() const { return exhausted_; }
  bool IsNotExists() const { return not_exists_; }
  bool IsTransient() const { return transient_; }
  void SetIsExhausted(bool v) { exhausted_ = v; }

  // {"cause": message (omitted when none), "error_code", "details" (each omitted when empty),
  //  "is_transient", "is_exhausted", "is_not_exists"}.
  void ToJson(JsonWriter& w) const;

  // The error as the agent-wide value (code counted), details "err: <Error()>, ...".
  AgentError ToAgentError() const;

 private:
  std::optional<SysError> cause_;
  std::string code_;
  std::string details_;
  bool transient_ = false;
  bool exhausted_ = false;
  bool not_exists_ = false;
};

// Classifies `cause` (see the table in io_error.cc); `fallback` when nothing else fits.
IOError NewIOErrorWithFallback(const SysError& cause, std::string_view fallback);
// Same for an optional cause: none for none.
std::optional<IOError> NewIOErrorWithFallback(const std::optional<SysError>& cause,
                                              std::string_view fallback);
// An error that is not a system failure (bad_file, file_not_regular, ...).
IOError MakeIOError(std::string_view code, std::string_view details);

template <typename T>
class [[nodiscard]] IOResult {
 public:
  IOResult(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  IOResult(IOError error) : v_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const IOError& error() const { return std::get<1>(v_); }
  IOError& error() { return std::get<1>(v_); }

 private:
  std::variant<T, IOError> v_;
};

}  // namespace sv
