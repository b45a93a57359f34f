// Fuzz target for the parsers of store answers: the Retry-After value and the S3 XML error code.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const sv::Duration d = sv::parseRetryAfter(text, std::chrono::seconds(5));
  if (d <= sv::Duration::zero()) __builtin_trap();
  (void)sv::S3ErrorCodeFromBody(text);
  return 0;
}
