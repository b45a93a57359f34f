/*
 * Computes keyed BLAKE3 with one 32-byte output. Input is cut into 1024-byte chunks of 64-byte
 * blocks, and each chunk is compressed block by block starting from the key words. Finished chunk
 * chaining values are merged pairwise into a binary tree through a stack held in the object.
 * Finalize compresses the last, possibly partial, chunk and folds the stack into it, marking the
 * final compression as root. Finalize is const, so Update may still follow it. Mac wraps the three
 * steps.
 */
#include "base/blake3.h"

#include <algorithm>
#include <cstring>

namespace sv {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kMsgPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
// These flag bits are OR'd together into the last state word of each compression.
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr uint32_t kKeyedHash = 1 << 4;

// Only called with n of 16, 12, 8 or 7, so neither shift reaches 32.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes four state words with two message words by add, xor and rotate.
inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// Four column mixes, then four diagonal mixes, each taking the next two message words.
inline void Round(uint32_t* s, const uint32_t* m) {
  G(s, 0, 4, 8, 12, m[0], m[1]);
  G(s, 1, 5, 9, 13, m[2], m[3]);
  G(s, 2, 6, 10, 14, m[4], m[5]);
  G(s, 3, 7, 11, 15, m[6], m[7]);
  G(s, 0, 5, 10, 15, m[8], m[9]);
  G(s, 1, 6, 11, 12, m[10], m[11]);
  G(s, 2, 7, 8, 13, m[12], m[13]);
  G(s, 3, 4, 9, 14, m[14], m[15]);
}

// Reads four bytes as a little-endian word.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returns the first 8 words of the compression output (all this keyed 32-byte mode needs).
std::array<uint32_t, 8> Compress(const std::array<uint32_t, 8>& cv, const uint8_t block[64],
                                 uint32_t block_len, uint64_t counter, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  // Seven rounds, with the message words permuted between rounds but not after the last.
  for (int r = 0; r < 7; ++r) {
    Round(s, m);
    if (r == 6) break;
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kMsgPermutation[i]];
    std::memcpy(m, p, sizeof(m));
  }
  std::array<uint32_t, 8> out;
  // XOR of the two state halves; the upper half of the output is never needed in this mode.
  for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
  return out;
}

// The parent block is the left value's 32 bytes followed by the right's, little-endian. It is
// compressed under the key with counter 0 and a full block length.
std::array<uint32_t, 8> ParentCv(const std::array<uint32_t, 8>& left,
                                 const std::array<uint32_t, 8>& right,
                                 const std::array<uint32_t, 8>& key, uint32_t extra_flags) {
  uint8_t block[64];
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      block[4 * i + b] = static_cast<uint8_t>(left[i] >> (8 * b));
      block[32 + 4 * i + b] = static_cast<uint8_t>(right[i] >> (8 * b));
    }
  }
  return Compress(key, block, kBlockLen, 0, kParent | kKeyedHash | extra_flags);
}

}  // namespace

Blake3Keyed::Blake3Keyed(std::span<const uint8_t, kBlake3KeyLen> key) {
  // The key bytes become eight little-endian words, which start every chunk and every parent
  // compression.
  for (int i = 0; i < 8; ++i) key_words_[i] = Load32(key.data() + 4 * i);
  Reset();
}

void Blake3Keyed::Reset() {
  ResetChunk(0);
  cv_stack_len_ = 0;
}

void Blake3Keyed::ResetChunk(uint64_t counter) {
  chunk_.cv = key_words_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

size_t Blake3Keyed::ChunkLen() const {
  return kBlockLen * chunk_.blocks_compressed + chunk_.block_len;
}

void Blake3Keyed::AddChunkCv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = ParentCv(cv_stack_[--cv_stack_len_], cv, key_words_, 0);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Keyed::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    if (ChunkLen() == kChunkLen) {
      // The chunk is full and more input follows, so it is not the root.
      auto out =
          Compress(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter,
                   kKeyedHash | (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd);
      // The counter starts at 0, so counter + 1 is the number of chunks finished, which is what
      // AddChunkCv needs.
      uint64_t total = chunk_.counter + 1;
      AddChunkCv(out, total);
      ResetChunk(total);
    }
    // A full block is compressed only once more input follows. The last block of a chunk thus
    // stays buffered for the compression that carries kChunkEnd.
    if (chunk_.block_len == kBlockLen) {
      chunk_.cv = Compress(chunk_.cv, chunk_.block.data(), kBlockLen, chunk_.counter,
                           kKeyedHash | (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    // Takes no more than the room left in the block and in the chunk.
    size_t want = std::min(kChunkLen - ChunkLen(), kBlockLen - chunk_.block_len);
    size_t take = std::min(want, n);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

std::array<uint8_t, kBlake3OutLen> Blake3Keyed::Finalize() const {
  // Empty input has no compressed blocks and block_len 0, so one compression with start, end and
  // root flags runs over a zero-filled block.
  uint32_t flags = kKeyedHash | (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  std::array<uint32_t, 8> words;
  // With no stacked values, all input fits in one chunk of at most 1024 bytes, and that chunk
  // itself is the root.
  if (cv_stack_len_ == 0) {
    words =
        Compress(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter, flags | kRoot);
  } else {
    auto cv = Compress(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter, flags);
    // Folds from the top of the stack down; only the last parent, at i == 0, gets kRoot. With
    // three chunks, the stack holds P(1,2) and the result is P(P(1,2), chunk 3).
    for (int i = cv_stack_len_ - 1; i >= 0; --i) {
      cv = ParentCv(cv_stack_[i], cv, key_words_, i == 0 ? kRoot : 0);
    }
    words = cv;
  }
  std::array<uint8_t, kBlake3OutLen> out;
  for (int i = 0; i < 8; ++i) {
    // Words are written out little-endian to form the 32-byte digest.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

std::array<uint8_t, kBlake3OutLen> Blake3Keyed::Mac(std::span<const uint8_t, kBlake3KeyLen> key,
                                                    std::span<const uint8_t> data) {
  Blake3Keyed h(key);
  h.Update(data);
  return h.Finalize();
}

}  // namespace sv
