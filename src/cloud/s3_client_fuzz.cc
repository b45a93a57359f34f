// Fuzz target for the parsers of store answers: the Retry-After value and the S3 XML error code.
// Build and run (from the source root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc src/cloud/s3_client_fuzz.cc
//     src/cloud/s3_client.cc src/cloud/sigv4.cc src/cloud/token_bucket.cc
//     src/cloud/http_transport.cc src/base/*.cc(non-test) -lcurl -lcrypto -o /tmp/s3_client_fuzz
//   /tmp/s3_client_fuzz -max_total_time=60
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
