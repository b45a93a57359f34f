/*
 * Decodes lines of the kernel's TCP connection tables into fixed-size values. HexDigit, backed by
 * a table built at compile time, underlies every hexadecimal check. DecodeProcAddress turns one
 * "HEX:PORT" field into a RawAddress and a port, and ParseProcAddress renders that as text.
 * ParseEstablishedRow first tries KernelLayoutFields, which finds the four leading fields at fixed
 * offsets, and otherwise splits on blanks with NextField. Both routes end in RowFromFields, so
 * they share the same filtering rules. RawAddressHash lets RawAddress key unordered containers,
 * and because IPv4-mapped addresses are already folded into IPv4, both forms compare and hash
 * alike.
 */
#include "firewall/flood_proc.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace sv::firewall {
namespace {

// Maps each byte value to its hex digit value, upper or lower case, and every other byte to -1, so
// a single lookup both validates and converts.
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

// The cast keeps chars above 127 from indexing negatively; they land in 128 to 255, which all hold
// -1.
int HexDigit(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// The next blank-separated field at or after `pos`; empty at the end of the line.
std::string_view NextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  // Leading blanks are skipped first, so when only blanks remain start equals the line size and
  // the field is empty; pos is left just past the field for the next call.
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return line.substr(start, pos - start);
}

// Reads 2*n characters with no bounds check; callers first check the text length is 8 or 32 for n
// of 4 or 16. It stops with false at the first non-hex character, leaving out partly written.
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

// For IPv4 inet_ntop reads only the first four bytes; an empty string is returned if formatting
// fails.
std::string RawAddress::ToString() const {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof(text)) == nullptr) return "";
  return text;
}

// The two 8-byte halves are copied in host byte order, and an IPv4 address leaves hi zero so only
// lo contributes. The ipv6 flag is mixed in so an IPv6 address whose bytes match a zero-padded
// IPv4 one still hashes apart. The shift-multiply rounds then spread every input bit across the
// result.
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

std::optional<std::pair<RawAddress, int>> DecodeProcAddress(std::string_view text) {
  // Exactly one colon is required: a second one, as in IPv6 text notation, makes the whole field
  // invalid.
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
    // Example: 077100CB gives raw {07,71,00,CB}, stored reversed as {CB,00,71,07}, which is
    // 203.0.113.7.
    for (int i = 0; i < 4; ++i) addr.bytes[i] = raw[3 - i];
  } else if (hex.size() == 32) {
    if (!DecodeHexBytes(hex, raw, 16)) return std::nullopt;
    // Each 32-bit word is reversed on its own, not the 16 bytes as a whole.
    for (int word = 0; word < 4; ++word) {
      for (int i = 0; i < 4; ++i) addr.bytes[word * 4 + i] = raw[word * 4 + 3 - i];
    }
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Ten zero bytes then FFFF mark an IPv4-mapped address. Its last four bytes move to the front
    // and the rest are zeroed, leaving ipv6 false, so it equals and hashes like the same peer read
    // from the IPv4 table.
    if (std::memcmp(addr.bytes.data(), kMapped, 12) == 0) {
      std::memmove(addr.bytes.data(), addr.bytes.data() + 12, 4);
      std::memset(addr.bytes.data() + 4, 0, 12);
    } else {
      addr.ipv6 = true;
    }
  } else {
    return std::nullopt;
  }
  // An empty, over-long or non-hex port gives 0 rather than failing the address; the limit of 4
  // digits keeps the value within 0 to 65535.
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
  // The colon check is repeated here so the fallback below always receives exactly one colon.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return {"", 0};
  }
  std::optional<std::pair<RawAddress, int>> decoded = DecodeProcAddress(text);
  if (decoded) return {decoded->first.ToString(), decoded->second};
  // The address is bad; the port may still be read.
  std::optional<std::pair<RawAddress, int>> port_only =
      DecodeProcAddress("00000000" + std::string(text.substr(colon)));
  // Prefixing eight zeros to the ":PORT" tail forms a valid IPv4 field, so the port is still
  // recovered; e.g. "0100007:0050" gives ("", 80).
  return {"", port_only ? port_only->second : 0};
}

namespace {

// The row from the first four fields, whatever their layout.
std::optional<TcpTableRow> RowFromFields(std::string_view slot, std::string_view local,
                                         std::string_view remote, std::string_view state) {
  // The state must be exactly the two characters 01; a header line fails here because its fourth
  // field is "st".
  if (slot.empty() || state.empty()) return std::nullopt;
  if (state != "01") return std::nullopt;
  // Unlike DecodeProcAddress, a bad local port digit rejects the row instead of reading as 0. The
  // local address itself is never decoded; only its port is kept.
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
  // With at most 4 digits the value is never negative, so this rejects only port 0.
  if (port <= 0) return std::nullopt;
  // The remote port is decoded but dropped, so a bad remote port still yields a row.
  std::optional<std::pair<RawAddress, int>> r = DecodeProcAddress(remote);
  if (!r) return std::nullopt;
  return TcpTableRow{r->first, port};
}

bool HexRun(std::string_view text) {
  for (char c : text) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The kernel's own layout: "<blanks><slot>: <local> <remote> <state>" with each address 8 or 32
// hexadecimal digits and a 4-digit port, fields one space apart. Gives the same four fields as
// splitting on blanks, or false when the line is laid out otherwise.
bool KernelLayoutFields(std::string_view line, std::string_view* fields) {
  size_t first = 0;
  while (first < line.size() && Blank(line[first])) ++first;
  // The first colon must end the slot field and be followed by a single space; the loop below
  // rejects a blank inside the slot text.
  size_t colon = line.find(':', first);
  if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ') {
    return false;
  }
  for (size_t i = first; i < colon; ++i) {
    if (Blank(line[i])) return false;
  }
  const size_t p = colon + 2;
  // Tries the IPv4 width first, then IPv6. end is one past the two-character state: for w of 8,
  // field is 13 and end is p+30; for w of 32 it is p+78.
  for (size_t w : {size_t{8}, size_t{32}}) {
    const size_t field = w + 5;  // address, ':', 4-digit port
    const size_t end = p + 2 * (field + 1) + 2;
    // The size check comes first so every fixed offset below is in range. The line must stop at
    // end or continue with a blank, so a longer state field falls through.
    if (line.size() < end || line[p + w] != ':' || line[p + field] != ' ' ||
        line[p + field + 1 + w] != ':' || line[p + 2 * field + 1] != ' ' ||
        (line.size() > end && !Blank(line[end]))) {
      continue;
    }
    std::string_view local = line.substr(p, field);
    std::string_view remote = line.substr(p + field + 1, field);
    std::string_view state = line.substr(p + 2 * (field + 1), 2);
    // Hexadecimal text holds no blank, so these are exactly the blank-separated fields.
    if (!HexRun(local.substr(0, w)) || !HexRun(local.substr(w + 1)) ||
        !HexRun(remote.substr(0, w)) || !HexRun(remote.substr(w + 1)) || !HexRun(state)) {
      // A line with the right shape but a non-hex character goes to the blank-splitting parser
      // rather than being tried at the other width; that parser still gives a row when only the
      // remote port is bad.
      return false;
    }
    // The slot keeps its trailing colon, matching what NextField returns for the same line.
    fields[0] = line.substr(first, colon + 1 - first);
    fields[1] = local;
    fields[2] = remote;
    fields[3] = state;
    return true;
  }
  return false;
}

}  // namespace

std::optional<TcpTableRow> ParseEstablishedRowByFields(std::string_view line) {
  // Only the first four fields are read, so anything after them is ignored; a missing field
  // arrives as an empty view.
  size_t pos = 0;
  std::string_view slot = NextField(line, pos);
  std::string_view local = NextField(line, pos);
  std::string_view remote = NextField(line, pos);
  std::string_view state = NextField(line, pos);
  return RowFromFields(slot, local, remote, state);
}

std::optional<TcpTableRow> ParseEstablishedRow(std::string_view line) {
  std::string_view fields[4];
  // The fast path and the fallback feed the same RowFromFields, so they can differ only in how the
  // fields are found.
  if (KernelLayoutFields(line, fields))
    return RowFromFields(fields[0], fields[1], fields[2], fields[3]);
  return ParseEstablishedRowByFields(line);
}

}  // namespace sv::firewall
