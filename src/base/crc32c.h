// CRC-32C (Castagnoli), as the Snappy framing format checksums its chunks.
//
// Uses the SSE4.2 crc32 instruction when the CPU has it (checked once at run time) and a
// slicing table otherwise; both give the same values.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace sv {

// Extends `crc` (0 to start) over `data`.
uint32_t Crc32cExtend(uint32_t crc, std::string_view data);
inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data); }

// The two implementations, exposed so tests can compare them.
uint32_t Crc32cExtendTable(uint32_t crc, std::string_view data);
// REQUIRES: Crc32cHasHardware().
uint32_t Crc32cExtendHardware(uint32_t crc, std::string_view data);
bool Crc32cHasHardware();

// The masked form stored in Snappy frames: rotate right by 15, add 0xa282ead8.
constexpr uint32_t MaskCrc32c(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }
constexpr uint32_t UnmaskCrc32c(uint32_t masked) {
  const uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

}  // namespace sv
