// ContentCache: the content records of executables, keyed by file version ("inode:ctime
// ms:size"), so that the processes running one binary cost one read of it, and a binary is read
// again only when it changes. Bounded; the least recently used entry leaves first.
//
// GetOrRead runs the read outside the cache's lock: two callers that miss the same key at once
// may both read (the second answer replaces the first); a failed read is not cached.
//
// Thread safety: every method is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace sv::monitor {

struct ContentRecord {
  std::string sha256;  // lower-case hex
  int64_t size = 0;
  std::string leading_bytes;
  bool is_appropriate_file_ext = false;
};

class ContentCache {
 public:
  static constexpr size_t kDefaultSize = 100;
  explicit ContentCache(size_t size = kDefaultSize) : size_(size == 0 ? 1 : size) {}

  static std::string Key(uint64_t inode, int64_t ctime_ms, int64_t size);

  Result<ContentRecord> GetOrRead(const std::string& key,
                                  const std::function<Result<ContentRecord>()>& read);
  void Resize(size_t size);
  size_t Len() const;
  // Reads made on a miss since construction.
  uint64_t Reads() const;

 private:
  void EvictLocked();

  mutable std::mutex mu_;
  size_t size_;                   // guarded by mu_
  uint64_t reads_ = 0;            // guarded by mu_
  std::list<std::string> order_;  // most recent first; guarded by mu_
  struct Entry {
    ContentRecord record;
    std::list<std::string>::iterator pos;
  };
  std::unordered_map<std::string, Entry> map_;  // guarded by mu_
};

}  // namespace sv::monitor
