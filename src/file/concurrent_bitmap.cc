/*
 * Loads, checks and serialises Roaring bitmaps of location keys and implements ConcurrentBitmap's
 * locked operations. Loading opens the file without following links, reads it whole within a size
 * bound, then DecodePortableBitmap probes the size, deserialises, walks the values with CheckOrder
 * and rebuilds a fresh set. Every mutating method takes the writer lock, so the set, version,
 * dirty and retired flags change together.
 */
#include "file/concurrent_bitmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace sv {
namespace {

// A bitmap file holds at most 2^16 containers of at most 8 KiB each plus headers; anything
// larger is not a bitmap we wrote.
constexpr int64_t kMaxBitmapFileBytes = (int64_t{1} << 16) * (8192 + 12) + 8;

// Every load failure shares this code except a missing file, which gets file_not_found so callers
// can tell an absent bitmap from a broken one.
AgentError LoadError(std::string_view what, std::string_view where) {
  return MakeAgentError(kLocationCacheLoadFailed,
                        "err: " + std::string(what) + ", location: " + std::string(where));
}

struct ReadIterState {
  bool ordered = true;
  std::vector<uint32_t> values;
};

// Returning false stops the walk at the first value not above its predecessor; for 3, 7, 7 it
// stops at the second 7 with two values kept.
bool CheckOrder(uint32_t value, void* param) {
  auto* st = static_cast<ReadIterState*>(param);
  if (!st->values.empty() && value <= st->values.back()) {
    st->ordered = false;
    return false;
  }
  st->values.push_back(value);
  return true;
}

}  // namespace

Result<Roaring> DecodePortableBitmap(std::string_view data) {
  // The size probe rejects garbage quietly (the deserialiser itself prints on a bad cookie) and
  // tells us whether the whole input is one bitmap.
  size_t used = roaring_bitmap_portable_deserialize_size(data.data(), data.size());
  // A probe of 0 means no valid bitmap; any other size that differs, e.g. 30 used of 32 bytes,
  // means the input is not exactly one bitmap.
  if (used == 0 || used != data.size()) {
    return LoadError("malformed or truncated portable bitmap", "DecodePortableBitmap");
  }
  roaring_bitmap_t* raw = roaring_bitmap_portable_deserialize_safe(data.data(), data.size());
  if (raw == nullptr) {
    return LoadError("malformed portable bitmap", "DecodePortableBitmap");
  }
  // decoded takes ownership of raw and frees it when it goes out of scope.
  Roaring decoded(raw);
  // The decoder checks bounds, not content: containers with unsorted or overlapping values
  // would break later operations. Walk the values (memory-safe for any bounded input), require
  // a strictly increasing sequence that matches the stored cardinalities, and rebuild the set
  // from the values so that what we keep is well-formed by construction.
  ReadIterState st;
  // The reservation is capped at 2^20 values, so a large stored cardinality cannot force a large
  // allocation before any value is checked.
  st.values.reserve(static_cast<size_t>(std::min<uint64_t>(decoded.cardinality(), 1 << 20)));
  decoded.iterate(CheckOrder, &st);
  // A count short of the cardinality catches both an early stop and stored cardinalities that
  // disagree with the values.
  if (!st.ordered || st.values.size() != decoded.cardinality()) {
    return LoadError("portable bitmap with unordered values", "DecodePortableBitmap");
  }
  Roaring clean;
  clean.addMany(st.values.size(), st.values.data());
  return clean;
}

std::string EncodePortableBitmap(const Roaring& bitmap) {
  std::string out(bitmap.getSizeInBytes(true), '\0');
  bitmap.write(out.data(), true);
  return out;
}

bool ConcurrentBitmap::Add(uint32_t key) {
  std::unique_lock lock(mu_);
  if (retired_) return false;
  // addChecked is true only for a new key, so a duplicate neither dirties the bitmap nor bumps the
  // version, and Add still returns true.
  if (bitmap_.addChecked(key)) {
    dirty_ = true;
    ++version_;
  }
  return true;
}

bool ConcurrentBitmap::Contains(uint32_t key) const {
  std::shared_lock lock(mu_);
  return bitmap_.contains(key);
}

uint64_t ConcurrentBitmap::GetCardinality() const {
  std::shared_lock lock(mu_);
  return bitmap_.cardinality();
}

uint64_t ConcurrentBitmap::GetSizeInBytes() const {
  std::shared_lock lock(mu_);
  roaring_statistics_t st;
  roaring_bitmap_statistics(&bitmap_.roaring, &st);
  // For one container of 20 bytes the estimate is 8 + 20 + 2 = 30.
  return 8 + uint64_t{st.n_bytes_array_containers} + st.n_bytes_run_containers +
         st.n_bytes_bitset_containers + 2 * uint64_t{st.n_containers};
}

bool ConcurrentBitmap::IsDirty() const {
  std::shared_lock lock(mu_);
  return dirty_;
}

void ConcurrentBitmap::ClearDirty() {
  std::unique_lock lock(mu_);
  dirty_ = false;
}

void ConcurrentBitmap::RunOptimize() {
  std::unique_lock lock(mu_);
  bitmap_.runOptimize();
}

int64_t ConcurrentBitmap::WriteTo(std::string& sink) const {
  std::shared_lock lock(mu_);
  std::string bytes = EncodePortableBitmap(bitmap_);
  sink += bytes;
  return static_cast<int64_t>(bytes.size());
}

ConcurrentBitmap::Snapshot ConcurrentBitmap::TakeSnapshot() {
  std::unique_lock lock(mu_);
  // Run optimisation changes containers, so it needs the writer lock; reading version_ in the same
  // section ties the version to exactly these bytes.
  bitmap_.runOptimize();
  return Snapshot{EncodePortableBitmap(bitmap_), version_, bitmap_.cardinality()};
}

bool ConcurrentBitmap::ClearDirtyIf(uint64_t version) {
  std::unique_lock lock(mu_);
  // Example: a snapshot at version 5, then a new key makes it 6; ClearDirtyIf(5) fails and the
  // bitmap stays dirty for the next write.
  if (version_ != version) return false;
  dirty_ = false;
  return true;
}

bool ConcurrentBitmap::RetireIfClean() {
  std::unique_lock lock(mu_);
  // Add takes the same lock, so no key can be added between this check and the retirement.
  if (dirty_) return false;
  retired_ = true;
  return true;
}

void ConcurrentBitmap::Retire() {
  std::unique_lock lock(mu_);
  retired_ = true;
}

bool ConcurrentBitmap::Retired() const {
  std::shared_lock lock(mu_);
  return retired_;
}

Result<std::shared_ptr<ConcurrentBitmap>> LoadConcurrentBitmapAt(int dir_fd,
                                                                 const std::string& name) {
  // O_NOFOLLOW makes a final symbolic link fail to open, and O_NONBLOCK keeps the open from
  // waiting on a FIFO, which the regular-file check then rejects.
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return MakeAgentError("file_not_found",
                            "err: " + std::string(strerror(err)) + ", location: " + name);
    }
    return LoadError(strerror(err), name);
  }
  struct stat st {};
  std::string data;
  // The size bound works out to 65536 × 8204 + 8 = 537657352 bytes.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBitmapFileBytes;
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = read(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A read error or an early end of file stops the loop with off short of the size, which
      // fails the check below; EINTR is retried.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ok = off == data.size();
  }
  close(fd);
  if (!ok) return LoadError("not a readable regular bitmap file", name);
  ASSIGN_OR_RETURN(Roaring bitmap, DecodePortableBitmap(data));
  return std::make_shared<ConcurrentBitmap>(std::move(bitmap));
}

Result<std::shared_ptr<ConcurrentBitmap>> LoadConcurrentBitmap(const std::string& path) {
  return LoadConcurrentBitmapAt(AT_FDCWD, path);
}

}  // namespace sv
