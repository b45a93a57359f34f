// Lookups per second of the known-file filter on one core, over a filter of about 1 M keys at a
// 1 % false-positive rate, half the probes members (64-byte hex digests, as the scan passes
// them). Rows, all in one run:
//   reference            the generic membership test: two library MurmurHash3 calls and a
//                        64-bit division per position (what BloomFilter::Test did before)
//   BloomFilter::Test    the bit set alone
//   SvFilter::Exists     through the hot-swappable slot (pin included)
//   IsKnownCleanSha256   the public lookup the scan makes (SvBloomFilters, filter installed)
// Each row reports wall-clock and per-CPU-second rates; on a shared machine the CPU rate is the
// per-core figure.
//
// Run: build with -DSV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then ./bench/bloom_bench
#include <murmurhash.h>
#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/settings_store.h"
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
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double n = static_cast<double>(probes.size()) * rounds;
  std::printf(
      "%-20s %6.1f M lookups/s wall, %6.1f M per CPU-second (%5.1f ns CPU each, hits %zu)\n", name,
      n / secs / 1e6, n / cpu / 1e6, cpu / n * 1e9, hits);
}

// The membership test written plainly from the format: library hashes, a division each.
class ReferenceFilter {
 public:
  ReferenceFilter(const std::string& file) {
    auto be64 = [&](size_t off) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(file[off + i]);
      return v;
    };
    m_ = be64(0);
    k_ = be64(8);
    words_.resize((m_ + 63) / 64);
    for (size_t w = 0; w < words_.size(); ++w) words_[w] = be64(24 + 8 * w);
  }
  bool Test(std::string_view key) const {
    uint64_t h[4];
    lmmh_x64_128(key.data(), static_cast<unsigned int>(key.size()), 0, h);
    char buf[128];
    std::memcpy(buf, key.data(), key.size());
    buf[key.size()] = 1;
    lmmh_x64_128(buf, static_cast<unsigned int>(key.size() + 1), 0, h + 2);
    for (uint64_t i = 0; i < k_; ++i) {
      const uint64_t pos = (h[i % 2] + i * h[2 + ((i + (i % 2)) % 4) / 2]) % m_;
      if ((words_[pos / 64] & (uint64_t{1} << (pos % 64))) == 0) return false;
    }
    return true;
  }

 private:
  uint64_t m_ = 0;
  uint64_t k_ = 0;
  std::vector<uint64_t> words_;
};

// The filters are installed from memory; nothing is downloaded.
class NoDownloads : public sv::FileDownloader {
 public:
  sv::Result<sv::DownloadOutcome> Fetch(const sv::Context&, const std::string&, int,
                                        int64_t) override {
    return sv::NewAgentError("http_download_failed", "no downloads in the benchmark");
  }
};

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
  const ReferenceFilter reference(bits->Serialize());
  sv::SvFilter filter(bits, sv::SvFilterInfo{.enabled = true, .version = "bench"});
  sv::SettingsStore settings;
  NoDownloads downloader;
  sv::SvBloomFilters filters(settings, downloader, sv::SystemClock(), sv::RealFileSystem());
  filters.UpdateKnownClean(filter);
  for (int pass = 0; pass < 2; ++pass) {  // the first pass warms caches and clocks
    if (pass == 1) std::printf("--\n");
    Run("reference", probes, [&](const std::string& p) { return reference.Test(p); });
    Run("BloomFilter::Test", probes, [&](const std::string& p) { return bits->Test(p); });
    Run("SvFilter::Exists", probes, [&](const std::string& p) { return filter.Exists(p); });
    Run("IsKnownCleanSha256", probes,
        [&](const std::string& p) { return filters.IsKnownCleanSha256(p); });
  }
  return 0;
}
