/*
 * Renders the visitor and user state files as one-line PHP arrays in a fixed sorted order, so
 * equal state always yields equal bytes and therefore an equal checksum.
 */
#include "visitors/state_file_format.h"

#include <xxhash.h>
#include <zlib.h>

#include <algorithm>

namespace sv::visitors {

// Only quote and backslash get a backslash, the two escapes PHP honours inside single quotes:
// a'b\c becomes 'a\'b\\c'.
std::string PhpSingleQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string FormatVisitorStateFile(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out = "<?php $__svvisitors = array(";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += PhpSingleQuoted(ids[i]);
    out += "=>true";
  }
  out += ");";
  return out;
}

std::string FormatUserStateFile(std::vector<std::pair<uint32_t, int64_t>> users) {
  // Pairs sort by key, then by counter: (456,1),(123,2) gives
  // 123=>array('r'=>2),456=>array('r'=>1), and an empty list gives array();
  std::sort(users.begin(), users.end());
  std::string out = "<?php $__svusers = array(";
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(users[i].first);
    out += "=>array('r'=>";
    out += std::to_string(users[i].second);
    out += ')';
  }
  out += ");";
  return out;
}

uint32_t OwnerKey(std::string_view owner) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call.
  while (!owner.empty()) {
    // Feeding 1 GiB chunks and chaining the running value gives the same CRC as a single call over
    // the whole text.
    const size_t take = std::min<size_t>(owner.size(), 1U << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(owner.data()), static_cast<uInt>(take));
    owner.remove_prefix(take);
  }
  return static_cast<uint32_t>(crc);
}

uint64_t StateFileChecksum(std::string_view content) {
  return XXH64(content.data(), content.size(), 0);
}

}  // namespace sv::visitors
