/*
 * Normalises paths by cutting off everything up to a container, pod or volume instance, then
 * hashes the rest. NormalizedPathLocation splits the path into segments and tries every rule at
 * every segment position through AnchorsMatch. It requires the segments after the anchors to pass
 * IsLikelyDynamicSegment and keeps the deepest cut found. IsVolatileXattrPath separately flags
 * overlay storage paths. LocationHashValue caches the CRC-32 and XXH3 of the normalised string.
 */
#include "file/location.h"

#include <xxhash.h>
#include <zlib.h>

#include <algorithm>

namespace sv::file {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
bool IsWordish(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

struct Segment {
  std::string_view text;
  size_t start;  // byte offset in the path
};

// Matches the rule's anchors against consecutive segments starting at k, all inside the considered
// range; an empty anchor list never matches, and with is_prefix the last anchor need only begin
// its segment, e.g. "pvc-" matches "pvc-1a2b".
bool AnchorsMatch(const std::vector<Segment>& segs, size_t considered, size_t k,
                  const VolatilePathComponent& c) {
  const size_t n = c.anchors.size();
  if (n == 0 || k + n > considered) return false;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view seg = segs[k + i].text;
    const std::string& anchor = c.anchors[i];
    const bool last = i + 1 == n;
    if (last && c.is_prefix) {
      if (!seg.starts_with(anchor)) return false;
    } else if (seg != anchor) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<VolatilePathComponent>& DefaultVolatilePathComponents() {
  static const std::vector<VolatilePathComponent> kDefaults = {
      {{"overlay2"}, false, 1, {"diff", "merged"}},
      {{"overlay"}, false, 1, {"diff", "merged"}},
      {{"snapshots"}, false, 1, {}},
      {{"diff"}, false, 1, {}},
      {{"pods"}, false, 1, {}},
      {{"volumes"}, false, 1, {}},
      {{"containers"}, false, 1, {}},
      {{"k8s.io"}, false, 1, {}},
      {{"csi"}, false, 2, {}},
      {{"pvc-"}, true, 1, {}},
      {{"task"}, false, 2, {}},
      {{"containerd"}, false, 1, {}},
      {{"agent"}, false, 1, {}},
      {{"vfs", "dir"}, false, 1, {}},
      {{"machines"}, false, 1, {}},
      {{"images"}, false, 1, {}},
      {{"instances"}, false, 1, {}},
  };
  return kDefaults;
}

// True only for three non-empty digit runs joined by two dashes: "12-3-456" passes, while "-1-2",
// "1--2", "1-2-" and anything with another character fail.
bool IsRaftSnapshotDir(std::string_view s) {
  size_t dashes = 0, first = std::string_view::npos, second = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-') {
      ++dashes;
      if (first == std::string_view::npos) {
        first = i;
      } else if (second == std::string_view::npos) {
        second = i;
      }
    } else if (!IsDigit(s[i])) {
      return false;
    }
  }
  return dashes == 2 && first != 0 && second > first + 1 && second + 1 < s.size();
}

// Checks run in order: a 36-character string with dashes at 8, 13, 18 and 23; 32 or more lowercase
// hex characters; 12 to 64 characters of which more than three quarters are letters, digits, dash
// or underscore (at least 10 of 12); 3 to 10 pure digits; then the snapshot shape.
bool IsLikelyDynamicSegment(std::string_view s) {
  const size_t len = s.size();
  if (len == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-') return true;
  if (len >= 32 && std::all_of(s.begin(), s.end(), IsLowerHex)) return true;
  if (len >= 12 && len <= 64) {
    size_t n = static_cast<size_t>(std::count_if(s.begin(), s.end(), IsWordish));
    if (n > 3 * len / 4) return true;
  }
  if (len >= 3 && len <= 10) return std::all_of(s.begin(), s.end(), IsDigit);
  return IsRaftSnapshotDir(s);
}

std::string NormalizedPathLocation(std::string_view path,
                                   std::span<const VolatilePathComponent> components) {
  if (components.empty()) return std::string(path);
  // One segment past the considered ones is kept: it may be where the cut falls.
  std::vector<Segment> segs;
  segs.reserve(16);
  size_t i = 0;
  // Collects one segment more than kMaxNormalizedSegments and skips empty segments from repeated
  // slashes, so segs[l] exists when a match ends exactly at the limit.
  while (i < path.size() && segs.size() <= kMaxNormalizedSegments) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    segs.push_back({path.substr(i, end - i), i});
    i = end;
  }
  const size_t considered = std::min(segs.size(), kMaxNormalizedSegments);

  long cut = -1;
  for (size_t k = 0; k < considered; ++k) {
    for (const auto& c : components) {
      if (!AnchorsMatch(segs, considered, k, c)) continue;
      const size_t first_dyn = k + c.anchors.size();
      size_t l = first_dyn + static_cast<size_t>(std::max(c.dynamic_segments, 0));
      if (l > considered) continue;
      bool dynamic = true;
      for (size_t j = first_dyn; j < l; ++j) {
        if (!IsLikelyDynamicSegment(segs[j].text)) {
          dynamic = false;
          break;
        }
      }
      if (!dynamic) continue;
      if (!c.optional_suffixes.empty() && l < considered &&
          std::find(c.optional_suffixes.begin(), c.optional_suffixes.end(), segs[l].text) !=
              c.optional_suffixes.end()) {
        ++l;
      }
      // The cut keeps the slash before the segment after the match: for
      // /var/lib/docker/overlay2/<64-hex id>/merged/app/x.php, the overlay2 rule accepts the id,
      // absorbs merged, and /app/x.php remains. When nothing follows the match, the candidate is 0
      // and the whole path stays.
      long candidate = l < segs.size() ? static_cast<long>(segs[l].start) - 1 : 0;
      // Across all rules and positions the largest offset wins, so the deepest match decides.
      cut = std::max(cut, candidate);
    }
  }
  if (cut < 0) return std::string(path);
  return std::string(path.substr(static_cast<size_t>(cut)));
}

std::string NormalizedPathLocation(std::string_view path) {
  return NormalizedPathLocation(path, DefaultVolatilePathComponents());
}

namespace {
// The two segments after `marker`; volatile unless the second is "diff".
bool OverlayLayerRule(std::string_view path, size_t marker_end) {
  // Needs two more slashes after the marker: /overlay2/abc/merged/x is volatile,
  // /overlay2/abc/diff/x is not, and /overlay2/abc alone is not.
  size_t layer_end = path.find('/', marker_end);
  if (layer_end == std::string_view::npos) return false;
  size_t next_end = path.find('/', layer_end + 1);
  if (next_end == std::string_view::npos) return false;
  return path.substr(layer_end + 1, next_end - layer_end - 1) != "diff";
}
}  // namespace

bool IsVolatileXattrPath(std::string_view path) {
  // A quick reject before the marker searches; the first marker found decides, checked as
  // overlay2, then storage/overlay, then the containerd snapshotter directory.
  if (path.find("overlay") == std::string_view::npos) return false;
  constexpr std::string_view kOverlay2 = "/overlay2/";
  constexpr std::string_view kStorageOverlay = "/storage/overlay/";
  if (size_t p = path.find(kOverlay2); p != std::string_view::npos) {
    return OverlayLayerRule(path, p + kOverlay2.size());
  }
  if (size_t p = path.find(kStorageOverlay); p != std::string_view::npos) {
    return OverlayLayerRule(path, p + kStorageOverlay.size());
  }
  return path.find("/io.containerd.snapshotter.v1.overlayfs/") != std::string_view::npos;
}

uint32_t LocationCrc32(std::string_view s) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed it in pieces so long paths are safe.
  const auto* p = reinterpret_cast<const Bytef*>(s.data());
  size_t left = s.size();
  while (left > 0) {
    // Chunks of at most 2^30 bytes keep each length within uInt, and the running CRC carries from
    // one chunk to the next.
    uInt take = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, take);
    p += take;
    left -= take;
  }
  return static_cast<uint32_t>(crc);
}

uint64_t LocationXxh3(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

uint32_t LocationHashValue::Hash32() const {
  // Computed on the first call and stored in the mutable optional; later calls return the stored
  // value.
  if (!hash32_) hash32_ = LocationCrc32(normalized_);
  return *hash32_;
}

uint64_t LocationHashValue::Hash64() const {
  if (!hash64_) hash64_ = LocationXxh3(normalized_);
  return *hash64_;
}

}  // namespace sv::file
