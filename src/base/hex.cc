/*
 * Encodes bytes as two lower-case hexadecimal digits each, and hashes a buffer with the one-shot
 * OpenSSL digest call, returning the SHA-256 result through that same encoder.
 */
#include "base/hex.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace sv {

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0xab becomes "a" then "b".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot SHA-256 only fails when the library cannot allocate its context.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return HexLower(digest, len);
}

}  // namespace sv
