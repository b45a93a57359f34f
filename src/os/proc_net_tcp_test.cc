/*
 * Tests the /proc/net/tcp parsers: address and port decoding for both families, unmapping and
 * hashing, field splitting, the established-row rule, and agreement between the in-place
 * kernel-layout path and plain blank splitting. Expected addresses assume a little-endian host,
 * where each printed 32-bit word reads byte-reversed.
 */
#include "os/proc_net_tcp.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace sv {
namespace {

// A port may have one to four digits in either case, but an address must be exactly 8 or 32 digits
// with no blank, and any colon count other than one rejects the text.
TEST(ProcNetTcp, DecodesAddressesOfBothFamilies) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: the text does not decode
    int port;
  } cases[] = {
      {"0100007F:0050", "127.0.0.1", 80},
      {"0100007F:1F90", "127.0.0.1", 8080},
      {"077100CB:01BB", "203.0.113.7", 443},
      {"077100cb:1bb", "203.0.113.7", 443},
      {"0200000A:FFFF", "10.0.0.2", 65535},
      {"00000000:0000", "0.0.0.0", 0},
      {"B80D0120000000000000000007000000:0016", "2001:db8::7", 22},
      {"00000000000000000000000001000000:1F90", "::1", 8080},
      // IPv4-mapped addresses stay IPv6 here; Unmapped() turns them into IPv4.
      {"0000000000000000FFFF0000077100CB:0050", "::ffff:203.0.113.7", 80},
      {"0000000000000000FFFF00000771 00CB:0050", nullptr, 0},  // a blank inside
      {"0100007F:GGGG", nullptr, 0},                           // bad port
      {"0100007F:12345", nullptr, 0},                          // more than 4 digits
      {"0100007F:", nullptr, 0},
      {"0100007:0050", nullptr, 0},  // 7 digits
      {"100007F:0050", nullptr, 0},
      {"0100007Z:0050", nullptr, 0},
      {"0100007G:0050", nullptr, 0},
      {"0100007F", nullptr, 0},
      {"0100007F:00:50", nullptr, 0},
      {"01:00:007F:0050", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ProcEndpoint> e = DecodeProcAddress(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address.ToString(), c.address);
    EXPECT_EQ(e->port, c.port);
  }
}

// Unmapped copies the last four bytes into a fresh IPv4 value with the rest zero, so it compares
// and hashes equal to the address decoded from eight digits. A plain IPv6 or IPv4 address comes
// back unchanged.
TEST(ProcNetTcp, UnmapsOnlyIPv4MappedAddressesAndHashesThemAsIPv4) {
  RawAddress v4 = *DecodeProcHost("077100CB");
  RawAddress mapped = *DecodeProcHost("0000000000000000FFFF0000077100CB");
  RawAddress v6 = *DecodeProcHost("B80D0120000000000000000007000000");
  EXPECT_TRUE(mapped.ipv6);
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmapped(), v4);
  EXPECT_FALSE(mapped.Unmapped().ipv6);
  EXPECT_EQ(RawAddressHash()(mapped.Unmapped()), RawAddressHash()(v4));
  EXPECT_EQ(v6.Unmapped(), v6);
  EXPECT_EQ(v4.Unmapped(), v4);
}

// Leading blanks are skipped and any of space, tab, CR or VT separates fields. With three slots,
// "d" and "e" are never stored and the count stops at 3.
TEST(ProcNetTcp, SplitsFieldsOnAnyBlankUpToTheSlotsGiven) {
  std::array<std::string_view, 3> three;
  EXPECT_EQ(SplitProcFields("", three), 0u);
  EXPECT_EQ(SplitProcFields(" \t\r\v ", three), 0u);
  EXPECT_EQ(SplitProcFields("a", three), 1u);
  EXPECT_EQ(three[0], "a");
  EXPECT_EQ(SplitProcFields(" a\tb\r\vc  d e", three), 3u);
  EXPECT_EQ(three[0], "a");
  EXPECT_EQ(three[1], "b");
  EXPECT_EQ(three[2], "c");
}

// Only the local port and the remote address reach the row: here local port 01BB gives 443, and
// the remote port is not read.
TEST(ProcNetTcp, OnlyEstablishedRowsWithALocalPortAndARemoteAddressCount) {
  const std::string established =
      "   3: 0100000A:01BB 077100CB:D431 01 00000000:00000000 02:000A7D2B 00000000  0 0 123 2";
  std::optional<TcpTableRow> row = ParseEstablishedRow(established);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->remote.ToString(), "203.0.113.7");
  EXPECT_FALSE(row->remote.ipv6);
  EXPECT_EQ(row->local_port, 443);

  // Each line breaks one rule: state not 01, local port 0, fewer than four fields, a 6-digit
  // address, a local field with no colon or with two, an empty line, or the column header, whose
  // state field is "st".
  for (const char* line : {
           "   3: 0100000A:01BB 077100CB:D431 0A 00000000:00000000",  // listen
           "   3: 0100000A:01BB 077100CB:D431 06 00000000:00000000",  // time-wait
           "   3: 0100000A:0000 077100CB:D431 01 00000000:00000000",  // local port 0
           "   3: 0100000A:01BB 077100CB:D431",                       // three fields
           "   3: 0100000A:01BB 0771CB:D431 01",                      // 6 digits
           "   3: 0100000A01BB 077100CB:D431 01",                     // no colon
           "   3: 0100000A:01BB:1 077100CB:D431 01",                  // two colons
           "",
           "  sl  local_address rem_address   st tx_queue rx_queue",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseEstablishedRow(line));
  }

  // A 32-digit remote address makes an IPv6 row.
  std::optional<TcpTableRow> v6 = ParseEstablishedRow(
      "  0: 00000000000000000000000000000000:01BB B80D0120000000000000000007000000:C350 01");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->remote.ipv6);
  EXPECT_EQ(v6->remote.ToString(), "2001:db8::7");
  // A mapped remote stays IPv6 in the row and needs Unmapped to equal the IPv4 row's remote.
  std::optional<TcpTableRow> mapped = ParseEstablishedRow(
      "  0: 00000000000000000000000000000000:01BB 0000000000000000FFFF0000077100CB:C350 01");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->remote.Unmapped(), row->remote);
}

// The kernel-layout fast path must give exactly the fields that splitting on blanks gives, for
// the kernel's own lines and for anything laid out otherwise.
TEST(ProcNetTcp, FastPathAndFieldSplitAgree) {
  // Kernel lines plus variants the fast path must either refuse or read the same way: a trailing
  // blank, tab or CR after the state, a three-character state, short ports, doubled blanks, a
  // blank inside the slot or an address, and a missing state.
  const std::vector<std::string> lines = {
      "   3: 0100000A:01BB 077100CB:D431 01 00000000:00000000 02:000A7D2B 00000000  0 0 123 2",
      "  0: 00000000000000000000000000000000:01BB B80D0120000000000000000007000000:C350 01 x",
      "   3: 0100000A:01BB 077100CB:D431 01",
      "   3: 0100000A:01BB 077100CB:D431 01 ",
      "   3: 0100000A:01BB 077100CB:D431 01\tx",
      "   3: 0100000A:01BB 077100CB:D431 01\r",
      "   3: 0100000A:01BB 077100CB:D431 012",
      "   3: 0100000A:01BB 077100CB:D43G 01",  // a bad remote port does not matter to a row
      "   3: 0100000A:01BB 077100CZ:D431 01",
      "3: 0100000A:01BB   077100CB:D431\t01",
      "\t3:\t0100000A:1BB 077100CB:31 01",
      " 3 : 0100000A:01BB 077100CB:D431 01",
      "   3: 0100000A:01BB 077100CB:D431",
      "   3: 0100000A:01BB 077100CB:D431   01",
      "   3: 0100000A:01BB 077100CB:D431  1 x",
      "   3: 0100000A:01BB 077100CB:D431 0A",
      "   3: 0100000A:0000 077100CB:D431 01",
      "   3: 0100 00A:01BB 077100CB:D431 01",
      "  0: 00000000000000000000000000000000:01BB B80D0120000000000000000007000000:C350 06",
      "   3:",
      "",
  };
  // Field counts and the first n fields must match. The row read in place must equal the row from
  // the split fields, or be absent when there are fewer than four fields.
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::array<std::string_view, 4> fast{}, split{};
    const size_t n_fast = SplitProcHead(line, fast);
    const size_t n_split = SplitProcFields(line, split);
    ASSERT_EQ(n_fast, n_split);
    for (size_t i = 0; i < n_split; ++i) EXPECT_EQ(fast[i], split[i]) << "field " << i;
    // The row read in place is the row of the split fields.
    std::optional<TcpTableRow> from_fields;
    if (n_split == 4) from_fields = ParseEstablishedFields(split);
    EXPECT_EQ(ParseEstablishedRow(line), from_fields);
  }
  // Lines on either path must still yield the row: tabs, doubled blanks and short ports fall back
  // to splitting, and a bad remote port does not matter because it is never decoded.
  for (const char* line : {
           "3: 0100000A:01BB   077100CB:D431\t01",
           "\t3:\t0100000A:1BB 077100CB:31 01",
           "   3: 0100000A:01BB 077100CB:D431 01",
           "   3: 0100000A:01BB 077100CB:D431 01 ",
           "   3: 0100000A:01BB 077100CB:D431 01\tx",
           "   3: 0100000A:01BB 077100CB:D43G 01",
       }) {
    SCOPED_TRACE(line);
    std::optional<TcpTableRow> row = ParseEstablishedRow(line);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->remote.ToString(), "203.0.113.7");
  }
}

}  // namespace
}  // namespace sv
