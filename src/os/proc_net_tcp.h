// Parsers of the kernel's TCP connection tables (/proc/net/tcp and /proc/net/tcp6), shared by
// the flood monitor and the TCP connection monitor.
//
// A table line is blank-separated: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode
// ref pointer ...". Addresses are "HEX:PORT": the address as one 32-bit word (IPv4, 8 hexadecimal
// digits) or four (IPv6, 32 digits), each word printed in the host's byte order (0100007F is
// 127.0.0.1 on a little-endian host), then the port as 1 to 4 hexadecimal digits.
//
// Nothing here allocates: fields are views into the line and addresses fixed-size values, so a
// pass over a table of a hundred thousand sockets costs little more than reading it. Files are
// read through ScanFileLines (os/line_scanner.h).
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sv {

// An address as the table gives it, bytes in network order (IPv4 in the first four).
struct RawAddress {
  std::array<uint8_t, 16> bytes{};
  bool ipv6 = false;
  bool operator==(const RawAddress&) const = default;
  // "203.0.113.7", "2001:db8::7", "::ffff:127.0.0.1".
  std::string ToString() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address; any other unchanged.
  RawAddress Unmapped() const;
};

struct RawAddressHash {
  size_t operator()(const RawAddress& a) const;
};

// The address half of "HEX:PORT": exactly 8 or 32 hexadecimal digits, else nullopt.
std::optional<RawAddress> DecodeProcHost(std::string_view hex);

// The port half: 1 to 4 hexadecimal digits, else nullopt.
std::optional<uint16_t> DecodeProcPort(std::string_view hex);

// Splits "a:b" around its only colon; false when there is none or more than one.
bool SplitProcPair(std::string_view text, std::string_view& a, std::string_view& b);

struct ProcEndpoint {
  RawAddress address;
  uint16_t port = 0;
  bool operator==(const ProcEndpoint&) const = default;
};

// "0100007F:1F90" -> 127.0.0.1 port 8080; nullopt unless both halves decode.
std::optional<ProcEndpoint> DecodeProcAddress(std::string_view text);

// Whether `c` separates fields: space, tab, CR, LF or VT.
constexpr bool IsProcFieldBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v';
}

// Stores the line's blank-separated fields in `out`, stopping once it is full; returns how many
// were stored (so out.size() means "that many or more").
size_t SplitProcFields(std::string_view line, std::span<std::string_view> out);

// The first four fields (slot, local, remote, state) into `head`, the same as SplitProcFields
// with four slots: lines in the kernel's own fixed layout are read in place without scanning for
// blanks, anything else is split. Returns how many fields were stored.
size_t SplitProcHead(std::string_view line, std::span<std::string_view, 4> head);

struct TcpTableRow {
  RawAddress remote;  // as the table gives it (IPv4-mapped addresses not unmapped)
  int local_port = 0;
  bool operator==(const TcpTableRow&) const = default;
};

// The same rule over the first four fields of a line, already split.
std::optional<TcpTableRow> ParseEstablishedFields(std::span<const std::string_view, 4> head);

// One data line (not the header): a row when it has at least four fields, its state is 01
// (established), its local address has one colon and a port above 0, and its remote address
// decodes (its port is not read); nullopt for anything else. A line in the kernel's own layout
// is decoded in one pass over its characters, without splitting it first.
std::optional<TcpTableRow> ParseEstablishedRow(std::string_view line);

}  // namespace sv
