// Standard Base64 (RFC 4648 alphabet, with "=" padding), as JSON carries byte strings.
//
// Decoding is strict about the alphabet and the padding, skips '\r' and '\n', and reports the
// first offending input byte as "illegal base64 data at input byte N".
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv {

// Length of the encoding of `n` bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Appends the padded encoding of `data` to *out.
void AppendBase64(std::string_view data, std::string* out);
// Writes the padded encoding of `data` to `out`, which has room for Base64EncodedLen bytes.
void EncodeBase64To(std::string_view data, char* out);
std::string Base64Encode(std::string_view data);

// Decodes padded standard Base64. Errors carry the code "base64_decode_error" and the
// decoder's text in the details.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace sv
