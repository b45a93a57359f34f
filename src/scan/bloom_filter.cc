#include "scan/bloom_filter.h"

#include <murmurhash.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace sv {
namespace {

uint64_t ReadBe64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void AppendBe64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t WordsFor(uint64_t bits) { return bits / 64 + (bits % 64 != 0 ? 1 : 0); }

}  // namespace

BloomFilter::BloomFilter(uint64_t m, uint64_t k)
    : m_(m), k_(k), mod_m_(m), length_(m), words_(WordsFor(m)) {}

Result<std::shared_ptr<BloomFilter>> BloomFilter::Parse(std::string_view data) {
  auto invalid = [](std::string_view why) { return NewAgentError("bloom_filter_invalid", why); };
  if (data.size() < kBloomHeaderSize) return invalid("file shorter than its header");
  const uint64_t m = ReadBe64(data.data());
  const uint64_t k = ReadBe64(data.data() + 8);
  const uint64_t length = ReadBe64(data.data() + 16);
  if (m == 0) return invalid("m is 0");
  if (k == 0) return invalid("k is 0");
  if (length != m) return invalid("bit-set length differs from m");
  const uint64_t words = WordsFor(length);
  if (words > (data.size() - kBloomHeaderSize) / 8) return invalid("file shorter than its bit set");
  auto filter = std::make_shared<BloomFilter>(m, k);
  const char* p = data.data() + kBloomHeaderSize;
  for (uint64_t w = 0; w < words; ++w) filter->words_[w] = ReadBe64(p + 8 * w);
  return filter;
}

namespace {

// MurmurHash3 x64_128 pieces, as the reference implementation defines them.
constexpr uint64_t kC1 = 0x87c37b91114253d5ull;
constexpr uint64_t kC2 = 0x4cf5ad432745937full;

constexpr uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t Fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian host, as the reference reads its blocks
  return v;
}

inline void Finish(uint64_t h1, uint64_t h2, uint64_t len, uint64_t* out) {
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = Fmix(h1);
  h2 = Fmix(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

// Both hashes of a 64-byte key: the key and the key followed by 1 share their four blocks, so
// the second one adds only the one-byte tail and its own finalisation.
inline void HashDigestKey(const char* key, uint64_t* out) {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  for (int b = 0; b < 4; ++b) {
    uint64_t k1 = Load64(key + 16 * b);
    uint64_t k2 = Load64(key + 16 * b + 8);
    k1 *= kC1;
    k1 = Rotl(k1, 31);
    k1 *= kC2;
    h1 ^= k1;
    h1 = Rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= kC2;
    k2 = Rotl(k2, 33);
    k2 *= kC1;
    h2 ^= k2;
    h2 = Rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  Finish(h1, h2, 64, out);
  // The tail of the extended key is the single byte 1.
  constexpr uint64_t kTail = Rotl(uint64_t{1} * kC1, 31) * kC2;
  Finish(h1 ^ kTail, h2, 65, out + 2);
}

}  // namespace

std::array<uint64_t, 4> BloomFilter::KeyHashes(std::string_view key) {
  std::array<uint64_t, 4> h{};
  if (key.size() == 64) {
    HashDigestKey(key.data(), h.data());
    return h;
  }
  lmmh_x64_128(key.data(), static_cast<unsigned int>(key.size()), 0, h.data());
  // The key followed by the byte 1; short keys are extended on the stack.
  char buf[256];
  if (key.size() < sizeof(buf)) {
    std::memcpy(buf, key.data(), key.size());
    buf[key.size()] = 1;
    lmmh_x64_128(buf, static_cast<unsigned int>(key.size() + 1), 0, h.data() + 2);
  } else {
    std::string extended(key);
    extended.push_back(1);
    lmmh_x64_128(extended.data(), static_cast<unsigned int>(extended.size()), 0, h.data() + 2);
  }
  return h;
}

bool BloomFilter::BitSet(uint64_t pos) const {
  if (pos >= length_) return false;
  const uint64_t word = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(words_[pos / 64]))
                            .load(std::memory_order_relaxed);
  return (word & (uint64_t{1} << (pos % 64))) != 0;
}

bool BloomFilter::Test(std::string_view key) const {
  const Hashes h = KeyHashes(key);
  // The words of the first positions are fetched together, so that their cache misses overlap
  // instead of following one another; the test still stops at the first clear bit.
  constexpr uint64_t kAhead = 8;
  uint64_t pos[kAhead];
  const uint64_t ahead = k_ < kAhead ? k_ : kAhead;
  for (uint64_t i = 0; i < ahead; ++i) {
    pos[i] = mod_m_(Location(h, i));
    __builtin_prefetch(words_.data() + pos[i] / 64);
  }
  for (uint64_t i = 0; i < ahead; ++i) {
    if (!BitSet(pos[i])) return false;
  }
  for (uint64_t i = ahead; i < k_; ++i) {
    if (!BitSet(mod_m_(Location(h, i)))) return false;
  }
  return true;
}

void BloomFilter::Add(std::string_view key) {
  const Hashes h = KeyHashes(key);
  for (uint64_t i = 0; i < k_; ++i) {
    const uint64_t pos = mod_m_(Location(h, i));
    if (pos >= length_) continue;
    std::atomic_ref<uint64_t>(words_[pos / 64])
        .fetch_or(uint64_t{1} << (pos % 64), std::memory_order_relaxed);
  }
}

std::string BloomFilter::Serialize() const {
  std::string out;
  out.reserve(kBloomHeaderSize + 8 * words_.size());
  AppendBe64(out, m_);
  AppendBe64(out, k_);
  AppendBe64(out, length_);
  for (const uint64_t& w : words_) {
    AppendBe64(out,
               std::atomic_ref<uint64_t>(const_cast<uint64_t&>(w)).load(std::memory_order_relaxed));
  }
  return out;
}

}  // namespace sv
