// Fuzz target for the filter file parser.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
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
