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

BloomFilter::BloomFilter(uint64_t m, uint64_t k) : m_(m), k_(k), length_(m), words_(WordsFor(m)) {}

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

void BloomFilter::HashFirst(std::string_view key, Hashes& out) {
  lmmh_x64_128(key.data(), static_cast<unsigned int>(key.size()), 0, out.h);
}

void BloomFilter::HashSecond(std::string_view key, Hashes& out) {
  // The key followed by the byte 1; keys are 64-byte hex digests, so the stack copy serves.
  char buf[256];
  if (key.size() < sizeof(buf)) {
    std::memcpy(buf, key.data(), key.size());
    buf[key.size()] = 1;
    lmmh_x64_128(buf, static_cast<unsigned int>(key.size() + 1), 0, out.h + 2);
  } else {
    std::string extended(key);
    extended.push_back(1);
    lmmh_x64_128(extended.data(), static_cast<unsigned int>(extended.size()), 0, out.h + 2);
  }
}

bool BloomFilter::BitSet(uint64_t pos) const {
  if (pos >= length_) return false;
  const uint64_t word = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(words_[pos / 64]))
                            .load(std::memory_order_relaxed);
  return (word & (uint64_t{1} << (pos % 64))) != 0;
}

bool BloomFilter::Test(std::string_view key) const {
  Hashes h{};
  HashFirst(key, h);
  // Position 0 is h0 alone: most non-members are answered before the second hash.
  if (!BitSet(h.h[0] % m_)) return false;
  if (k_ == 1) return true;
  HashSecond(key, h);
  for (uint64_t i = 1; i < k_; ++i) {
    if (!BitSet(Location(h, i) % m_)) return false;
  }
  return true;
}

void BloomFilter::Add(std::string_view key) {
  Hashes h{};
  HashFirst(key, h);
  HashSecond(key, h);
  for (uint64_t i = 0; i < k_; ++i) {
    const uint64_t pos = Location(h, i) % m_;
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
