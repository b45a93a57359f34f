#include "cloud/message_encoding.h"

#include "base/snappy_framing.h"
#include "base/utf8.h"
#include "cloud/object_keys.h"

namespace sv {

void EncodeMessageBodyInto(std::string_view json, bool compress_snappy, EncodedMessageBody* out) {
  out->body.clear();
  out->key_suffix.clear();
  out->content_encoding.clear();
  // The writer's own output is always valid; only raw members copied as received can need the
  // repair, so the common case frames the input without copying it first.
  std::string_view valid = json;
  if (!IsValidUtf8(json)) {
    out->scratch.clear();
    AppendValidUtf8(json, &out->scratch);
    valid = out->scratch;
  }
  if (!compress_snappy) {
    out->body.assign(valid);
    return;
  }
  AppendSnappyFramed(valid, &out->body);
  out->key_suffix.assign(kSnappyKeySuffix);
  out->content_encoding.assign(kSnappyContentEncoding);
}

EncodedMessageBody EncodeMessageBody(std::string_view json, bool compress_snappy) {
  EncodedMessageBody out;
  EncodeMessageBodyInto(json, compress_snappy, &out);
  return out;
}

}  // namespace sv
