// Fuzz target for the decoders of registration answers (outside input from the network).
// Build with clang: clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -Isrc
//   src/cloud/auth_fuzz.cc src/cloud/auth.cc src/cloud/http_transport.cc <sv_core, sv_base libs>
//   -lcurl -luuid ; run: ./auth_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  sv::SorvelLogin login;
  if (sv::DecodeLogin(body, login).ok()) {
    // Every command kept must be one complete JSON object.
    for (const auto& c : login.commands) {
      if (c.empty() || c.front() != '{' || c.back() != '}') __builtin_trap();
    }
  }
  (void)sv::DecodeCloudErrorResponse(body);
  return 0;
}
