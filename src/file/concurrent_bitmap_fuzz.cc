// Fuzz target: decoding a location bitmap file. Any input either fails cleanly or decodes to a
// set whose own encoding decodes again to the same set.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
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
