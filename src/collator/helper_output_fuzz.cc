// Fuzz target: the backup helper's output as the file-change monitor reads it. The input is cut
// into chunks at the positions its first bytes choose; the lines must not depend on the cut, no
// line may pass the limit, and every path handed over must be absolute, NUL-free UTF-8.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "collator/helper_output.h"

namespace {

std::vector<std::string> Lines(std::string_view text, size_t chunk, bool* overlong) {
  sv::collator::LineSplitter s(256);
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    if (l.size() > 256) std::abort();
    lines.emplace_back(l);
    return true;
  };
  bool go_on = true;
  for (size_t i = 0; i < text.size() && go_on; i += chunk) {
    go_on = s.Feed(text.substr(i, chunk), on_line);
  }
  if (go_on) s.Finish(on_line);
  *overlong = s.overlong();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool overlong_a = false, overlong_b = false;
  const std::vector<std::string> a = Lines(text, chunk, &overlong_a);
  const std::vector<std::string> b = Lines(text, text.size() + 1, &overlong_b);
  if (a != b || overlong_a != overlong_b) std::abort();
  bool first = true;
  for (const std::string& line : a) {
    if (first) {
      first = false;
      if (auto t = sv::collator::ParseFirstFileChangeLine(line); t && *t < 0) std::abort();
      continue;
    }
    const sv::collator::ChangeLine c = sv::collator::ParseFileChangeLine(line);
    if (c.kind == sv::collator::ChangeLineKind::kPath) {
      if (c.path.empty() || c.path.front() != '/' || c.path.find('\0') != std::string_view::npos ||
          !sv::IsValidUtf8(c.path)) {
        std::abort();
      }
    }
  }
  sv::collator::PrefixSuffixSaver saver(16);
  for (size_t i = 0; i < text.size(); i += chunk) saver.Write(text.substr(i, chunk));
  if (text.size() <= 32 && saver.Text() != text) std::abort();
  return 0;
}
