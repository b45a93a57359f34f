/*
 * Checks the table parsers against hand-written table text. The first test walks ParseProcAddress
 * over both address widths, mixed case, IPv4-mapped addresses and malformed fields. The second
 * runs the fixed-layout and blank-splitting row parsers over accepted, rejected and unusually
 * spaced lines and requires them to agree. It then checks that a mapped IPv6 peer equals and
 * hashes like the same IPv4 peer.
 */
#include "firewall/flood_proc.h"

#include <gtest/gtest.h>

#include <string>

namespace sv::firewall {
namespace {

// Rows with a bad address but a good port expect ("", port) through ParseProcAddress's
// zero-address fallback; a bad port with a good address expects port 0.
TEST(FloodProc, ParseProcAddressDecodesBothFamilies) {
  struct Case {
    const char* text;
    const char* address;
    int port;
  } cases[] = {
      {"0100007F:0050", "127.0.0.1", 80},
      {"077100CB:01BB", "203.0.113.7", 443},
      {"077100cb:1bb", "203.0.113.7", 443},
      {"00000000:0000", "0.0.0.0", 0},
      {"B80D0120000000000000000007000000:0016", "2001:db8::7", 22},
      {"0000000000000000FFFF00000771 00CB:0050", "", 80},            // a blank inside
      {"0000000000000000FFFF0000077100CB:0050", "203.0.113.7", 80},  // IPv4-mapped
      {"00000000000000000000000001000000:1F90", "::1", 8080},
      {"0100007F:GGGG", "127.0.0.1", 0},   // bad port
      {"0100007F:12345", "127.0.0.1", 0},  // more than 4 digits
      {"0100007F:", "127.0.0.1", 0},
      {"0100007:0050", "", 80},  // 7 digits
      {"0100007Z:0050", "", 80},
      {"0100007F", "", 0},
      {"01:00:007F:0050", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [address, port] = ParseProcAddress(c.text);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
  }
}

TEST(FloodProc, OnlyEstablishedRowsWithALocalPortAndARemoteAddressCount) {
  // Here 0100000A is the local address and 01BB is port 443; the columns past the state are
  // ignored.
  const std::string established =
      "   3: 0100000A:01BB 077100CB:D431 01 00000000:00000000 02:000A7D2B 00000000  0 0 123 2";
  std::optional<TcpTableRow> row = ParseEstablishedRow(established);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->remote.ToString(), "203.0.113.7");
  EXPECT_FALSE(row->remote.ipv6);
  EXPECT_EQ(row->local_port, 443);

  struct Case {
    const char* line;
  } rejected[] = {
      {"   3: 0100000A:01BB 077100CB:D431 0A 00000000:00000000"},  // listen
      {"   3: 0100000A:01BB 077100CB:D431 06 00000000:00000000"},  // time-wait
      {"   3: 0100000A:0000 077100CB:D431 01 00000000:00000000"},  // local port 0
      {"   3: 0100000A:01BB 077100CB:D431"},                       // three fields
      {"   3: 0100000A:01BB 0771CB:D431 01"},                      // 6 digits
      {"   3: 0100000A01BB 077100CB:D431 01"},                     // no colon
      {"   3: 0100000A:01BB:1 077100CB:D431 01"},                  // two colons
      {""},
      {"  sl  local_address rem_address   st tx_queue rx_queue"},
  };
  // Each rejected line must fail through both parsers, so neither can be more lenient than the
  // other.
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(ParseEstablishedRow(c.line));
    EXPECT_FALSE(ParseEstablishedRowByFields(c.line));
  }
  // Layouts other than the kernel's own still parse, the same way.
  for (const char* line : {
           "3: 0100000A:01BB   077100CB:D431\t01", "\t3:\t0100000A:1BB 077100CB:31 01",
           "   3: 0100000A:01BB 077100CB:D431 01", "   3: 0100000A:01BB 077100CB:D431 01 ",
           "   3: 0100000A:01BB 077100CB:D431 01\tx",
           "   3: 0100000A:01BB 077100CB:D43G 01",  // a bad remote port does not matter
       }) {
    // These lines differ from the kernel layout in spacing, port width or trailing text. The bad
    // remote port line passes the fixed-offset shape check but fails its hex check, and it still
    // forms a row because the remote port is not kept.
    SCOPED_TRACE(line);
    std::optional<TcpTableRow> fast = ParseEstablishedRow(line);
    std::optional<TcpTableRow> slow = ParseEstablishedRowByFields(line);
    ASSERT_TRUE(fast);
    ASSERT_TRUE(slow);
    EXPECT_EQ(fast->remote, slow->remote);
    EXPECT_EQ(fast->local_port, slow->local_port);
    EXPECT_EQ(fast->remote.ToString(), "203.0.113.7");
  }

  // The all-zero local address is never decoded, so only its port 01BB matters.
  std::optional<TcpTableRow> v6 = ParseEstablishedRow(
      "  0: 00000000000000000000000000000000:01BB B80D0120000000000000000007000000:C350 01");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->remote.ipv6);
  EXPECT_EQ(v6->remote.ToString(), "2001:db8::7");
  std::optional<TcpTableRow> mapped = ParseEstablishedRow(
      "  0: 00000000000000000000000000000000:01BB 0000000000000000FFFF0000077100CB:C350 01");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->remote.ipv6);
  EXPECT_EQ(mapped->remote.ToString(), "203.0.113.7");
  // A peer read as IPv4-mapped from tcp6 must equal and hash like the same peer read from tcp.
  EXPECT_EQ(mapped->remote, row->remote);
  EXPECT_EQ(RawAddressHash()(mapped->remote), RawAddressHash()(row->remote));
}

}  // namespace
}  // namespace sv::firewall
