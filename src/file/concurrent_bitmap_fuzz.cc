// Fuzz target: decoding a location bitmap file. Any input either fails cleanly or decodes to a
// set whose own encoding decodes again to the same set.
// Build and run (from the source root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     src/file/concurrent_bitmap_fuzz.cc src/file/concurrent_bitmap.cc src/base/error.cc \
//     -lroaring -o /tmp/concurrent_bitmap_fuzz
//   /tmp/concurrent_bitmap_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "file/concurrent_bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = sv::DecodePortableBitmap(in);
  if (!decoded.ok()) return 0;
  auto again = sv::DecodePortableBitmap(sv::EncodePortableBitmap(decoded.value()));
  if (!again.ok() || !(again.value() == decoded.value())) std::abort();
  return 0;
}
