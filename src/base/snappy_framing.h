// The Snappy framing format: a stream identifier chunk, then chunks of at most 64 KiB of input
// each, stored compressed (type 0x00) or, when compression saves less than an eighth, as they
// stand (type 0x01), each carrying the masked CRC-32C of its uncompressed bytes.
//
// The writer always emits the stream identifier, so even an empty input is a valid stream.
// The reader is strict: a wrong identifier, a bad checksum, a truncated chunk or a reserved
// unskippable chunk type is an error ("snappy_decode_error"); padding and skippable chunks are
// skipped.
//
// Thread safety: pure functions; a SnappyFrameWriter belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv {

inline constexpr std::string_view kSnappyStreamIdentifier("\xff\x06\x00\x00sNaPpY", 10);
inline constexpr size_t kSnappyMaxBlockSize = 65536;

// Appends the framed form of `data` (identifier included) to *out.
void AppendSnappyFramed(std::string_view data, std::string* out);

// Buffers written bytes into 64 KiB blocks and appends their chunks to the output string it
// was given; Close() writes the last partial block. REQUIRES: `out` outlives the writer.
class SnappyFrameWriter {
 public:
  explicit SnappyFrameWriter(std::string* out) : out_(out) {}
  void Write(std::string_view data);
  // Flushes the buffered block. Idempotent.
  void Close();

 private:
  std::string* out_;
  std::string block_;
  bool wrote_identifier_ = false;
};

// Decodes a whole framed stream.
Result<std::string> DecodeSnappyFramed(std::string_view framed);

}  // namespace sv
