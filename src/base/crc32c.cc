/*
 * Computes CRC-32C in two interchangeable ways, chosen at run time: an eight-way table that takes
 * eight bytes per step, and the SSE4.2 crc32 instruction. Both tables are built at compile time
 * from the reflected polynomial. The hardware path runs three crc32 chains over adjacent 512-byte
 * strides and joins them with the shift tables. Both paths invert the register on entry and exit,
 * so a running CRC can be passed back in to extend it.
 */
#include "base/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace sv {
namespace {

constexpr uint32_t kPoly = 0x82f63b78u;  // reflected Castagnoli polynomial

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// t[0][i] is the CRC register after feeding byte i bit by bit. t[s][i] pushes that register past s
// more zero bytes, so one eight-byte word is eight lookups, one per table, all XORed together.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}
constexpr Tables kTables = MakeTables();

// The hardware path runs three independent crc32 chains over adjacent strides (the instruction's
// latency is three times its issue interval) and joins them: moving a raw CRC register past n
// zero bytes is linear, so it is four table lookups for the fixed stride.
constexpr size_t kStride = 512;

// Moves a raw register past n zero bytes, one byte per step. It runs only at compile time, to
// build the shift tables.
constexpr uint32_t PastZeros(uint32_t r, size_t n) {
  for (size_t i = 0; i < n; ++i) r = (r >> 8) ^ kTables[0][r & 0xFF];
  return r;
}

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

// Passing zeros is linear over GF(2), so column[b] is where bit b of the register ends after 512
// zero bytes. Each byte table XORs the columns of that byte's set bits. For example, t[1][0x03] =
// column[8] ^ column[9].
constexpr ShiftTables MakeShiftTables() {
  std::array<uint32_t, 32> column{};
  for (int b = 0; b < 32; ++b) column[b] = PastZeros(uint32_t{1} << b, kStride);
  ShiftTables t{};
  for (int byte = 0; byte < 4; ++byte) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if ((v >> bit) & 1) r ^= column[8 * byte + bit];
      }
      t[byte][v] = r;
    }
  }
  return t;
}
constexpr ShiftTables kShift = MakeShiftTables();

// Moves a whole register past 512 zero bytes by splitting it into four bytes and XORing their
// table images.
inline uint32_t PastStride(uint32_t r) {
  return kShift[0][r & 0xFF] ^ kShift[1][(r >> 8) & 0xFF] ^ kShift[2][(r >> 16) & 0xFF] ^
         kShift[3][r >> 24];
}

}  // namespace

uint32_t Crc32cExtendTable(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  // The register is inverted before and after, so passing a previous result as crc resumes that
  // computation.
  uint32_t c = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host
    // The register is XORed into the word's low four bytes. Byte 0 has seven bytes after it, so it
    // goes through kTables[7], and the last byte goes through kTables[0].
    w ^= c;
    c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cExtendHardware(uint32_t crc,
                                                                std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  uint64_t c = ~crc;
  auto load = [](const uint8_t* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  // Each round takes 1536 bytes. c1 and c2 start from a zero register, so each holds only its own
  // stride's contribution and can be joined by XOR.
  while (n >= 3 * kStride) {
    uint64_t c0 = c;
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    for (size_t j = 0; j < kStride; j += 8) {
      c0 = _mm_crc32_u64(c0, load(p + j));
      c1 = _mm_crc32_u64(c1, load(p + kStride + j));
      c2 = _mm_crc32_u64(c2, load(p + 2 * kStride + j));
    }
    // Moving c0 past c1's stride and XORing gives the register for 1024 bytes. Moving that past
    // c2's stride gives the register for 1536 bytes.
    const uint32_t joined = PastStride(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
    c = PastStride(joined) ^ static_cast<uint32_t>(c2);
    p += 3 * kStride;
    n -= 3 * kStride;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the high 32 bits zero, so truncating loses nothing before the
  // byte-wise tail.
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool Crc32cHasHardware() {
  // A function-local static runs __builtin_cpu_supports once, with thread-safe initialization, and
  // reuses the answer.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

uint32_t Crc32cExtend(uint32_t crc, std::string_view data) {
  return Crc32cHasHardware() ? Crc32cExtendHardware(crc, data) : Crc32cExtendTable(crc, data);
}

}  // namespace sv
