#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#ifdef __SSE2__
// Bit i set when byte i of `x` cannot be copied as it stands: one signed compare catches the
// control characters and (as negative values) every byte from 0x80 up; five more catch the
// punctuation.
inline unsigned SpecialMask(__m128i x) {
  __m128i hit = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline size_t Ctz(unsigned m) { return static_cast<size_t>(__builtin_ctz(m)); }
#endif

// Index of the first byte at or after `i` that cannot be copied as it stands (see kSpecial), or
// the size of `s`. Every load stays inside `s`: a tail shorter than a block is read by loads that
// end at its end and overlap bytes already checked.
// Inlined: most calls are for short keys and values, where the call would cost more than the
// scan.
__attribute__((always_inline)) inline size_t JsonEscapeScan(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
#ifdef __SSE2__
  const size_t left = n - i;
  if (left >= 16) {
    for (; i + 16 <= n; i += 16) {
      const unsigned m = SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (m != 0) return i + Ctz(m);
    }
    if (i == n) return n;
    const unsigned m = SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >>
                       (16 - (n - i));
    return m != 0 ? i + Ctz(m) : n;
  }
  if (left >= 8) {  // keys and short values: two 8-byte loads, first and last
    const __m128i x =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    const unsigned m = SpecialMask(x);
    if ((m & 0xff) != 0) return i + Ctz(m);
    return m != 0 ? n - 8 + Ctz(m >> 8) : n;
  }
  if (left >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p + i, 4);
    std::memcpy(&b, p + n - 4, 4);
    const __m128i x = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)),
                                         _mm_cvtsi32_si128(static_cast<int>(b)));
    const unsigned m = SpecialMask(x) & 0xff;  // the upper bytes are zeros, not input
    if ((m & 0xf) != 0) return i + Ctz(m);
    return m != 0 ? n - 4 + Ctz(m >> 4) : n;
  }
#endif
  while (i < n && !kSpecial[p[i]]) ++i;
  return i;
}

}  // namespace

JsonWriter& JsonWriter::operator=(JsonWriter&& other) noexcept {
  if (this != &other) {
    out_ = std::move(other.out_);
    len_ = std::exchange(other.len_, 0);
    error_ = std::move(other.error_);
    open_ = std::move(other.open_);
    has_element_ = std::exchange(other.has_element_, false);
    after_key_ = std::exchange(other.after_key_, false);
    other.out_.clear();
    other.error_.clear();
    other.open_.clear();
  }
  return *this;
}

void JsonWriter::Grow(size_t n) {
  // Doubling keeps appends amortised O(1); resize (not reserve) because bytes are written through
  // data() ahead of the committed length.
  out_.resize(std::max({out_.size() * 2, len_ + n, size_t{256}}));
}

void JsonWriter::Fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

void JsonWriter::Open(char bracket) {
  char* p = Space(2);
  const bool comma = NeedsComma();
  p[0] = ',';
  p[comma] = bracket;
  Commit(1 + comma);
  open_.push_back(has_element_);
  has_element_ = false;
}

void JsonWriter::Close(char bracket) {
  if (!open_.empty()) {
    has_element_ = open_.back();
    open_.pop_back();
  }
  after_key_ = false;
  Put(bracket);
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  const bool comma = NeedsComma();
  const size_t n = key.size();
  if (JsonEscapeScan(key, 0) == n) {
    // The usual key: a literal name with nothing to escape, written in one piece.
    char* p = Space(n + 4);
    p[0] = ',';
    p += comma;
    p[0] = '"';
    std::memcpy(p + 1, key.data(), n);
    p[n + 1] = '"';
    p[n + 2] = ':';
    Commit(n + 3 + comma);
  } else {
    if (comma) Put(',');
    WriteEscaped(key);
    Put(':');
  }
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  WriteEscaped(s);
}

void JsonWriter::WriteEscaped(std::string_view s) {
  const size_t n = s.size();
  size_t i = JsonEscapeScan(s, 0);
  if (i == n) {
    // Nothing to escape (the usual case): the string and its quotes in one piece.
    char* p = Space(n + 2);
    p[0] = '"';
    std::memcpy(p + 1, s.data(), n);
    p[n + 1] = '"';
    Commit(n + 2);
    return;
  }
  Put('"');
  size_t start = 0;  // first byte not yet copied
  while (i < n) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      char32_t r;
      const size_t len = DecodeUtf8(s.substr(i), &r);
      if (len > 0 && r != 0x2028 && r != 0x2029) {
        i = JsonEscapeScan(s, i + len);
        continue;
      }
      Put(s.substr(start, i - start));
      if (len == 0) {
        Put("\\ufffd");
        i += 1;
      } else {
        Put(r == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      start = i;
      i = JsonEscapeScan(s, i);
      continue;
    }
    Put(s.substr(start, i - start));
    switch (c) {
      case '"':
        Put("\\\"");
        break;
      case '\\':
        Put("\\\\");
        break;
      case '\n':
        Put("\\n");
        break;
      case '\r':
        Put("\\r");
        break;
      case '\t':
        Put("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        Put(std::string_view(esc, 6));
      }
    }
    start = i + 1;
    i = JsonEscapeScan(s, start);
  }
  Put(s.substr(start, n - start));
  Put('"');
}

namespace {

// Writes `v` at p with a comma first when asked; returns the bytes written.
template <typename T>
size_t PutInteger(char* p, bool comma, T v) {
  p[0] = ',';
  const auto r = std::to_chars(p + comma, p + comma + 20, v);
  return static_cast<size_t>(r.ptr - p);
}

}  // namespace

void JsonWriter::Int(int64_t v) {
  char* p = Space(21);  // a comma and at most 20 characters
  Commit(PutInteger(p, NeedsComma(), v));
}

void JsonWriter::Uint(uint64_t v) {
  char* p = Space(21);
  Commit(PutInteger(p, NeedsComma(), v));
}

void JsonWriter::Bool(bool v) {
  char* p = Space(6);  // a comma and "false"
  const bool comma = NeedsComma();
  p[0] = ',';
  std::memcpy(p + comma, v ? "true" : "false", 5);  // "true" is followed by its terminator
  Commit(comma + (v ? 4 : 5));
}

void JsonWriter::Null() {
  BeforeValue();
  Put("null");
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
    Put(std::string_view(buf, len));
  } else {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
}

void JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  // Invalid UTF-8 inside raw strings is left for the output stage to repair; only the syntax
  // is checked here.
  const bool valid =
      IsValidUtf8(json) ? nlohmann::json::accept(json) : nlohmann::json::accept(ToValidUtf8(json));
  if (!valid) {
    Fail("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
    Null();
    return;
  }
  BeforeValue();
  Put(json);
}

void JsonWriter::Bytes(std::string_view data) {
  BeforeValue();
  const size_t len = Base64EncodedLen(data.size());
  char* p = Space(len + 2);
  p[0] = '"';
  EncodeBase64To(data, p + 1);
  p[len + 1] = '"';
  Commit(len + 2);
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
  out_.resize(len_);
  std::string out = std::move(out_);
  out_.clear();
  Reset();
  return out;
}

void JsonWriter::Reset() {
  // The buffer keeps its size as well as its capacity: the next message writes over it.
  len_ = 0;
  error_.clear();
  open_.clear();
  has_element_ = false;
  after_key_ = false;
}

}  // namespace sv
