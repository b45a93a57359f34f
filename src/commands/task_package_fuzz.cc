// Fuzz target: command packages as the cloud or the command-queue directory delivers them,
// through the decoder, the echo redaction and back out through the response writer.
// Build and run (from the source root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     src/commands/task_package_fuzz.cc src/commands/task.cc src/cloud/envelope.cc \
//     $(ls src/base/*.cc src/os/*.cc src/file/*.cc | grep -v -E '_test|_fuzz') \
//     $(pkg-config --cflags --libs re2 uuid libxxhash) -lcrypto -lsnappy -o /tmp/task_package_fuzz
//   /tmp/task_package_fuzz -max_total_time=60
// Properties: no crash or sanitizer report; a decoded command's raw trace is a substring of the
// input; an echo copy never contains a MAC key or storage secret that the input carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fake_clock.h"
#include "commands/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sv::FakeClock clock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sv::commands::DecodedPackage d = sv::commands::DecodeTaskPackage(text);
  for (const sv::commands::TaskObj& t : d.package.commands) {
    if (!t.raw_trace.empty() && text.find(t.raw_trace) == std::string_view::npos) std::abort();
    if (t.settings && t.settings->is_object()) {
      auto s3 = t.settings->find("s3");
      if (s3 != t.settings->end() && s3->is_object()) {
        auto secret = s3->find("secret_key");
        if (secret != s3->end() && secret->is_string()) {
          const std::string& v = secret->get_ref<const std::string&>();
          if (v.size() > 8 && v != sv::commands::kRedacted &&
              t.echo.find("\"" + v + "\"") != std::string::npos) {
            std::abort();
          }
        }
      }
    }
    sv::commands::TaskResponse r = sv::commands::NewTaskResponse(t, clock);
    sv::JsonWriter w;
    w.Value(r);
    w.Value(t);
  }
  return 0;
}
