// BloomFilter: the known-file filter's bit set and its membership test, bit for bit as the
// cloud's generator builds them.
//
// File format (big-endian unsigned 64-bit integers): m (bits), k (hash functions), the bit-set
// length in bits (equal to m), then ceil(length / 64) words; bit i is bit (i mod 64), counting
// from the least significant bit, of word (i div 64). Parse() validates before anything is
// used: m > 0, k > 0, length == m, and enough bytes for the words (trailing bytes are ignored).
//
// A key's k positions come from two MurmurHash3 x64_128 (seed 0) computations: of the key (h0,
// h1) and of the key followed by the byte 1 (h2, h3); position i is
// (h[i mod 2] + i * h[2 + ((i + i mod 2) mod 4) / 2]) mod m, wrapping in 64 bits.
//
// Keys of 64 bytes (the hex digests every caller passes) take a specialised path: the two hashes
// share their four 16-byte blocks, so the second costs only its tail and finalisation, and the k
// reductions modulo m use a precomputed reciprocal instead of a division.
//
// Thread safety: Test() and Add() may run concurrently from any thread (bits are read and set
// with relaxed atomic operations, so a concurrent Add of a key may or may not be seen yet).
// Serialize() concurrent with Add() writes a consistent-per-word snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv {

inline constexpr size_t kBloomHeaderSize = 24;

// x mod d without a division (Lemire's direct remainder with a 128-bit reciprocal); exact for
// every 64-bit x and every d > 0.
class FastModulo {
 public:
  // REQUIRES: d > 0.
  explicit FastModulo(uint64_t d) : d_(d), reciprocal_(~Uint128{0} / d + 1) {}
  uint64_t operator()(uint64_t x) const {
    const Uint128 low = reciprocal_ * x;  // wraps modulo 2^128 by design
    const Uint128 lo = static_cast<uint64_t>(low);
    const Uint128 hi = low >> 64;
    return static_cast<uint64_t>(((lo * d_ >> 64) + hi * d_) >> 64);
  }

 private:
  using Uint128 = unsigned __int128;
  uint64_t d_;
  Uint128 reciprocal_;
};

class BloomFilter {
 public:
  // An empty filter of m bits and k functions. REQUIRES: m > 0, k > 0.
  BloomFilter(uint64_t m, uint64_t k);

  // Reads a filter file. Errors: "bloom_filter_invalid" with the reason.
  static Result<std::shared_ptr<BloomFilter>> Parse(std::string_view data);

  uint64_t m() const { return m_; }
  uint64_t k() const { return k_; }

  bool Test(std::string_view key) const;
  void Add(std::string_view key);

  // The four 64-bit halves a key's positions come from: MurmurHash3 x64_128 (seed 0) of the key
  // (h0, h1) and of the key followed by the byte 1 (h2, h3).
  static std::array<uint64_t, 4> KeyHashes(std::string_view key);
  // The filter in the file format.
  std::string Serialize() const;

 private:
  using Hashes = std::array<uint64_t, 4>;
  bool BitSet(uint64_t pos) const;
  static uint64_t Location(const Hashes& h, uint64_t i) {
    return h[i % 2] + i * h[2 + ((i + (i % 2)) % 4) / 2];
  }

  uint64_t m_;
  uint64_t k_;
  FastModulo mod_m_;
  uint64_t length_;  // bits covered by words_
  std::vector<uint64_t> words_;
};

}  // namespace sv
