// The wire format between the PHP extension and the agent, as pure functions over bytes.
//
// Every message, on the UDP and on the stream channel, is a 24-byte header of little-endian
// integers followed by one JSON document:
//
//   offset 0   int32   message type (MessageType)
//   offset 4   int32   reply flag: 1 means the sender waits for a reply
//   offset 8   uint32  ignored
//   offset 12  int32   ignored
//   offset 16  int64   ignored
//   offset 24  body; trailing zero bytes are not part of it
//
// On the stream channel each message and each reply ends with the byte 0x07. A frame whose first
// byte is 0x07 (a type-7 message) keeps that byte and runs to the next 0x07. A reply is one JSON
// document without a header. Frames longer than kMaxMessageBytes are refused.
//
// Thread safety: pure functions; a StreamFrameDecoder belongs to one connection (one thread at a
// time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::protect {

inline constexpr size_t kHeaderSize = 24;
inline constexpr char kFrameEnd = 0x07;
// The UDP receive buffer, and the cap of one stream frame (terminator not counted).
inline constexpr size_t kMaxMessageBytes = 67584;

enum MessageType : int32_t {
  kActivation = 2,
  kDeposit = 3,
  kModuleInfo = 4,
  kExecution = 7,
  kSignal = 8,
  kRaspActivation = 9,
  kRaspDirect = 10,
  kError = 11,
  kSharedConfigRequest = 12,
};

struct MessageHeader {
  int32_t type = 0;
  int32_t reply = 0;
  uint32_t ignored_u32 = 0;
  int32_t ignored_i32 = 0;
  int64_t ignored_i64 = 0;

  bool ReplyExpected() const { return reply == 1; }
  bool operator==(const MessageHeader&) const = default;
};

// The header of `message`; nullopt when it is shorter than kHeaderSize.
std::optional<MessageHeader> ReadHeader(std::string_view message);
// The 24 header bytes.
std::string EncodeHeader(const MessageHeader& header);
// Header and body.
std::string EncodeMessage(const MessageHeader& header, std::string_view body);
// The bytes behind the header with trailing zero bytes removed; empty when there is no header.
std::string_view MessageBody(std::string_view message);
// `payload` (a message or a reply) followed by the frame end.
std::string EncodeStreamFrame(std::string_view payload);

// Cuts a byte stream into frames. Bytes are appended as they arrive; Next takes one frame out at
// a time. The buffer never holds more than the cap plus what one Append brought.
class StreamFrameDecoder {
 public:
  enum class Status {
    kFrame,     // `frame` holds the next frame, without its 0x07
    kNeedMore,  // no complete frame yet
    kTooLarge,  // the next frame is longer than the cap; the stream cannot be resynchronised
  };

  explicit StreamFrameDecoder(size_t max_frame = kMaxMessageBytes) : max_frame_(max_frame) {}

  void Append(std::string_view bytes);
  Status Next(std::string& frame);
  // Bytes held that belong to no frame taken out yet.
  size_t Buffered() const { return buf_.size() - start_; }
  // Gives the buffer's memory back (idle connections).
  void ShrinkToFit();

 private:
  size_t max_frame_;
  std::string buf_;
  size_t start_ = 0;    // where the next frame begins
  size_t scanned_ = 0;  // no frame end before this offset (past the frame's first byte)
};

}  // namespace sv::protect
