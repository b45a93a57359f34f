// Location normalisation: strips the part of a path that names a container layer, pod or volume
// instance, so the same application file keeps the same location hash when the layer id
// changes. LocationHashValue carries the normalised string with its CRC-32 (IEEE, zlib) and
// XXH3-64 hashes, each computed once on first use.
//
// The free functions are pure. A LocationHashValue is owned by one task (its memo is not
// synchronised).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sv::file {

// One rule of the volatile component list (settings key "volatile_path_components").
struct VolatilePathComponent {
  std::vector<std::string> anchors;            // consecutive segments to match
  bool is_prefix = false;                      // the last anchor need only prefix its segment
  int dynamic_segments = 0;                    // generated-looking segments after the anchors
  std::vector<std::string> optional_suffixes;  // one further segment absorbed when equal
};

// The built-in list of 17 rules used when the settings carry none.
const std::vector<VolatilePathComponent>& DefaultVolatilePathComponents();

// Only this many leading segments take part in matching.
inline constexpr size_t kMaxNormalizedSegments = 64;

std::string NormalizedPathLocation(std::string_view path,
                                   std::span<const VolatilePathComponent> components);
// With the built-in list.
std::string NormalizedPathLocation(std::string_view path);

bool IsLikelyDynamicSegment(std::string_view segment);
bool IsRaftSnapshotDir(std::string_view segment);

// Files inside container overlay storage, whose inode numbers and attributes are not stable.
bool IsVolatileXattrPath(std::string_view path);

uint32_t LocationCrc32(std::string_view s);
uint64_t LocationXxh3(std::string_view s);

class LocationHashValue {
 public:
  explicit LocationHashValue(std::string normalized) : normalized_(std::move(normalized)) {}
  static LocationHashValue ForPath(std::string_view path,
                                   std::span<const VolatilePathComponent> components) {
    return LocationHashValue(NormalizedPathLocation(path, components));
  }

  const std::string& NormalizedPath() const { return normalized_; }
  uint32_t Hash32() const;
  uint64_t Hash64() const;

 private:
  std::string normalized_;
  mutable std::optional<uint32_t> hash32_;
  mutable std::optional<uint64_t> hash64_;
};

}  // namespace sv::file
