// Helpers for reading JSON received from outside (commands, settings, cloud answers) with
// nlohmann::json, without exceptions and without undefined behaviour.
//
// Member lookups follow one rule: an unknown member is ignored, an absent or null member reads
// as "not set" (nullopt), and a member of the wrong kind is an error naming the member and
// both kinds. Integers are read exactly and range-checked; a number with a fraction is not an
// integer. TruncateToInt64 and friends convert a JSON number that is allowed to carry a
// fraction, rejecting non-finite and out-of-range values instead of converting them.
//
// Errors carry the code given by the caller (default "json_decode_error") and a "json: ..."
// text in the details.
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv {

inline constexpr std::string_view kJsonDecodeError = "json_decode_error";

// Parses one JSON document (surrounding white space allowed).
Result<nlohmann::json> ParseJson(std::string_view text,
                                 std::string_view error_code = kJsonDecodeError);

// "null", "bool", "number", "string", "array", "object".
std::string_view JsonKindName(const nlohmann::json& v);

// The member `key` of `obj`, or nullptr when `obj` is not an object or has no such member.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

Result<std::optional<std::string>> GetString(const nlohmann::json& obj, std::string_view key,
                                             std::string_view error_code = kJsonDecodeError);
Result<std::optional<bool>> GetBool(const nlohmann::json& obj, std::string_view key,
                                    std::string_view error_code = kJsonDecodeError);
Result<std::optional<double>> GetDouble(const nlohmann::json& obj, std::string_view key,
                                        std::string_view error_code = kJsonDecodeError);
// An object or array member: nullptr when absent or null.
Result<const nlohmann::json*> GetObject(const nlohmann::json& obj, std::string_view key,
                                        std::string_view error_code = kJsonDecodeError);
Result<const nlohmann::json*> GetArray(const nlohmann::json& obj, std::string_view key,
                                       std::string_view error_code = kJsonDecodeError);

// The integer value of `v` if it is an integral JSON number that fits T.
template <std::integral T>
std::optional<T> JsonToInteger(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return std::nullopt;
      }
    }
    return static_cast<T>(i);
  }
  return std::nullopt;
}

AgentError JsonKindError(std::string_view key, std::string_view want, const nlohmann::json& got,
                         std::string_view error_code);

// An integer member of type T; a fraction, a value out of T's range or another kind is an
// error.
template <std::integral T>
Result<std::optional<T>> GetInteger(const nlohmann::json& obj, std::string_view key,
                                    std::string_view error_code = kJsonDecodeError) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return std::optional<T>();
  if (auto v = JsonToInteger<T>(*m)) return std::optional<T>(*v);
  return JsonKindError(key, "integer in range", *m, error_code);
}

// The number toward zero as a 64-bit integer; nullopt for NaN, infinities and values outside
// the type's range.
std::optional<int64_t> TruncateToInt64(double d);
std::optional<uint64_t> TruncateToUint64(double d);
// The same for any JSON number (integers are taken exactly); nullopt for other kinds.
std::optional<int64_t> JsonNumberTruncatedToInt64(const nlohmann::json& v);

}  // namespace sv
