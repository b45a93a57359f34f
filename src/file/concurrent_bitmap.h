// ConcurrentBitmap: a Roaring-compressed set of 32-bit location keys guarded by its own
// reader/writer lock, with a dirty flag that every new key sets and a successful write clears.
//
// Writing is split so that no file is written under the lock: TakeSnapshot optimises and
// serialises the set (portable Roaring format) and returns the version it saw; ClearDirtyIf
// clears the flag only when nothing was added since that snapshot, so a key added during a write
// keeps the bitmap dirty instead of being lost.
//
// A bitmap that leaves its store is retired (Retire/RetireIfClean): Add then refuses the key and
// returns false, and the caller looks the bitmap up again. This closes the window between a
// lookup and an addition in which a store could drop the bitmap and lose the key.
//
// DecodePortableBitmap accepts only a complete, well-formed portable serialisation (no trailing
// bytes, keys strictly increasing); anything else is an error, never an exception.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <roaring/roaring.hh>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv {

inline constexpr std::string_view kLocationCacheLoadFailed = "location_cache_load_failed";

// Decodes one bitmap in the portable Roaring format from exactly `data`.
Result<Roaring> DecodePortableBitmap(std::string_view data);
// Encodes `bitmap` in the portable Roaring format.
std::string EncodePortableBitmap(const Roaring& bitmap);

class ConcurrentBitmap {
 public:
  ConcurrentBitmap() = default;
  explicit ConcurrentBitmap(Roaring bitmap) : bitmap_(std::move(bitmap)) {}
  ConcurrentBitmap(const ConcurrentBitmap&) = delete;
  ConcurrentBitmap& operator=(const ConcurrentBitmap&) = delete;

  // Adds the key (marking the bitmap dirty when it is new). False when the bitmap is retired:
  // the key was not added and the caller must look the bitmap up again.
  [[nodiscard]] bool Add(uint32_t key);
  bool Contains(uint32_t key) const;
  uint64_t GetCardinality() const;
  // In-memory size estimate: 8, plus for each container its size plus 2.
  uint64_t GetSizeInBytes() const;
  bool IsDirty() const;
  void ClearDirty();
  // Converts each container to its most compact form.
  void RunOptimize();
  // Appends the portable serialisation to `sink`; returns the number of bytes appended.
  int64_t WriteTo(std::string& sink) const;

  struct Snapshot {
    std::string bytes;  // portable serialisation, run-optimised
    uint64_t version = 0;
    uint64_t cardinality = 0;
  };
  // Run-optimises and serialises in one step under the lock.
  Snapshot TakeSnapshot();
  // Clears the dirty flag when no key was added since the snapshot of `version`.
  bool ClearDirtyIf(uint64_t version);
  // Retires the bitmap unless it is dirty; true when it is (now) retired.
  bool RetireIfClean();
  void Retire();
  bool Retired() const;

 private:
  mutable std::shared_mutex mu_;
  Roaring bitmap_;
  uint64_t version_ = 0;  // bumped by every new key
  bool dirty_ = false;
  bool retired_ = false;
};

// Reads one bitmap from the file at `path` (links are not followed; the file must be regular).
Result<std::shared_ptr<ConcurrentBitmap>> LoadConcurrentBitmap(const std::string& path);
// Same, for `name` inside the directory open as `dir_fd`.
Result<std::shared_ptr<ConcurrentBitmap>> LoadConcurrentBitmapAt(int dir_fd,
                                                                 const std::string& name);

}  // namespace sv
