/*
 * Encodes and decodes the extension's wire format: a 24-byte header of five little-endian integers
 * followed by a body, framed on the stream socket by kFrameEnd. StreamFrameDecoder keeps one
 * buffer with `start_` at the next frame and `scanned_` at how far the end byte was already
 * sought. Repeated Next calls therefore never rescan after partial reads, and Append compacts
 * consumed bytes.
 */
#include "protect/wire.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace sv::protect {
namespace {

// Assembles bytes through the unsigned type so shifts never sign-extend: bytes FF FF FF FF give
// 0xFFFFFFFF, cast to int32_t as -1.
template <typename T>
T LoadLittle(const char* p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return static_cast<T>(v);
}

template <typename T>
void StoreLittle(char* p, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::optional<MessageHeader> ReadHeader(std::string_view message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  const char* p = message.data();
  MessageHeader h;
  h.type = LoadLittle<int32_t>(p);
  h.reply = LoadLittle<int32_t>(p + 4);
  h.ignored_u32 = LoadLittle<uint32_t>(p + 8);
  h.ignored_i32 = LoadLittle<int32_t>(p + 12);
  h.ignored_i64 = LoadLittle<int64_t>(p + 16);
  return h;
}

std::string EncodeHeader(const MessageHeader& header) {
  std::string out(kHeaderSize, '\0');
  char* p = out.data();
  StoreLittle(p, header.type);
  StoreLittle(p + 4, header.reply);
  StoreLittle(p + 8, header.ignored_u32);
  StoreLittle(p + 12, header.ignored_i32);
  StoreLittle(p + 16, header.ignored_i64);
  return out;
}

std::string EncodeMessage(const MessageHeader& header, std::string_view body) {
  std::string out = EncodeHeader(header);
  out.append(body);
  return out;
}

// Trailing NULs are trimmed, so a NUL-padded message yields its real body; a message shorter than
// a header yields an empty body.
std::string_view MessageBody(std::string_view message) {
  if (message.size() < kHeaderSize) return {};
  std::string_view body = message.substr(kHeaderSize);
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  return body;
}

std::string EncodeStreamFrame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 1);
  out.append(payload);
  out.push_back(kFrameEnd);
  return out;
}

void StreamFrameDecoder::Append(std::string_view bytes) {
  // Drop what earlier frames used before growing the buffer.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

StreamFrameDecoder::Status StreamFrameDecoder::Next(std::string& frame) {
  const size_t pending = buf_.size() - start_;
  if (pending == 0) return Status::kNeedMore;
  // A frame that begins with the frame-end byte keeps it and runs on to the next one.
  const size_t from = std::max(scanned_, start_ + (buf_[start_] == kFrameEnd ? 1 : 0));
  const size_t end = buf_.find(kFrameEnd, from);
  if (end == std::string::npos) {
    scanned_ = buf_.size();
    // With no end byte yet, more than `max_frame_` pending bytes already proves the frame is
    // oversized, so nothing more is awaited.
    return pending > max_frame_ ? Status::kTooLarge : Status::kNeedMore;
  }
  // The length excludes the end byte, so a frame of exactly `max_frame_` bytes is accepted.
  if (end - start_ > max_frame_) return Status::kTooLarge;
  frame.assign(buf_, start_, end - start_);
  start_ = end + 1;
  scanned_ = start_;
  return Status::kFrame;
}

void StreamFrameDecoder::ShrinkToFit() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buf_.shrink_to_fit();
}

}  // namespace sv::protect
