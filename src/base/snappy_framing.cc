/*
 * Writes and reads the Snappy framing format. AppendSnappyFramed and SnappyFrameWriter both emit
 * the stream identifier once, then cut the input into 64 KiB blocks; AppendChunk turns each block
 * into one chunk, compressing straight into the output and storing the block raw when compression
 * saves too little. The writer buffers partial blocks in block_, so any split of the same input
 * yields the same bytes as the one-shot function. DecodeSnappyFramed walks the chunks, checking
 * lengths, the identifier and each block's masked CRC-32C over its uncompressed bytes.
 */
#include "base/snappy_framing.h"

#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/crc32c.h"

namespace sv {
namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamIdentifier = 0xff;

// Header layout is the type byte, a 24-bit little-endian length, then the masked CRC
// little-endian; the CRC counts towards the length, so callers pass 4 + body size.
void PutHeader(char* p, uint8_t type, size_t len, uint32_t masked_crc) {
  p[0] = static_cast<char>(type);
  p[1] = static_cast<char>(len & 0xFF);
  p[2] = static_cast<char>((len >> 8) & 0xFF);
  p[3] = static_cast<char>((len >> 16) & 0xFF);
  p[4] = static_cast<char>(masked_crc & 0xFF);
  p[5] = static_cast<char>((masked_crc >> 8) & 0xFF);
  p[6] = static_cast<char>((masked_crc >> 16) & 0xFF);
  p[7] = static_cast<char>((masked_crc >> 24) & 0xFF);
}

// Appends one chunk for `block` (at most 64 KiB), compressing straight into the output.
void AppendChunk(std::string_view block, std::string* out) {
  const uint32_t masked = MaskCrc32c(Crc32c(block));
  const size_t start = out->size();
  // Grows by the worst-case compressed size so RawCompress can write in place after the 8-byte
  // header; the unused tail is trimmed below.
  out->resize(start + 8 + snappy::MaxCompressedLength(block.size()));
  char* header = out->data() + start;
  size_t compressed_len = 0;
  snappy::RawCompress(block.data(), block.size(), header + 8, &compressed_len);
  // Compression that saves less than an eighth is not worth the reader's time.
  if (compressed_len >= block.size() - block.size() / 8) {
    // For a 1-byte block the limit is 1 - 0 = 1, and the compressed form is longer, so it is
    // stored with length 5.
    PutHeader(header, kChunkUncompressed, 4 + block.size(), masked);
    // Shrinks to the raw size before copying, overwriting whatever RawCompress wrote there.
    out->resize(start + 8 + block.size());
    std::memcpy(out->data() + start + 8, block.data(), block.size());
  } else {
    // For a full 65536-byte block the compressed form must be under 65536 - 8192 = 57344 bytes to
    // be kept.
    PutHeader(header, kChunkCompressed, 4 + compressed_len, masked);
    out->resize(start + 8 + compressed_len);
  }
}

AgentError DecodeError(std::string_view what) {
  return MakeAgentError("snappy_decode_error", std::string("snappy: ") + std::string(what));
}

}  // namespace

void AppendSnappyFramed(std::string_view data, std::string* out) {
  // Reserves once for the identifier, the worst-case compressed data and one 8-byte header per
  // block, plus one for a partial block.
  out->reserve(out->size() + kSnappyStreamIdentifier.size() +
               snappy::MaxCompressedLength(data.size()) +
               8 * (data.size() / kSnappyMaxBlockSize + 1));
  out->append(kSnappyStreamIdentifier);
  // Empty data emits no chunk, leaving only the identifier.
  for (size_t off = 0; off < data.size(); off += kSnappyMaxBlockSize) {
    AppendChunk(data.substr(off, kSnappyMaxBlockSize), out);
  }
}

void SnappyFrameWriter::Write(std::string_view data) {
  if (!wrote_identifier_) {
    out_->append(kSnappyStreamIdentifier);
    wrote_identifier_ = true;
  }
  while (!data.empty()) {
    // With nothing buffered, a whole block is chunked straight from the input without copying;
    // this happens only on a block boundary, so the output matches AppendSnappyFramed.
    if (block_.empty() && data.size() >= kSnappyMaxBlockSize) {
      AppendChunk(data.substr(0, kSnappyMaxBlockSize), out_);
      data.remove_prefix(kSnappyMaxBlockSize);
      continue;
    }
    const size_t take = std::min(data.size(), kSnappyMaxBlockSize - block_.size());
    block_.append(data.data(), take);
    data.remove_prefix(take);
    if (block_.size() == kSnappyMaxBlockSize) {
      AppendChunk(block_, out_);
      block_.clear();
    }
  }
}

// Writes the identifier even when nothing was written, so an empty stream is valid; a second call
// finds both done and adds nothing.
void SnappyFrameWriter::Close() {
  if (!wrote_identifier_) {
    out_->append(kSnappyStreamIdentifier);
    wrote_identifier_ = true;
  }
  if (!block_.empty()) {
    AppendChunk(block_, out_);
    block_.clear();
  }
}

Result<std::string> DecodeSnappyFramed(std::string_view framed) {
  if (framed.substr(0, kSnappyStreamIdentifier.size()) != kSnappyStreamIdentifier) {
    return DecodeError("missing stream identifier");
  }
  std::string out;
  size_t pos = kSnappyStreamIdentifier.size();
  while (pos < framed.size()) {
    // Only type and length are read here; the CRC lies inside len and is checked per chunk type.
    if (framed.size() - pos < 4) return DecodeError("truncated chunk header");
    const auto* h = reinterpret_cast<const uint8_t*>(framed.data() + pos);
    const uint8_t type = h[0];
    const size_t len = size_t(h[1]) | (size_t(h[2]) << 8) | (size_t(h[3]) << 16);
    pos += 4;
    // Compared as a remainder so pos + len cannot overflow.
    if (framed.size() - pos < len) return DecodeError("truncated chunk");
    const std::string_view body = framed.substr(pos, len);
    pos += len;
    if (type == kChunkStreamIdentifier) {
      // The identifier chunk may appear again mid-stream; its body must equal the six bytes after
      // the identifier's own 4-byte header.
      if (body != kSnappyStreamIdentifier.substr(4)) return DecodeError("bad stream identifier");
      continue;
    }
    if (type == kChunkCompressed || type == kChunkUncompressed) {
      if (body.size() < 4) return DecodeError("chunk too short");
      const auto* c = reinterpret_cast<const uint8_t*>(body.data());
      const uint32_t masked =
          uint32_t(c[0]) | (uint32_t(c[1]) << 8) | (uint32_t(c[2]) << 16) | (uint32_t(c[3]) << 24);
      const std::string_view payload = body.substr(4);
      const size_t before = out.size();
      if (type == kChunkCompressed) {
        size_t ulen = 0;
        // The declared length is checked against 64 KiB before resizing, so a corrupt chunk cannot
        // make out grow without bound.
        if (!snappy::GetUncompressedLength(payload.data(), payload.size(), &ulen) ||
            ulen > kSnappyMaxBlockSize) {
          return DecodeError("corrupt input");
        }
        out.resize(before + ulen);
        if (!snappy::RawUncompress(payload.data(), payload.size(), out.data() + before)) {
          return DecodeError("corrupt input");
        }
      } else {
        if (payload.size() > kSnappyMaxBlockSize) return DecodeError("chunk too long");
        out.append(payload);
      }
      // The CRC covers the bytes just appended to out, compressed chunk or not.
      if (MaskCrc32c(Crc32c(std::string_view(out).substr(before))) != masked) {
        return DecodeError("corrupt input: checksum mismatch");
      }
      continue;
    }
    // Padding 0xfe and types 0x80 to 0xfd are skipped; 0x02 to 0x7f are reserved and rejected.
    if (type == kChunkPadding || type >= 0x80) continue;  // skippable
    return DecodeError("unsupported chunk type");
  }
  return out;
}

}  // namespace sv
