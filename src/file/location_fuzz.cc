// Fuzz target: location normalisation and the segment tests. The result is always a suffix of
// the path (nothing is invented), and the hashes are those of that suffix.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "file/location.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string out = sv::file::NormalizedPathLocation(path);
  if (out.size() > path.size() || !path.ends_with(out)) std::abort();
  if (out.size() < path.size() && (out.empty() || out[0] != '/')) std::abort();
  sv::file::LocationHashValue v(out);
  if (v.Hash64() != sv::file::LocationXxh3(out) || v.Hash32() != sv::file::LocationCrc32(out)) {
    std::abort();
  }
  (void)sv::file::IsVolatileXattrPath(path);
  (void)sv::file::IsLikelyDynamicSegment(path);
  return 0;
}
