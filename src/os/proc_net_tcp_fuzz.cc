// Fuzz target: the TCP connection table parsers on arbitrary text, line by line. Checks that the
// kernel-layout fast path gives the same fields as splitting on blanks.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/proc_net_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = sv::DecodeProcAddress(text)) (void)e->address.Unmapped().ToString();
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    std::array<std::string_view, 4> fast{}, split{};
    const size_t n = sv::SplitProcHead(line, fast);
    if (n != sv::SplitProcFields(line, split)) std::abort();
    for (size_t i = 0; i < n; ++i) {
      if (fast[i] != split[i]) std::abort();
    }
    std::array<std::string_view, 12> all{};
    const size_t fields = sv::SplitProcFields(line, all);
    for (size_t i = 1; i < 3 && i < fields; ++i) {
      if (auto e = sv::DecodeProcAddress(all[i])) (void)e->address.ToString();
    }
    std::optional<sv::TcpTableRow> row = sv::ParseEstablishedRow(line);
    std::optional<sv::TcpTableRow> from_fields;
    if (n == 4) from_fields = sv::ParseEstablishedFields(split);
    if (row != from_fields) std::abort();
    if (row) (void)row->remote.Unmapped().ToString();
    start = nl + 1;
  }
  return 0;
}
