// Cached, time-limited user and group name lookups. The system databases may sit behind a
// network service that hangs, so every lookup runs on a small pool of helper threads and the
// caller gives up after 2 seconds with "context deadline exceeded"; a late answer is dropped and
// its thread carries on until the system call returns. Answers are cached for 300 seconds in a
// bounded cache of 150 entries per kind; errors are never cached.
//
// Errors are SysError values with the message in `text` (`timeout` set for the deadline).
// GetUsername wraps its cause as "failed to lookup user ID <uid>: <cause>".
//
// Thread safety: all calls are safe from any thread. The destructor joins the helper threads,
// so it waits for a lookup that is still inside the system call.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "os/sys_error.h"

namespace sv {

// The user and group databases. Return the name (or uid), or an error whose text may be empty
// (an empty text is given a message by its kind).
class UserDb {
 public:
  enum class ErrorKind { kUnknownUser, kUnknownUserId, kUnknownGroup, kUnknownGroupId, kOther };
  struct Failure {
    ErrorKind kind = ErrorKind::kOther;
    std::string message;
  };
  template <typename T>
  using Answer = std::variant<T, Failure>;

  virtual ~UserDb() = default;
  virtual Answer<std::string> UserNameByUid(uint32_t uid) = 0;
  virtual Answer<std::string> GroupNameByGid(uint32_t gid) = 0;
  virtual Answer<uint32_t> UidByUserName(const std::string& name) = 0;
};

// getpwuid_r / getgrgid_r / getpwnam_r.
std::shared_ptr<UserDb> SystemUserDb();

// The message of a failure whose text is empty, by its kind.
std::string transformError(const UserDb::Failure& failure);

class UserLookup {
 public:
  static constexpr std::chrono::seconds kLimit{2};
  static constexpr std::chrono::seconds kTtl{300};
  static constexpr size_t kCacheEntries = 150;

  UserLookup(const Clock& clock, std::shared_ptr<UserDb> db, int helper_threads = 2);
  ~UserLookup();
  UserLookup(const UserLookup&) = delete;
  UserLookup& operator=(const UserLookup&) = delete;

  SysResult<std::string> GetUsername(uint32_t uid);
  SysResult<std::string> GetGroup(uint32_t gid);
  SysResult<uint32_t> GetUserId(const std::string& name);

  // Runs `fn` on a helper thread and waits up to `limit` for it.
  SysResult<std::string> executeWithRecovery(std::function<UserDb::Answer<std::string>()> fn,
                                             Duration limit);

 private:
  struct Job;
  template <typename K, typename V>
  class Cache {
   public:
    bool Get(const K& key, MonoTime now, V* out);
    void Put(const K& key, V value, MonoTime expiry);

   private:
    std::mutex mu_;
    std::list<K> order_;  // most recent first
    struct Entry {
      V value;
      MonoTime expiry;
      typename std::list<K>::iterator pos;
    };
    std::unordered_map<K, Entry> map_;
  };

  void HelperLoop(std::stop_token stop);

  const Clock& clock_;
  std::shared_ptr<UserDb> db_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  std::vector<std::jthread> helpers_;
  Cache<uint32_t, std::string> users_;
  Cache<uint32_t, std::string> groups_;
  Cache<std::string, uint32_t> uids_;
};

// The process-wide lookups on the real clock and databases (the module's name caches).
UserLookup& DefaultUserLookup();
SysResult<std::string> GetUsername(uint32_t uid);
SysResult<std::string> GetGroup(uint32_t gid);
SysResult<uint32_t> GetUserId(const std::string& name);

}  // namespace sv
