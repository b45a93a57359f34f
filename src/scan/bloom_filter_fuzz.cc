// Fuzz target for the filter file parser.
// Build and run (from the source root):
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     src/scan/bloom_filter_fuzz.cc src/scan/bloom_filter.cc src/base/error.cc -lmurmurhash \
//     -o /tmp/bloom_filter_fuzz && /tmp/bloom_filter_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan/bloom_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = sv::BloomFilter::Parse(input);
  if (!parsed.ok()) return 0;
  sv::BloomFilter& f = *parsed.value();
  // Limit k so a huge declared k cannot make one input run for minutes.
  if (f.k() > 4096) return 0;
  const std::string_view key = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  (void)f.Test(key);
  f.Add(key);
  if (!f.Test(key)) __builtin_trap();
  if (f.Serialize().size() > size) __builtin_trap();  // never larger than what was read
  return 0;
}
