// AgentError is the error value of almost every operation: a snake_case code that travels
// unchanged into response items, details ("err: %s, location: %s"), and two flags that retry
// loops read. Status and Result<T> carry "nothing or an error" and "a value or an error" across
// module boundaries; exceptions never do.
//
// Creating an error with NewAgentError posts its code to the counter sink (the statistics
// queue once the agent has wired one in), without blocking.
//
// Thread safety: values are plain data; the counter sink may be installed once at start-up and
// is read from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sv {

struct AgentError {
  std::string code;     // snake_case; also the error's text
  std::string details;  // "err: %s, location: %s"
  bool transient = false;
  bool exhausted_transient_io = false;

  const std::string& Error() const { return code; }
  // Adds context as the error travels up: "outer: <details>".
  AgentError& Wrap(std::string_view context);
};

// Where an error was made. Built from the compiler builtins (not std::source_location) so the
// clang used for fuzzing compiles it too.
struct SourceLocation {
  const char* file;
  const char* function;
  int line;
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          int line = __builtin_LINE()) {
    return {file, function, line};
  }
};

// Builds an AgentError and counts its code. The location is the caller's
// "<file base name>:<function>:<line>".
AgentError NewAgentError(std::string_view code, std::string_view detail,
                         SourceLocation where = SourceLocation::Current());
// Same, without counting: for errors built from stored or received values.
AgentError MakeAgentError(std::string_view code, std::string_view detail);

// The text an absent error gives.
inline constexpr std::string_view kNilAgentError = "nil agent error";

// Where error codes (and other counters) are posted. Installed once by the agent's wiring;
// until then counts go nowhere. The function must not block.
using CounterSink = std::function<void(std::string_view counter)>;
void InstallCounterSink(CounterSink sink);
void PostCounter(std::string_view counter);

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(AgentError error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // REQUIRES: !ok()
  const AgentError& error() const { return *error_; }
  AgentError& error() { return *error_; }
  // The code, or "nil agent error" when ok.
  std::string_view code() const { return ok() ? kNilAgentError : std::string_view(error_->code); }
  void IgnoreError() const {}

 private:
  std::optional<AgentError> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                 // NOLINT: implicit by design
  Result(AgentError error) : v_(std::move(error)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status.error())) {}  // REQUIRES: !status.ok()

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  // REQUIRES: !ok()
  const AgentError& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(std::get<1>(v_)); }

 private:
  std::variant<T, AgentError> v_;
};

}  // namespace sv

#define SV_CONCAT_INNER(a, b) a##b
#define SV_CONCAT(a, b) SV_CONCAT_INNER(a, b)

// Returns the error of a Status-valued expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                        \
  do {                                               \
    ::sv::Status sv_status_ = (expr);                \
    if (!sv_status_.ok()) return sv_status_.error(); \
  } while (0)

// ASSIGN_OR_RETURN(auto x, ResultExpr()): binds the value or returns the error.
#define ASSIGN_OR_RETURN(lhs, expr)                                                          \
  auto SV_CONCAT(sv_result_, __LINE__) = (expr);                                             \
  if (!SV_CONCAT(sv_result_, __LINE__).ok()) return SV_CONCAT(sv_result_, __LINE__).error(); \
  lhs = std::move(SV_CONCAT(sv_result_, __LINE__)).value()
