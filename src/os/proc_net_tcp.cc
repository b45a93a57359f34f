#include "os/proc_net_tcp.h"

#include <arpa/inet.h>

#include <cstring>

namespace sv {
namespace {

constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                  : int8_t{-1};
  }
  return t;
}
constexpr std::array<int8_t, 256> kHexValue = MakeHexTable();

inline int HexDigit(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

bool HexRun(std::string_view text) {
  for (char c : text) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

// Eight hexadecimal digits as a word; the kernel printed it in host byte order, so its memory
// image is the address bytes in network order.
bool HexWord(std::string_view hex, uint8_t* out) {
  uint32_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    int d = HexDigit(hex[i]);
    if (d < 0) return false;
    word = word << 4 | static_cast<uint32_t>(d);
  }
  std::memcpy(out, &word, sizeof(word));
  return true;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string RawAddress::ToString() const {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof(text)) == nullptr) return "";
  return text;
}

RawAddress RawAddress::Unmapped() const {
  if (!ipv6 || std::memcmp(bytes.data(), kMappedPrefix, sizeof(kMappedPrefix)) != 0) return *this;
  RawAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

size_t RawAddressHash::operator()(const RawAddress& a) const {
  uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, a.bytes.data(), 8);
  std::memcpy(&hi, a.bytes.data() + 8, 8);
  // A 64-bit finaliser over both halves (IPv4 addresses leave the rest zero).
  uint64_t h = lo ^ (hi * 0x9e3779b97f4a7c15ULL) ^ (a.ipv6 ? 0x5bd1e995ULL : 0);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

std::optional<RawAddress> DecodeProcHost(std::string_view hex) {
  RawAddress addr;
  if (hex.size() == 8) {
    if (!HexWord(hex, addr.bytes.data())) return std::nullopt;
    return addr;
  }
  if (hex.size() != 32) return std::nullopt;
  for (size_t word = 0; word < 4; ++word) {
    if (!HexWord(hex.substr(word * 8, 8), addr.bytes.data() + word * 4)) return std::nullopt;
  }
  addr.ipv6 = true;
  return addr;
}

std::optional<uint16_t> DecodeProcPort(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  unsigned port = 0;
  for (char c : hex) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<unsigned>(d);
  }
  return static_cast<uint16_t>(port);
}

bool SplitProcPair(std::string_view text, std::string_view& a, std::string_view& b) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  a = text.substr(0, colon);
  b = text.substr(colon + 1);
  return true;
}

std::optional<ProcEndpoint> DecodeProcAddress(std::string_view text) {
  std::string_view host, port_hex;
  if (!SplitProcPair(text, host, port_hex)) return std::nullopt;
  std::optional<uint16_t> port = DecodeProcPort(port_hex);
  if (!port) return std::nullopt;
  std::optional<RawAddress> address = DecodeProcHost(host);
  if (!address) return std::nullopt;
  return ProcEndpoint{*address, *port};
}

size_t SplitProcFields(std::string_view line, std::span<std::string_view> out) {
  size_t count = 0;
  size_t i = 0;
  while (count < out.size()) {
    while (i < line.size() && IsProcFieldBlank(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !IsProcFieldBlank(line[i])) ++i;
    out[count++] = line.substr(start, i - start);
  }
  return count;
}

namespace {

// The kernel's own layout: "<blanks><slot>: <local> <remote> <state>" with each address 8 or 32
// hexadecimal digits and a 4-digit port, fields one space apart. Gives the same four fields as
// splitting on blanks, or false when the line is laid out otherwise.
bool KernelLayoutHead(std::string_view line, std::span<std::string_view, 4> head) {
  size_t first = 0;
  while (first < line.size() && IsProcFieldBlank(line[first])) ++first;
  const size_t colon = line.find(':', first);
  if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ') {
    return false;
  }
  for (size_t i = first; i < colon; ++i) {
    if (IsProcFieldBlank(line[i])) return false;
  }
  const size_t p = colon + 2;
  for (size_t w : {size_t{8}, size_t{32}}) {
    const size_t field = w + 5;  // address, ':', 4-digit port
    const size_t end = p + 2 * (field + 1) + 2;
    if (line.size() < end || line[p + w] != ':' || line[p + field] != ' ' ||
        line[p + field + 1 + w] != ':' || line[p + 2 * field + 1] != ' ' ||
        (line.size() > end && !IsProcFieldBlank(line[end]))) {
      continue;
    }
    const std::string_view local = line.substr(p, field);
    const std::string_view remote = line.substr(p + field + 1, field);
    const std::string_view state = line.substr(p + 2 * (field + 1), 2);
    // Hexadecimal text holds no blank, so these are exactly the blank-separated fields.
    if (!HexRun(local.substr(0, w)) || !HexRun(local.substr(w + 1)) ||
        !HexRun(remote.substr(0, w)) || !HexRun(remote.substr(w + 1)) || !HexRun(state)) {
      return false;
    }
    head[0] = line.substr(first, colon + 1 - first);
    head[1] = local;
    head[2] = remote;
    head[3] = state;
    return true;
  }
  return false;
}

}  // namespace

size_t SplitProcHead(std::string_view line, std::span<std::string_view, 4> head) {
  if (KernelLayoutHead(line, head)) return 4;
  return SplitProcFields(line, head);
}

std::optional<TcpTableRow> ParseEstablishedFields(std::span<const std::string_view, 4> head) {
  if (head[3] != "01") return std::nullopt;
  std::string_view local_host, local_port, remote_host, remote_port;
  if (!SplitProcPair(head[1], local_host, local_port)) return std::nullopt;
  std::optional<uint16_t> port = DecodeProcPort(local_port);
  if (!port || *port == 0) return std::nullopt;
  if (!SplitProcPair(head[2], remote_host, remote_port)) return std::nullopt;
  std::optional<RawAddress> remote = DecodeProcHost(remote_host);
  if (!remote) return std::nullopt;
  return TcpTableRow{*remote, *port};
}

namespace {

enum class RowLayout { kRow, kNoRow, kOther };

// A line in the kernel's own layout read in place, in one pass over its characters: every
// character of both addresses is checked to be a hexadecimal digit (so the fields are exactly
// the blank-separated ones, each with its one colon) while the local port and the remote address
// are decoded. kOther when the line is laid out otherwise.
RowLayout KernelLayoutRow(std::string_view line, TcpTableRow& row) {
  size_t first = 0;
  while (first < line.size() && IsProcFieldBlank(line[first])) ++first;
  const size_t colon = line.find(':', first);
  if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ') {
    return RowLayout::kOther;
  }
  for (size_t i = first; i < colon; ++i) {
    if (IsProcFieldBlank(line[i])) return RowLayout::kOther;
  }
  const size_t p = colon + 2;
  for (size_t w : {size_t{8}, size_t{32}}) {
    const size_t field = w + 5;  // address, ':', 4-digit port
    const size_t end = p + 2 * (field + 1) + 2;
    if (line.size() < end || line[p + w] != ':' || line[p + field] != ' ' ||
        line[p + field + 1 + w] != ':' || line[p + 2 * field + 1] != ' ' ||
        (line.size() > end && !IsProcFieldBlank(line[end]))) {
      continue;
    }
    const char* local = line.data() + p;
    const char* remote = local + field + 1;
    const char* state = remote + field + 1;
    if (!HexRun(std::string_view(local, w)) || !HexRun(std::string_view(remote + w + 1, 4))) {
      return RowLayout::kOther;
    }
    // Decoded here rather than through DecodeProcPort and DecodeProcHost: this runs for every
    // line of a table of a hundred thousand sockets.
    int port = 0;
    for (const char* c = local + w + 1; c < local + field; ++c) {
      const int d = HexDigit(*c);
      if (d < 0) return RowLayout::kOther;
      port = port << 4 | d;
    }
    row.remote.ipv6 = w == 32;
    for (size_t word = 0; word < w / 8; ++word) {
      if (!HexWord(std::string_view(remote + word * 8, 8), row.remote.bytes.data() + word * 4)) {
        return RowLayout::kOther;
      }
    }
    if (IsProcFieldBlank(state[0]) || IsProcFieldBlank(state[1])) return RowLayout::kOther;
    if (state[0] != '0' || state[1] != '1' || port == 0) return RowLayout::kNoRow;
    row.local_port = port;
    return RowLayout::kRow;
  }
  return RowLayout::kOther;
}

}  // namespace

std::optional<TcpTableRow> ParseEstablishedRow(std::string_view line) {
  TcpTableRow row;
  switch (KernelLayoutRow(line, row)) {
    case RowLayout::kRow:
      return row;
    case RowLayout::kNoRow:
      return std::nullopt;
    case RowLayout::kOther:
      break;
  }
  std::array<std::string_view, 4> head;
  if (SplitProcFields(line, head) < 4) return std::nullopt;
  return ParseEstablishedFields(head);
}

}  // namespace sv
