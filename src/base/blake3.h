// Keyed BLAKE3 (32-byte key, 32-byte output), the portable reference algorithm: compression
// function, chunk state and the stack of chaining values of the hash tree.
//
// A Blake3Keyed object is initialised once per key and reused through Reset(), so hashing
// allocates nothing. One object is used by one thread at a time; distinct objects are
// independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sv {

inline constexpr size_t kBlake3KeyLen = 32;
inline constexpr size_t kBlake3OutLen = 32;

class Blake3Keyed {
 public:
  explicit Blake3Keyed(std::span<const uint8_t, kBlake3KeyLen> key);

  // Back to the keyed initial state.
  void Reset();
  void Update(std::span<const uint8_t> data);
  // Does not change the state: more Update calls may follow.
  std::array<uint8_t, kBlake3OutLen> Finalize() const;

  // One-shot helper.
  static std::array<uint8_t, kBlake3OutLen> Mac(std::span<const uint8_t, kBlake3KeyLen> key,
                                                std::span<const uint8_t> data);

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
  };
  void ResetChunk(uint64_t counter);
  size_t ChunkLen() const;
  void AddChunkCv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_words_;
  ChunkState chunk_;
  // Room for 2^54 chunks, far more than any input.
  std::array<std::array<uint32_t, 8>, 54> cv_stack_;
  uint8_t cv_stack_len_ = 0;
};

}  // namespace sv
