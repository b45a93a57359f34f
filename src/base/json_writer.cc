#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/utf8.h"

namespace sv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied as they stand: '"', '\\', control characters, the HTML
// characters, and every non-ASCII byte (checked for validity and U+2028/U+2029).
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

}  // namespace

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

void JsonWriter::Fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_element_.push_back(false);
}

void JsonWriter::EndObject() {
  if (!has_element_.empty()) has_element_.pop_back();
  after_key_ = false;
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_element_.push_back(false);
}

void JsonWriter::EndArray() {
  if (!has_element_.empty()) has_element_.pop_back();
  after_key_ = false;
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  WriteEscaped(key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  WriteEscaped(s);
}

void JsonWriter::WriteEscaped(std::string_view s) {
  out_.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      const size_t len = DecodeUtf8(s.substr(i), &r);
      if (len > 0 && r != 0x2028 && r != 0x2029) {
        i += len;
        continue;
      }
      out_.append(s.data() + start, i - start);
      if (len == 0) {
        out_.append("\\ufffd");
        i += 1;
      } else {
        out_.append(r == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      start = i;
      continue;
    }
    out_.append(s.data() + start, i - start);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out_.append(s.data() + start, n - start);
  out_.push_back('"');
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    Fail(std::string("json: unsupported value: ") +
         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    Null();
    return;
  }
  BeforeValue();
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t len = static_cast<size_t>(r.ptr - buf);
    // "1e-07" -> "1e-7": a two-digit negative exponent loses its leading zero.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out_.append(buf, len);
  } else {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, r.ptr);
  }
}

void JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  // Invalid UTF-8 inside raw strings is left for the output stage to repair; only the syntax
  // is checked here.
  const bool valid = IsValidUtf8(json) ? nlohmann::json::accept(json)
                                       : nlohmann::json::accept(ToValidUtf8(json));
  if (!valid) {
    Fail("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
    Null();
    return;
  }
  BeforeValue();
  out_.append(json);
}

void JsonWriter::Bytes(std::string_view data) {
  BeforeValue();
  out_.push_back('"');
  AppendBase64(data, &out_);
  out_.push_back('"');
}

void JsonWriter::Json(const nlohmann::json& value) { WriteJson(value, 0); }

void JsonWriter::WriteJson(const nlohmann::json& value, int depth) {
  using T = nlohmann::json::value_t;
  // Received values can nest arbitrarily deep; the recursion below must not run out of stack.
  if (depth > kMaxJsonDepth && (value.is_array() || value.is_object())) {
    Fail("json: unsupported value: nesting deeper than " + std::to_string(kMaxJsonDepth));
    Null();
    return;
  }
  switch (value.type()) {
    case T::null:
    case T::discarded:
      Null();
      return;
    case T::boolean:
      Bool(value.get<bool>());
      return;
    case T::number_integer:
      Int(value.get<int64_t>());
      return;
    case T::number_unsigned:
      Uint(value.get<uint64_t>());
      return;
    case T::number_float:
      Double(value.get<double>());
      return;
    case T::string:
      String(value.get_ref<const std::string&>());
      return;
    case T::binary: {
      const auto& b = value.get_binary();
      Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case T::array:
      BeginArray();
      for (const auto& e : value) WriteJson(e, depth + 1);
      EndArray();
      return;
    case T::object:
      // nlohmann's object is a std::map: items() come in key order already.
      BeginObject();
      for (const auto& [k, v] : value.items()) {
        Key(k);
        WriteJson(v, depth + 1);
      }
      EndObject();
      return;
  }
}

Status JsonWriter::status() const {
  if (error_.empty()) return Status::Ok();
  return MakeAgentError("json_encode_error", error_);
}

std::string JsonWriter::Take() {
  std::string out = std::move(out_);
  out_.clear();
  error_.clear();
  has_element_.clear();
  after_key_ = false;
  return out;
}

void JsonWriter::Reset() {
  out_.clear();
  error_.clear();
  has_element_.clear();
  after_key_ = false;
}

}  // namespace sv
