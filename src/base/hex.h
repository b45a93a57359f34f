// Lower-case hexadecimal text of bytes, and a buffer's SHA-256 digest as that text (the form
// the cloud, the filter files and the stored records use for digests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sv {

std::string HexLower(std::span<const uint8_t> bytes);
inline std::string HexLower(const unsigned char* bytes, size_t n) {
  return HexLower(std::span<const uint8_t>(bytes, n));
}

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace sv
