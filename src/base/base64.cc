/*
 * Encodes and decodes standard padded Base64. Encoding writes straight into preallocated space,
 * four symbols per three bytes, and pads the tail. Decoding walks the text once and gathers
 * symbols into four-symbol quanta. It reports the offset of the first byte that breaks the
 * alphabet or the padding rules.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace sv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Every byte outside kAlphabet maps to -1, so one lookup both checks and
// decodes a symbol.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

AgentError IllegalAt(size_t offset) {
  return MakeAgentError("base64_decode_error",
                        "illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

void AppendBase64(std::string_view data, std::string* out) {
  const size_t start = out->size();
  // EncodeBase64To writes exactly Base64EncodedLen bytes into the space resized here.
  out->resize(start + Base64EncodedLen(data.size()));
  EncodeBase64To(data, out->data() + start);
}

void EncodeBase64To(std::string_view data, char* o) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Example: "foo" is 0x66 0x6F 0x6F, so v = 0x666F6F, whose 6-bit groups 25, 38, 61, 47 give
    // "Zm9v".
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // One byte left gives two symbols and "==", so "f" becomes "Zg=="; two bytes give three symbols
  // and "=".
  if (rest == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(data, &out);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  size_t offsets[4];
  size_t n = 0;        // symbols collected in the current quantum
  size_t pad = 0;      // "=" seen in the current quantum
  bool ended = false;  // a padded quantum was completed
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // After a padded quantum any further byte other than a line break is illegal, so "Zg==Zg=="
    // fails at 4.
    if (ended) return IllegalAt(i);
    if (c == '=') {
      // Padding may only fill positions 2 and 3 of a quantum, and once begun must continue.
      if (n < 2) return IllegalAt(i);
      offsets[n] = i;
      quad[n++] = 0;
      ++pad;
    } else {
      // A symbol after "=" in the same quantum is illegal, so "Zg=a" fails at 3.
      if (pad > 0 || kDecode[c] < 0) return IllegalAt(i);
      offsets[n] = i;
      quad[n++] = static_cast<uint32_t>(kDecode[c]);
    }
    if (n == 4) {
      const uint32_t v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>(v >> 16));
      // Two "=" leave one output byte, one "=" leaves two, and none leaves three.
      if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
      if (pad > 0) ended = true;
      n = 0;
      pad = 0;
    }
  }
  // For an unfinished quantum, the offset is the first "=" if padding began, else the end of the
  // text; "Zm9" gives 3.
  if (n != 0) return IllegalAt(pad > 0 ? offsets[n - pad] : text.size());
  return out;
}

}  // namespace sv
