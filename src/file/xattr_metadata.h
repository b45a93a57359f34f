// The metadata attribute "user.security.s.metadata" and its sibling attribute names; the byte
// layouts of its three versions (1: hexadecimal text, read only; 2: binary, no MAC; 3: binary
// with a keyed BLAKE3 MAC); the decode dispatch with the downgrade rule that rejects
// unauthenticated records unless both they and their file predate the MAC keys; and the paths
// of the legacy per-file marker files.
//
// Encoders write into a caller's buffer and allocate nothing. All functions are stateless; the
// key registry they are handed carries its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "file/xattr_mac_keys.h"

namespace sv::file {

inline constexpr char kXattrMetadata[] = "user.security.s.metadata";
inline constexpr char kXattrQuarantineTime[] = "user.security.s.quarantine_time";
inline constexpr char kXattrActivity[] = "user.security.s.activity0";
inline constexpr char kXattrStatus[] = "user.security.s.status";

inline constexpr size_t kMaxLeadingBytes = 8;
inline constexpr size_t kXattrV2BaseLen = 71;
inline constexpr size_t kXattrV3BaseLen = 99;
// Largest record either writer produces (version 3 with 8 leading bytes).
inline constexpr size_t kMaxXattrMetadataLen = kXattrV3BaseLen + kMaxLeadingBytes;
// Downgrade margin: a legacy record and its file must predate the lowest key epoch by this.
inline constexpr int64_t kDowngradeMarginMs = 300'000;

struct XattrMetadata {
  uint8_t version = 0;
  uint64_t location_hash = 0;  // 32-bit values widened
  bool has_sha256 = false;
  std::array<uint8_t, 32> sha256{};  // raw digest
  int64_t ctime = 0;                 // Unix ms; versions 1 and 2 only
  int64_t size = 0;
  uint64_t inode = 0;
  int64_t processing_time = 0;  // Unix ms
  bool magic_byte_mismatch = false;
  uint8_t leading_len = 0;
  std::array<uint8_t, kMaxLeadingBytes> leading{};

  std::string Sha256Hex() const;  // empty when has_sha256 is false
  std::string_view LeadingBytes() const {
    return {reinterpret_cast<const char*>(leading.data()), leading_len};
  }
};

// Version 2 into `out` (at least 71 + leading bytes); returns the length written.
Result<size_t> EncodeXattrMetadataV2(std::span<uint8_t> out, uint32_t location_hash,
                                     std::span<const uint8_t> sha256, int64_t ctime_ms,
                                     int64_t size, uint64_t inode, int64_t processing_time_ms,
                                     bool magic_byte_mismatch, std::span<const uint8_t> leading);
// Version 3 with its MAC into `out` (at least 99 + leading bytes).
Result<size_t> EncodeXattrMetadataV3(std::span<uint8_t> out, uint64_t location_hash,
                                     std::span<const uint8_t> sha256, int64_t size, uint64_t inode,
                                     int64_t processing_time_ms, bool magic_byte_mismatch,
                                     std::span<const uint8_t> leading, const KeyedMacPool& pool);

// Versions 1 and 2 (a value starting with 2 and 71..79 bytes long is version 2, anything else
// is tried as version 1).
Result<XattrMetadata> XattrMetadataFromBinary(std::span<const uint8_t> value);
// Version 3, verifying the MAC with `pool`.
Result<XattrMetadata> XattrMetadataFromBinaryV3(std::span<const uint8_t> value,
                                                const KeyedMacPool& pool);

// The full read-side rule for a non-empty attribute value: version 3 is verified with the key
// of its processing time; versions 1 and 2 pass the downgrade rule against `file_ctime_ms`
// (the file's inode change time, truncated to ms; nullopt when no stat could be had).
// Errors: "invalid_binary_length", "invalid_xattr_metadata", "xattr_mac_key_unavailable",
// "xattr_mac_fail_probable_tamper", "xattr_downgrade_rejected" (the last three are counted).
Result<XattrMetadata> DecodeXattrMetadata(std::span<const uint8_t> value,
                                          const XattrMacKeyRegistry& keys,
                                          std::optional<int64_t> file_ctime_ms);

// Writes the record for the current time: version 3 when a key applies to `now_ms`, else 2.
Result<size_t> EncodeXattrMetadataForNow(std::span<uint8_t> out, const XattrMacKeyRegistry& keys,
                                         int64_t now_ms, uint32_t location_hash32,
                                         uint64_t location_hash64, std::span<const uint8_t> sha256,
                                         int64_t ctime_ms, int64_t size, uint64_t inode,
                                         bool magic_byte_mismatch,
                                         std::span<const uint8_t> leading);

// Path of a legacy marker file of `kind` ("log", "block") for `path` below `agent_dir`.
std::string GetEncodedPath(std::string_view agent_dir, std::string_view kind,
                           std::string_view path);

}  // namespace sv::file
