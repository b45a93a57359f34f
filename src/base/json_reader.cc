/*
 * Reads received JSON without letting exceptions or undefined conversions escape. ParseJson turns
 * a parser exception into an error value. Each Get helper finds the member with FindMember, reads
 * an absent or null member as unset, and reports any other kind through JsonKindError, which names
 * kinds with JsonKindName. The truncation helpers accept a double only when it is finite and its
 * truncated value fits the 64-bit type, and JsonNumberTruncatedToInt64 sends integral JSON numbers
 * through the exact JsonToInteger instead.
 */
#include "base/json_reader.h"

#include <cmath>
#include <string>

namespace sv {

Result<nlohmann::json> ParseJson(std::string_view text, std::string_view error_code) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The parser's message follows a "json: " prefix, and the error code is whatever the caller
    // passed.
    std::string text = "json: ";
    text.append(e.what());
    return MakeAgentError(error_code, text);
  }
}

std::string_view JsonKindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::binary:
      return "binary";
    default:
      // Reached for null and for the parser's discarded kind.
      return "null";
  }
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

AgentError JsonKindError(std::string_view key, std::string_view want, const nlohmann::json& got,
                         std::string_view error_code) {
  std::string text = "json: cannot unmarshal ";
  text += JsonKindName(got);
  // Numbers also show their value: a float 2.5 asked for as "integer in range" under key f gives:
  // json: cannot unmarshal number 2.5 into member "f" of kind integer in range.
  if (got.is_number()) {
    text.push_back(' ');
    text.append(got.dump());
  }
  text += " into member \"";
  text += key;
  text += "\" of kind ";
  text += want;
  return MakeAgentError(error_code, text);
}

Result<std::optional<std::string>> GetString(const nlohmann::json& obj, std::string_view key,
                                             std::string_view error_code) {
  const nlohmann::json* m = FindMember(obj, key);
  // Absent and explicit null both succeed with an empty optional; only a present, non-null member
  // can fail.
  if (m == nullptr || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return JsonKindError(key, "string", *m, error_code);
  return std::optional<std::string>(m->get<std::string>());
}

Result<std::optional<bool>> GetBool(const nlohmann::json& obj, std::string_view key,
                                    std::string_view error_code) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return std::optional<bool>();
  if (!m->is_boolean()) return JsonKindError(key, "bool", *m, error_code);
  return std::optional<bool>(m->get<bool>());
}

Result<std::optional<double>> GetDouble(const nlohmann::json& obj, std::string_view key,
                                        std::string_view error_code) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return std::optional<double>();
  // Integer members pass this check too and are converted to double, so integers above 2^53 in
  // magnitude may round.
  if (!m->is_number()) return JsonKindError(key, "number", *m, error_code);
  return std::optional<double>(m->get<double>());
}

Result<const nlohmann::json*> GetObject(const nlohmann::json& obj, std::string_view key,
                                        std::string_view error_code) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!m->is_object()) return JsonKindError(key, "object", *m, error_code);
  return m;
}

Result<const nlohmann::json*> GetArray(const nlohmann::json& obj, std::string_view key,
                                       std::string_view error_code) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!m->is_array()) return JsonKindError(key, "array", *m, error_code);
  return m;
}

std::optional<int64_t> TruncateToInt64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // Truncation is toward zero: 1.9 becomes 1, -1.9 becomes -1, and -0.5 becomes -0.0.
  const double t = std::trunc(d);
  // -2^63 is exact in a double; 2^63 is the first value that does not fit.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<uint64_t> TruncateToUint64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // The upper bound is 2^64. -1.9 truncates to -1 and is rejected, while -0.0 is not below zero
  // and converts to 0.
  if (t < 0 || t >= 18446744073709551616.0) return std::nullopt;
  return static_cast<uint64_t>(t);
}

std::optional<int64_t> JsonNumberTruncatedToInt64(const nlohmann::json& v) {
  // Stored integers skip the double path, so 2^63 - 1 comes back exactly, while an unsigned value
  // above the int64 range gives nullopt instead of being truncated.
  if (v.is_number_integer() || v.is_number_unsigned()) return JsonToInteger<int64_t>(v);
  if (v.is_number_float()) return TruncateToInt64(v.get<double>());
  return std::nullopt;
}

}  // namespace sv
