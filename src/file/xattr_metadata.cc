/*
 * Encodes and decodes a file's metadata attribute in three formats: V1 hex-encoded text, V2 fixed
 * little-endian binary, and V3 binary followed by a keyed MAC. EncodeXattrMetadataForNow writes V3
 * when the registry has a key for the current time, and V2 otherwise. DecodeXattrMetadata
 * dispatches on the first byte. It verifies V3 with the key chosen by the record's own processing
 * time. Once any key is installed, it rejects V1 and V2 unless both the record's ctime and the
 * file's ctime fall before the lowest epoch minus a margin. GetEncodedPath maps a path to hex
 * directory components under an agent directory.
 */
#include "file/xattr_metadata.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"

namespace sv::file {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes are stored least significant first. Signed fields pass through uint64 casts and
// round-trip: -1 is written as eight 0xff bytes and read back as -1.
void PutLe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

AgentError InvalidLength() {
  return MakeAgentError("invalid_binary_length", "invalid binary length");
}
AgentError InvalidV1() {
  return MakeAgentError("invalid_xattr_metadata", "invalid legacy xattr metadata");
}

// Both encoders call this before writing anything, so a rejected field leaves `out` untouched.
Status CheckFields(std::span<const uint8_t> sha256, std::span<const uint8_t> leading) {
  if (sha256.size() != 32) {
    return MakeAgentError("invalid_sha256_hash_length", "invalid SHA256Hash length");
  }
  if (leading.size() > kMaxLeadingBytes) {
    return MakeAgentError("invalid_leading_bytes_length", "invalid LeadingBytes length");
  }
  return Status::Ok();
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length fails at once. Both letter cases are accepted. On failure, `out` may hold a
// partial result.
bool HexDecode(std::string_view s, std::string* out) {
  if (s.size() % 2 != 0) return false;
  out->clear();
  out->reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// The whole text must be consumed and empty text fails. std::from_chars takes a leading '-' for
// signed types, but not '+' or spaces.
template <typename T>
bool ParseDecimal(std::string_view s, T* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// V2 layout: version at 0, 32-bit location hash at 1, SHA-256 at 5, then 64-bit ctime at 37, size
// at 45, inode at 53 and processing time at 61. The mismatch flag is at 69, the leading length n
// at 70, and the leading bytes start at 71.
Result<XattrMetadata> DecodeV2(std::span<const uint8_t> b) {
  if (b.size() < kXattrV2BaseLen) return InvalidLength();
  XattrMetadata m;
  m.version = b[0];
  const uint8_t n = b[70];
  // The base length is checked before byte 70 is read. Then n must fit both the leading array and
  // the buffer.
  if (n > kMaxLeadingBytes || b.size() < kXattrV2BaseLen + n) return InvalidLength();
  m.location_hash = GetLe(&b[1], 4);
  m.has_sha256 = true;
  std::memcpy(m.sha256.data(), &b[5], 32);
  m.ctime = static_cast<int64_t>(GetLe(&b[37], 8));
  m.size = static_cast<int64_t>(GetLe(&b[45], 8));
  m.inode = GetLe(&b[53], 8);
  m.processing_time = static_cast<int64_t>(GetLe(&b[61], 8));
  m.magic_byte_mismatch = b[69] == 1;
  m.leading_len = n;
  std::memcpy(m.leading.data(), &b[71], n);
  return m;
}

// Hex text of "1 <sha|'|'> <ignored> <ctime> <size> <ptime> <inode> <true|false> <b64|'|'>".
Result<XattrMetadata> DecodeV1(std::span<const uint8_t> b) {
  // The value is hex text, so it is decoded back to the space-separated line first.
  std::string line;
  if (!HexDecode({reinterpret_cast<const char*>(b.data()), b.size()}, &line)) return InvalidV1();
  // There must be exactly nine tokens: the first eight each end at a space, and the last must
  // contain none. Token 2 is never checked.
  std::string_view tok[9];
  std::string_view rest = line;
  for (int i = 0; i < 9; ++i) {
    size_t sp = rest.find(' ');
    if (i < 8) {
      if (sp == std::string_view::npos) return InvalidV1();
      tok[i] = rest.substr(0, sp);
      rest.remove_prefix(sp + 1);
    } else {
      if (sp != std::string_view::npos) return InvalidV1();
      tok[i] = rest;
    }
  }
  XattrMetadata m;
  int version = 0;
  if (!ParseDecimal(tok[0], &version) || version != 1) return InvalidV1();
  m.version = 1;
  // "|" means no digest. Otherwise, 64 hex digits give the 32 digest bytes.
  if (tok[1] != "|") {
    std::string digest;
    if (tok[1].size() != 64 || !HexDecode(tok[1], &digest)) return InvalidV1();
    m.has_sha256 = true;
    std::memcpy(m.sha256.data(), digest.data(), 32);
  }
  // The order follows the text layout: ctime, size, processing time, inode.
  if (!ParseDecimal(tok[3], &m.ctime) || !ParseDecimal(tok[4], &m.size) ||
      !ParseDecimal(tok[5], &m.processing_time) || !ParseDecimal(tok[6], &m.inode)) {
    return InvalidV1();
  }
  // Only the exact words "true" and "false" are accepted.
  if (tok[7] == "true") {
    m.magic_byte_mismatch = true;
  } else if (tok[7] != "false") {
    return InvalidV1();
  }
  // The leading bytes are Base64, or "|" for none. Their decoded length must fit the fixed array.
  if (tok[8] != "|") {
    auto lead = Base64Decode(tok[8]);
    if (!lead.ok() || lead.value().size() > kMaxLeadingBytes) return InvalidV1();
    m.leading_len = static_cast<uint8_t>(lead.value().size());
    std::memcpy(m.leading.data(), lead.value().data(), m.leading_len);
  }
  return m;
}

}  // namespace

// Returns an empty string when the record has no digest.
std::string XattrMetadata::Sha256Hex() const {
  std::string s;
  if (!has_sha256) return s;
  return HexLower(sha256);
}

// Returns the number of bytes written. `out` may be larger than that. The version byte is always
// 2, whatever the caller intends.
Result<size_t> EncodeXattrMetadataV2(std::span<uint8_t> out, uint32_t location_hash,
                                     std::span<const uint8_t> sha256, int64_t ctime_ms,
                                     int64_t size, uint64_t inode, int64_t processing_time_ms,
                                     bool magic_byte_mismatch, std::span<const uint8_t> leading) {
  RETURN_IF_ERROR(CheckFields(sha256, leading));
  const size_t len = kXattrV2BaseLen + leading.size();
  if (out.size() < len) return InvalidLength();
  uint8_t* p = out.data();
  p[0] = 2;
  PutLe(p + 1, location_hash, 4);
  std::memcpy(p + 5, sha256.data(), 32);
  PutLe(p + 37, static_cast<uint64_t>(ctime_ms), 8);
  PutLe(p + 45, static_cast<uint64_t>(size), 8);
  PutLe(p + 53, inode, 8);
  PutLe(p + 61, static_cast<uint64_t>(processing_time_ms), 8);
  p[69] = magic_byte_mismatch ? 1 : 0;
  p[70] = static_cast<uint8_t>(leading.size());
  if (!leading.empty()) std::memcpy(p + 71, leading.data(), leading.size());
  return len;
}

// V3 drops ctime, widens the location hash to 64 bits, and appends the MAC of bytes 0 through
// 66+n. With 4 leading bytes, the MAC covers 71 bytes and 71 plus the tag length are written.
Result<size_t> EncodeXattrMetadataV3(std::span<uint8_t> out, uint64_t location_hash,
                                     std::span<const uint8_t> sha256, int64_t size, uint64_t inode,
                                     int64_t processing_time_ms, bool magic_byte_mismatch,
                                     std::span<const uint8_t> leading, const KeyedMacPool& pool) {
  RETURN_IF_ERROR(CheckFields(sha256, leading));
  const size_t body = 67 + leading.size();
  const size_t len = body + kBlake3OutLen;
  if (out.size() < len) return InvalidLength();
  uint8_t* p = out.data();
  p[0] = 3;
  PutLe(p + 1, location_hash, 8);
  std::memcpy(p + 9, sha256.data(), 32);
  PutLe(p + 41, static_cast<uint64_t>(size), 8);
  PutLe(p + 49, inode, 8);
  PutLe(p + 57, static_cast<uint64_t>(processing_time_ms), 8);
  p[65] = magic_byte_mismatch ? 1 : 0;
  p[66] = static_cast<uint8_t>(leading.size());
  if (!leading.empty()) std::memcpy(p + 67, leading.data(), leading.size());
  MacTag tag = pool.Compute(std::span<const uint8_t>(p, body));
  std::memcpy(p + body, tag.data(), tag.size());
  return len;
}

// V2 is chosen only when the first byte is 2 and the length lies in the V2 range. Anything else,
// including an over-long V2 value, is parsed as V1 text and fails as invalid legacy metadata.
Result<XattrMetadata> XattrMetadataFromBinary(std::span<const uint8_t> value) {
  if (!value.empty() && value[0] == 2 && value.size() >= kXattrV2BaseLen &&
      value.size() <= kXattrV2BaseLen + kMaxLeadingBytes) {
    return DecodeV2(value);
  }
  return DecodeV1(value);
}

// The length must match exactly, so the tag is everything after the body. The MAC is checked
// before any field is copied out.
Result<XattrMetadata> XattrMetadataFromBinaryV3(std::span<const uint8_t> b,
                                                const KeyedMacPool& pool) {
  if (b.size() < kXattrV3BaseLen) return InvalidLength();
  const uint8_t n = b[66];
  if (n > kMaxLeadingBytes || b.size() != kXattrV3BaseLen + n) return InvalidLength();
  const size_t body = 67 + n;
  if (!pool.Verify(b.first(body), b.subspan(body))) {
    return NewAgentError("xattr_mac_fail_probable_tamper", "xattr MAC verification failed");
  }
  XattrMetadata m;
  m.version = b[0];
  m.location_hash = GetLe(&b[1], 8);
  m.has_sha256 = true;
  std::memcpy(m.sha256.data(), &b[9], 32);
  m.size = static_cast<int64_t>(GetLe(&b[41], 8));
  m.inode = GetLe(&b[49], 8);
  m.processing_time = static_cast<int64_t>(GetLe(&b[57], 8));
  m.magic_byte_mismatch = b[65] == 1;
  m.leading_len = n;
  std::memcpy(m.leading.data(), &b[67], n);
  return m;
}

Result<XattrMetadata> DecodeXattrMetadata(std::span<const uint8_t> value,
                                          const XattrMacKeyRegistry& keys,
                                          std::optional<int64_t> file_ctime_ms) {
  if (value.empty()) return InvalidLength();
  if (value[0] == 3) {
    // More than 64 bytes guarantees that bytes 57 through 64 exist, so the processing time can be
    // read before the full length check.
    if (value.size() <= 64) return InvalidLength();
    const int64_t ptime = static_cast<int64_t>(GetLe(&value[57], 8));
    // The key is the one in force at the record's stored processing time. That is the time
    // EncodeXattrMetadataForNow used to pick the key, so the same key is found while the key set
    // is unchanged.
    auto pool = keys.PoolForTimestamp(ptime);
    if (!pool) {
      return NewAgentError("xattr_mac_key_unavailable",
                           "no MAC key available to verify this xattr for its timestamp");
    }
    return XattrMetadataFromBinaryV3(value, *pool);
  }
  ASSIGN_OR_RETURN(XattrMetadata m, XattrMetadataFromBinary(value));
  if (auto lowest = keys.LowestEpoch()) {
    // Saturating: a hostile epoch near the minimum must not wrap around.
    const int64_t cutoff =
        *lowest < INT64_MIN + kDowngradeMarginMs ? INT64_MIN : *lowest - kDowngradeMarginMs;
    // A legacy record passes only when its own ctime and the file's ctime are both known and below
    // `cutoff`. With a lowest epoch L, a record whose ctime is L minus the margin is already
    // rejected.
    if (m.ctime >= cutoff || !file_ctime_ms || *file_ctime_ms >= cutoff) {
      return NewAgentError("xattr_downgrade_rejected", "legacy xattr metadata rejected");
    }
  }
  return m;
}

Result<size_t> EncodeXattrMetadataForNow(std::span<uint8_t> out, const XattrMacKeyRegistry& keys,
                                         int64_t now_ms, uint32_t location_hash32,
                                         uint64_t location_hash64, std::span<const uint8_t> sha256,
                                         int64_t ctime_ms, int64_t size, uint64_t inode,
                                         bool magic_byte_mismatch,
                                         std::span<const uint8_t> leading) {
  // `now_ms` is stored as the processing time in both formats, so later decoding can pick the key
  // by it.
  if (auto pool = keys.PoolForTimestamp(now_ms)) {
    return EncodeXattrMetadataV3(out, location_hash64, sha256, size, inode, now_ms,
                                 magic_byte_mismatch, leading, *pool);
  }
  return EncodeXattrMetadataV2(out, location_hash32, sha256, ctime_ms, size, inode, now_ms,
                               magic_byte_mismatch, leading);
}

// The path bytes are hex-encoded into components of at most 10 bytes, or 20 hex digits, and
// everything past 20 bytes goes into the third component. For example, agent_dir "/a", kind "k"
// and path "x" give "/a/k/78".
std::string GetEncodedPath(std::string_view agent_dir, std::string_view kind,
                           std::string_view path) {
  auto hex = [](std::string_view b) {
    return HexLower(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  };
  std::string base = std::string(agent_dir) + "/" + std::string(kind) + "/";
  std::string out;
  if (path.size() <= 10) {
    out = base + hex(path);
  } else if (path.size() <= 20) {
    out = base + hex(path.substr(0, 10)) + "/" + hex(path.substr(10));
  } else {
    out = base + hex(path.substr(0, 10)) + "/" + hex(path.substr(10, 10)) + "/" +
          hex(path.substr(20));
  }
  // When the result exceeds 254 characters, the whole hex text is instead split every 10 hex
  // digits, making more but shorter components.
  if (out.size() > 254) {
    std::string h = hex(path);
    out = base;
    for (size_t i = 0; i < h.size(); ++i) {
      if (i > 0 && i % 10 == 0) out += '/';
      out += h[i];
    }
  }
  return out;
}

}  // namespace sv::file
