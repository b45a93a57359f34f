/*
 * Checks and repairs UTF-8 under the strict rules of DecodeUtf8. IsValidUtf8 and AppendValidUtf8
 * skip over ASCII with AsciiRun's block scan and decode only at bytes with the high bit set.
 * AppendValidUtf8 copies valid stretches in bulk and marks each run of bad bytes once, and
 * ToValidUtf8 wraps it. ReplaceInvalidUtf8Bytes decodes at every byte and marks each bad one.
 */
#include "base/utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sv {

size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  const uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // Bounds-checked continuation test, so a sequence cut off at the end of `s` yields 0 instead of
  // reading past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only encode U+0000..U+007F in two bytes (overlong), so the range starts at C2.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return 0;
    const uint8_t b1 = p[1];
    // E0 needs A0..BF (no overlong); ED needs 80..9F (no surrogates).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2)) return 0;
    *rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    const uint8_t b1 = p[1];
    // F0 needs 90..BF (no overlong); F4 needs 80..8F (nothing above U+10FFFF).
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return 0;
    *rune = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
            (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

namespace {

// Length of the ASCII prefix of s[i..]: 32 bytes at a time (one sign-bit mask over two
// 16-byte loads), then eight, then byte by byte.
size_t AsciiRun(std::string_view s, size_t i) {
  const size_t start = i;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
#ifdef __SSE2__
  while (i + 32 <= s.size()) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    // The OR keeps a byte's sign bit if either load had it, so one movemask tests all 32 bytes.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
    i += 32;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < s.size() && p[i] < 0x80) ++i;
  return i - start;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i += AsciiRun(s, i);
    // ASCII ran to the end; otherwise s[i] has its high bit set and must decode.
    if (i >= s.size()) break;
    char32_t r;
    const size_t len = DecodeUtf8(s.substr(i), &r);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendValidUtf8(std::string_view s, std::string* out) {
  size_t i = 0;
  size_t copied = 0;  // s[copied..i) is valid and not yet appended
  bool in_bad_run = false;
  while (i < s.size()) {
    const size_t ascii = AsciiRun(s, i);
    if (ascii > 0) {
      i += ascii;
      in_bad_run = false;
      continue;
    }
    char32_t r;
    const size_t len = DecodeUtf8(s.substr(i), &r);
    if (len > 0) {
      i += len;
      in_bad_run = false;
      continue;
    }
    // Flush the valid bytes before the bad one, then add a marker only at the start of a bad run.
    // For FF FE FD b, FF adds U+FFFD, FE and FD add nothing, and b ends the run.
    out->append(s.data() + copied, i - copied);
    if (!in_bad_run) out->append(kReplacementUtf8);
    in_bad_run = true;
    // Skip only one byte, so a bad lead byte never swallows valid bytes after it.
    ++i;
    copied = i;
  }
  out->append(s.data() + copied, s.size() - copied);
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendValidUtf8(s, &out);
  return out;
}

std::string ReplaceInvalidUtf8Bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t len = DecodeUtf8(s.substr(i), &r);
    if (len == 0) {
      out.append(kReplacementUtf8);
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace sv
