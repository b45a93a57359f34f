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
// Thread safety: Test() and Add() may run concurrently from any thread (bits are read and set
// with relaxed atomic operations, so a concurrent Add of a key may or may not be seen yet).
// Serialize() concurrent with Add() writes a consistent-per-word snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv {

inline constexpr size_t kBloomHeaderSize = 24;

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
  // The filter in the file format.
  std::string Serialize() const;

 private:
  struct Hashes {
    uint64_t h[4];
  };
  static void HashFirst(std::string_view key, Hashes& out);   // h0, h1
  static void HashSecond(std::string_view key, Hashes& out);  // h2, h3
  bool BitSet(uint64_t pos) const;
  static uint64_t Location(const Hashes& h, uint64_t i) {
    return h.h[i % 2] + i * h.h[2 + ((i + (i % 2)) % 4) / 2];
  }

  uint64_t m_;
  uint64_t k_;
  uint64_t length_;  // bits covered by words_
  std::vector<uint64_t> words_;
};

}  // namespace sv
