// Pure parsers of the kernel's TCP connection tables (/proc/net/tcp and /proc/net/tcp6) for the
// flood monitor and the TCP connection monitor. Addresses there are "HEX:PORT": 8 hexadecimal
// digits for IPv4 (the four bytes in reverse order: 0100007F is 127.0.0.1) or 32 for IPv6 (four
// 32-bit words, each with its bytes in reverse order); the port is 1 to 4 hexadecimal digits.
//
// The line parser decodes into fixed-size values and never allocates, so a pass over a table of
// a hundred thousand sockets costs little more than reading it.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sv::firewall {

// An address as the tables give it, IPv4-mapped IPv6 addresses already turned into IPv4.
struct RawAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool ipv6 = false;
  bool operator==(const RawAddress&) const = default;
  std::string ToString() const;
};

struct RawAddressHash {
  size_t operator()(const RawAddress& a) const;
};

// Decodes "HEX:PORT". nullopt when the text has not exactly one colon or the address is not 8
// or 32 hexadecimal digits; the port is 0 when it is not 1 to 4 hexadecimal digits.
std::optional<std::pair<RawAddress, int>> DecodeProcAddress(std::string_view text);

// The address as text and the port; ("", 0) when the text has not exactly one colon, "" for an
// address that is not 8 or 32 hexadecimal digits, port 0 when invalid.
std::pair<std::string, int> ParseProcAddress(std::string_view text);

struct TcpTableRow {
  RawAddress remote;
  int local_port = 0;
};

// One data line (not the header) of a table: a row when its state is 01 (established), its
// local port is above 0 and its remote address decodes; nullopt for anything else, including
// lines with fewer than four fields.
std::optional<TcpTableRow> ParseEstablishedRow(std::string_view line);

// The same, always splitting the line on blanks (ParseEstablishedRow reads the kernel's fixed
// layout directly and falls back to this); exposed so tests can check that both agree.
std::optional<TcpTableRow> ParseEstablishedRowByFields(std::string_view line);

}  // namespace sv::firewall
