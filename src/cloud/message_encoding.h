// The output stages of a message body on its way to the bucket: the encoded JSON (one value
// and its trailing newline) has every maximal run of invalid UTF-8 bytes replaced by U+FFFD,
// then, when `compress_snappy` is on, is written in the Snappy framing format; a framed body
// gets the key suffix ".sz" and the content encoding "x-snappy".
//
// Pure functions over bytes. The *Into form reuses the buffers of `out`, so a caller that
// keeps one EncodedMessageBody allocates nothing per message once the buffers have grown.
//
// Thread safety: pure; an EncodedMessageBody belongs to one thread.
#pragma once

#include <string>
#include <string_view>

namespace sv {

inline constexpr std::string_view kSnappyContentEncoding = "x-snappy";

struct EncodedMessageBody {
  std::string body;
  std::string key_suffix;        // ".sz" when framed, else empty
  std::string content_encoding;  // "x-snappy" when framed, else empty
  std::string scratch;           // reused for the repaired text when a repair is needed
};

EncodedMessageBody EncodeMessageBody(std::string_view json, bool compress_snappy);
void EncodeMessageBodyInto(std::string_view json, bool compress_snappy, EncodedMessageBody* out);

}  // namespace sv
