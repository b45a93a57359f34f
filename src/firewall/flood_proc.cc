#include "firewall/flood_proc.h"

#include <arpa/inet.h>

#include <cstring>

namespace sv::firewall {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next blank-separated field at or after `pos`; empty at the end of the line.
std::string_view NextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return line.substr(start, pos - start);
}

bool DecodeHexBytes(std::string_view hex, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string RawAddress::ToString() const {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof(text)) == nullptr) return "";
  return text;
}

size_t RawAddressHash::operator()(const RawAddress& a) const {
  // FNV-1a over the significant bytes.
  uint64_t h = a.ipv6 ? 0xcbf29ce484222325ULL : 0x84222325cbf29ce4ULL;
  size_t n = a.ipv6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    h ^= a.bytes[i];
    h *= 0x100000001b3ULL;
  }
  return static_cast<size_t>(h);
}

std::optional<std::pair<RawAddress, int>> DecodeProcAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view hex = text.substr(0, colon);
  std::string_view port_hex = text.substr(colon + 1);
  RawAddress addr;
  uint8_t raw[16];
  if (hex.size() == 8) {
    if (!DecodeHexBytes(hex, raw, 4)) return std::nullopt;
    for (int i = 0; i < 4; ++i) addr.bytes[i] = raw[3 - i];
  } else if (hex.size() == 32) {
    if (!DecodeHexBytes(hex, raw, 16)) return std::nullopt;
    for (int word = 0; word < 4; ++word) {
      for (int i = 0; i < 4; ++i) addr.bytes[word * 4 + i] = raw[word * 4 + 3 - i];
    }
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr.bytes.data(), kMapped, 12) == 0) {
      std::memmove(addr.bytes.data(), addr.bytes.data() + 12, 4);
      std::memset(addr.bytes.data() + 4, 0, 12);
    } else {
      addr.ipv6 = true;
    }
  } else {
    return std::nullopt;
  }
  int port = 0;
  if (!port_hex.empty() && port_hex.size() <= 4) {
    for (char c : port_hex) {
      int d = HexDigit(c);
      if (d < 0) {
        port = 0;
        break;
      }
      port = port * 16 + d;
    }
  }
  return std::make_pair(addr, port);
}

std::pair<std::string, int> ParseProcAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {"", 0};
  }
  std::optional<std::pair<RawAddress, int>> decoded = DecodeProcAddress(text);
  if (decoded) return {decoded->first.ToString(), decoded->second};
  // The address is bad; the port may still be read.
  std::optional<std::pair<RawAddress, int>> port_only =
      DecodeProcAddress("00000000" + std::string(text.substr(colon)));
  return {"", port_only ? port_only->second : 0};
}

std::optional<TcpTableRow> ParseEstablishedRow(std::string_view line) {
  size_t pos = 0;
  std::string_view slot = NextField(line, pos);
  std::string_view local = NextField(line, pos);
  std::string_view remote = NextField(line, pos);
  std::string_view state = NextField(line, pos);
  if (slot.empty() || state.empty()) return std::nullopt;
  if (state != "01") return std::nullopt;
  size_t colon = local.find(':');
  if (colon == std::string_view::npos || local.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view port_hex = local.substr(colon + 1);
  if (port_hex.empty() || port_hex.size() > 4) return std::nullopt;
  int port = 0;
  for (char c : port_hex) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    port = port * 16 + d;
  }
  if (port <= 0) return std::nullopt;
  std::optional<std::pair<RawAddress, int>> r = DecodeProcAddress(remote);
  if (!r) return std::nullopt;
  return TcpTableRow{r->first, port};
}

}  // namespace sv::firewall
