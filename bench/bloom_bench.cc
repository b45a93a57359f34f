// Lookups per second of the known-file filter on one core: BloomFilter::Test alone and through
// SvFilter::Exists (atomic slot load included), over a filter of about 1 M keys at a 1 %
// false-positive rate, half the probes members.
// Run: build with -DSV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then ./bench/bloom_bench
#include <openssl/sha.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scan/bloom_filter.h"
#include "scan/filters.h"

namespace {

std::string Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// CPU time of this thread: on a shared machine it gives the per-core rate that wall time hides.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename F>
void Run(const char* name, const std::vector<std::string>& probes, F&& lookup) {
  size_t hits = 0;
  const int rounds = 10;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& p : probes) hits += lookup(p) ? 1 : 0;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double n = static_cast<double>(probes.size()) * rounds;
  std::printf("%-20s %.1f M lookups/s wall, %.1f M per CPU-second (%.1f ns CPU each, hits %zu)\n",
              name, n / secs / 1e6, n / cpu / 1e6, cpu / n * 1e9, hits);
}

}  // namespace

int main() {
  const uint64_t keys = 1'000'000;
  const uint64_t m = 9'585'059;  // 1 % false positives for 1 M keys
  const uint64_t k = 7;
  auto bits = std::make_shared<sv::BloomFilter>(m, k);
  for (uint64_t i = 0; i < keys; ++i) bits->Add(Hex("member" + std::to_string(i)));
  std::vector<std::string> probes;
  for (uint64_t i = 0; i < 200'000; ++i) {
    probes.push_back(Hex((i % 2 ? "member" : "other") + std::to_string(i)));
  }
  Run("BloomFilter::Test", probes, [&](const std::string& p) { return bits->Test(p); });
  sv::SvFilter filter(bits, sv::SvFilterInfo{.enabled = true, .version = "bench"});
  Run("SvFilter::Exists", probes, [&](const std::string& p) { return filter.Exists(p); });
  return 0;
}
