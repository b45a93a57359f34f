// Fuzz target: the metadata attribute decoders. Whatever decodes must encode back to the same
// bytes (versions 2 and 3), and nothing may crash on hostile values.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "file/xattr_metadata.h"

namespace {

const sv::file::XattrMacKeyRegistry& Keys() {
  static sv::file::XattrMacKeyRegistry* keys = [] {
    auto* r = new sv::file::XattrMacKeyRegistry();
    std::vector<sv::file::XattrMacKey> list(2);
    list[0].key.fill(0x11);
    list[0].epoch = 1;
    list[1].key.fill(0x22);
    list[1].epoch = 1'000'000;
    if (!r->Reconcile(list).ok()) std::abort();
    return r;
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const auto& keys = Keys();
  auto legacy = sv::file::XattrMetadataFromBinary(in);
  if (legacy.ok() && legacy.value().version == 2) {
    const auto& m = legacy.value();
    uint8_t out[sv::file::kMaxXattrMetadataLen];
    auto n = sv::file::EncodeXattrMetadataV2(
        out, static_cast<uint32_t>(m.location_hash), m.sha256, m.ctime, m.size, m.inode,
        m.processing_time, m.magic_byte_mismatch,
        std::span<const uint8_t>(m.leading.data(), m.leading_len));
    // Version 2 tolerates trailing bytes; the magic flag reads any byte but 1 as false, so only
    // canonical input must come back byte for byte.
    if (!n.ok() || n.value() > size || (data[69] <= 1 && std::memcmp(out, data, n.value()) != 0)) {
      std::abort();
    }
  }
  auto full = sv::file::DecodeXattrMetadata(in, keys, 0);
  if (full.ok() && full.value().version == 3) {
    const auto& m = full.value();
    auto pool = keys.PoolForTimestamp(m.processing_time);
    if (!pool) std::abort();
    uint8_t out[sv::file::kMaxXattrMetadataLen];
    auto n = sv::file::EncodeXattrMetadataV3(
        out, m.location_hash, m.sha256, m.size, m.inode, m.processing_time, m.magic_byte_mismatch,
        std::span<const uint8_t>(m.leading.data(), m.leading_len), *pool);
    if (!n.ok() || (data[65] <= 1 && (n.value() != size || std::memcmp(out, data, size) != 0))) {
      std::abort();
    }
  }
  return 0;
}
