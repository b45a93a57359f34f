// Fuzzes the restore-context parser of the reset command (directive context from the cloud).
// Build with clang: clang++ -std=c++20 -fsanitize=fuzzer,address -I src ... task_reset_fuzz.cc
// linked with sv_remediation and its dependencies; run: ./task_reset_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remediation/task_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = sv::remediation::parseLockRestoreContext(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r.ok();
  return 0;
}
