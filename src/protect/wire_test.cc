/*
 * Checks the header codec and the stream frame decoder from their public functions alone. Header
 * tests build the 24 bytes by hand, decode them, then encode back and compare byte for byte. Frame
 * tests feed one new decoder per case chunk by chunk, take every ready frame after each chunk
 * through Frames, and use Buffered to check what is left. The last two tests cover the length cap
 * and check that consumed frames no longer count as buffered.
 */
#include "protect/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv::protect {
namespace {

using Status = StreamFrameDecoder::Status;

// Builds raw bytes from integers, so zero and high bytes such as 0xfe can be written where a
// string literal would end at a zero or need escapes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(WireHeaderTest, DecodesLittleEndianFieldsInOrder) {
  // type 8, reply 1, u32 0xfffffffe, i32 -2, i64 -3, then a body with trailing zeros.
  std::string msg = Bytes({8,    0,    0,    0,    1,    0,    0,    0,    0xfe, 0xff, 0xff, 0xff,
                           0xfe, 0xff, 0xff, 0xff, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // The five zero bytes check that MessageBody trims trailing zeros off the body.
  msg += std::string("{\"a\":1}") + std::string(5, '\0');
  auto h = ReadHeader(msg);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, 8);
  EXPECT_EQ(h->reply, 1);
  EXPECT_TRUE(h->ReplyExpected());
  EXPECT_EQ(h->ignored_u32, 0xfffffffeu);
  EXPECT_EQ(h->ignored_i32, -2);
  // -3 as a little-endian int64 is the byte 0xfd followed by seven 0xff bytes, as written above.
  EXPECT_EQ(h->ignored_i64, -3);
  EXPECT_EQ(MessageBody(msg), "{\"a\":1}");
  EXPECT_EQ(EncodeHeader(*h), msg.substr(0, kHeaderSize));
}

TEST(WireHeaderTest, ShortMessagesAndReplyFlagValues) {
  // 23 bytes is one short of kHeaderSize, so there is no header at all.
  EXPECT_FALSE(ReadHeader(std::string(23, '\0')).has_value());
  auto h = ReadHeader(std::string(24, '\0'));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(MessageBody(std::string(24, '\0')), "");
  EXPECT_EQ(MessageBody(std::string(10, 'x')), "");
  // Only exactly 1 counts as a reply request; 256 is encoded with a zero first byte, so the whole
  // int32 has to be compared.
  for (int flag : {0, 2, -1, 256}) {
    SCOPED_TRACE(flag);
    MessageHeader m{.type = 4, .reply = flag};
    EXPECT_FALSE(ReadHeader(EncodeHeader(m))->ReplyExpected());
  }
  MessageHeader full{
      .type = -7, .reply = 1, .ignored_u32 = 9, .ignored_i32 = -9, .ignored_i64 = INT64_MIN};
  // The defaulted operator== compares all five fields, so this proves that every field, INT64_MIN
  // included, survives EncodeMessage and ReadHeader.
  EXPECT_EQ(ReadHeader(EncodeMessage(full, "{}")), full);
}

// Takes frames until Next returns something other than kFrame; `last`, when given, receives the
// status that ended the loop.
std::vector<std::string> Frames(StreamFrameDecoder& d, Status* last = nullptr) {
  std::vector<std::string> out;
  std::string f;
  Status st;
  while ((st = d.Next(f)) == Status::kFrame) out.push_back(f);
  if (last) *last = st;
  return out;
}

TEST(StreamFrameDecoderTest, SplitsOnFrameEndAndKeepsLeadingFrameEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
    std::string rest;
  };
  const std::string type7 = Bytes({7, 0, 0, 0, 1});
  // Literals are split after "\x07" because a hex escape takes every following hex digit, so
  // "\x07def" would be a single escape.
  const std::vector<Case> cases = {
      {"two frames in one chunk",
       {"abc\x07"
        "def\x07"},
       {"abc", "def"},
       ""},
      {"frame split across chunks",
       {"ab", "c",
        "\x07"
        "d"},
       {"abc"},
       "d"},
      {"type-7 frame keeps its first byte", {type7 + "xyz\x07"}, {type7 + "xyz"}, ""},
      {"type-7 frame arriving byte by byte",
       {"\x07", std::string(1, '\0'), "q", "\x07"},
       {std::string("\x07\x00q", 3)},
       ""},
      {"0x07 inside a header cuts the frame",
       {"ab\x07"
        "cd\x07"},
       {"ab", "cd"},
       ""},
      {"two frame ends in a row", {"\x07\x07"}, {"\x07"}, ""},
      {"no frame end yet", {"partial"}, {}, "partial"},
  };
  // With "\x07\x07", the first byte starts a type-7 frame and the second ends it, which gives the
  // one-byte frame "\x07".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFrameDecoder d;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      d.Append(chunk);
      for (auto& f : Frames(d)) got.push_back(f);
    }
    EXPECT_EQ(got, c.frames);
    EXPECT_EQ(d.Buffered(), c.rest.size());
  }
}

// A frame of exactly `cap` bytes passes, while cap + 1 bytes is refused even with its terminator
// present; fed one byte at a time, kTooLarge must come after at most cap + 1 appends.
TEST(StreamFrameDecoderTest, CapsFrameLength) {
  const size_t cap = 100;
  {
    StreamFrameDecoder d(cap);
    d.Append(std::string(cap, 'a') + "\x07");
    std::string f;
    ASSERT_EQ(d.Next(f), Status::kFrame);
    EXPECT_EQ(f.size(), cap);
  }
  {
    SCOPED_TRACE("complete frame one byte over the cap");
    StreamFrameDecoder d(cap);
    d.Append(std::string(cap + 1, 'a') + "\x07");
    std::string f;
    EXPECT_EQ(d.Next(f), Status::kTooLarge);
  }
  {
    SCOPED_TRACE("unterminated bytes over the cap, in small pieces");
    StreamFrameDecoder d(cap);
    std::string f;
    Status st = Status::kNeedMore;
    for (size_t i = 0; i <= cap && st == Status::kNeedMore; ++i) {
      d.Append("a");
      st = d.Next(f);
    }
    EXPECT_EQ(st, Status::kTooLarge);
    EXPECT_LE(d.Buffered(), cap + 1);
  }
}

// Each piece is 1000 bytes plus 0x07; after 1000 of them Buffered must be 0, so bytes already
// consumed are not counted as held.
TEST(StreamFrameDecoderTest, ManyFramesDoNotAccumulateBuffer) {
  StreamFrameDecoder d;
  const std::string frame = EncodeStreamFrame(std::string(1000, 'x'));
  std::string f;
  for (int i = 0; i < 1000; ++i) {
    d.Append(frame);
    ASSERT_EQ(d.Next(f), Status::kFrame);
    ASSERT_EQ(f.size(), 1000u);
  }
  EXPECT_EQ(d.Buffered(), 0u);
  EXPECT_EQ(d.Next(f), Status::kNeedMore);
}

}  // namespace
}  // namespace sv::protect
