// UTF-8 validity checks and repair for text that leaves the agent as JSON.
//
// DecodeUtf8 follows RFC 3629 strictly: no overlong forms, no surrogates, nothing above
// U+10FFFF. Two repairs exist because two layers need them: the JSON writer replaces every
// invalid byte with its own U+FFFD (so a string keeps one marker per lost byte), while the
// output stage of the message encoder replaces each maximal run of invalid bytes with a
// single U+FFFD.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sv {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Decodes the code point at the start of `s`. Returns its length in bytes (1-4) and sets
// *rune, or returns 0 when the first bytes are not a valid sequence (including an empty
// input).
size_t DecodeUtf8(std::string_view s, char32_t* rune);

// Whether the whole of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Appends `s` to *out with each maximal run of invalid bytes replaced by one U+FFFD.
void AppendValidUtf8(std::string_view s, std::string* out);

// `s` with each maximal run of invalid bytes replaced by one U+FFFD.
std::string ToValidUtf8(std::string_view s);

// `s` with every invalid byte replaced by its own U+FFFD.
std::string ReplaceInvalidUtf8Bytes(std::string_view s);

}  // namespace sv
