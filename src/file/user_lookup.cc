/*
 * Resolves user and group names and user ids through the system database on helper threads, and
 * waits for each answer only up to a deadline. A lookup that hangs costs the caller a timeout
 * error rather than a stuck thread. Callers go through per-kind LRU caches with expiry first. A
 * miss queues a shared Job that a helper runs and completes under the job's mutex. Only successful
 * answers are cached, so failures are retried on the next call.
 */
#include "file/user_lookup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

namespace sv {
namespace {

// Caps the jobs queued but not yet taken by a helper. Once this many are waiting, new lookups fail
// at once with a timeout error instead of piling up.
constexpr size_t kMaxPending = 64;

SysError TextError(std::string text, bool timeout = false) {
  SysError e;
  e.text = std::move(text);
  e.timeout = timeout;
  return e;
}

class RealUserDb final : public UserDb {
 public:
  Answer<std::string> UserNameByUid(uint32_t uid) override {
    // The reentrant calls fill strings into this buffer. A nonzero return is a lookup failure,
    // while a null result with a zero return means no such entry.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc != 0)
      return Failure{ErrorKind::kOther,
                     "user: lookup userid " + std::to_string(uid) + ": " + ErrnoText(rc)};
    if (res == nullptr)
      return Failure{ErrorKind::kUnknownUserId, "user: unknown userid " + std::to_string(uid)};
    return std::string(pw.pw_name);
  }
  Answer<std::string> GroupNameByGid(uint32_t gid) override {
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* res = nullptr;
    int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
    if (rc != 0)
      return Failure{ErrorKind::kOther,
                     "user: lookup groupid " + std::to_string(gid) + ": " + ErrnoText(rc)};
    if (res == nullptr)
      return Failure{ErrorKind::kUnknownGroupId, "group: unknown groupid " + std::to_string(gid)};
    return std::string(gr.gr_name);
  }
  Answer<uint32_t> UidByUserName(const std::string& name) override {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc != 0)
      return Failure{ErrorKind::kOther, "user: lookup username " + name + ": " + ErrnoText(rc)};
    if (res == nullptr) return Failure{ErrorKind::kUnknownUser, "user: unknown user " + name};
    return static_cast<uint32_t>(pw.pw_uid);
  }
};

}  // namespace

std::shared_ptr<UserDb> SystemUserDb() { return std::make_shared<RealUserDb>(); }

// A non-empty message always wins. The fixed texts are used only when a failure carries no
// message.
std::string transformError(const UserDb::Failure& f) {
  if (!f.message.empty()) return f.message;
  switch (f.kind) {
    case UserDb::ErrorKind::kUnknownUser:
      return "operation failed with unknown user error";
    case UserDb::ErrorKind::kUnknownUserId:
      return "operation failed with unknown user id error";
    case UserDb::ErrorKind::kUnknownGroup:
      return "operation failed with unknown group error";
    case UserDb::ErrorKind::kUnknownGroupId:
      return "operation failed with unknown group id error";
    default:
      return "operation failed with typed nil error";
  }
}

struct UserLookup::Job {
  std::function<UserDb::Answer<std::string>()> fn;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                             // guarded by mu
  // Set by the caller on timeout while holding mu. The helper either skips the job unrun or stores
  // a result that nobody reads. The shared_ptr keeps the Job alive for whichever side finishes
  // last.
  bool abandoned = false;                        // guarded by mu: the caller left; skip or drop
  std::optional<SysResult<std::string>> result;  // guarded by mu
};

template <typename K, typename V>
bool UserLookup::Cache<K, V>::Get(const K& key, MonoTime now, V* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(key);
  // Expired entries are not removed here. They stay until overwritten by Put or evicted as least
  // recently used.
  if (it == map_.end() || it->second.expiry <= now) return false;
  // Moves the hit to the front, so order_ runs from most to least recently used.
  order_.splice(order_.begin(), order_, it->second.pos);
  *out = it->second.value;
  return true;
}

template <typename K, typename V>
void UserLookup::Cache<K, V>::Put(const K& key, V value, MonoTime expiry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    order_.splice(order_.begin(), order_, it->second.pos);
    it->second.value = std::move(value);
    it->second.expiry = expiry;
    return;
  }
  if (map_.size() >= kCacheEntries) {
    // The back of order_ is the least recently used key. It is dropped to keep the map at
    // kCacheEntries entries.
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  map_.emplace(key, Entry{std::move(value), expiry, order_.begin()});
}

UserLookup::UserLookup(const Clock& clock, std::shared_ptr<UserDb> db, int helper_threads)
    : clock_(clock), db_(std::move(db)) {
  for (int i = 0; i < helper_threads; ++i) {
    helpers_.emplace_back([this](std::stop_token stop) { HelperLoop(stop); });
  }
}

UserLookup::~UserLookup() {
  // The stop requests are sent before notifying, so helpers blocked in the stop-aware wait wake up
  // and see the request.
  for (auto& t : helpers_) t.request_stop();
  cv_.notify_all();
  for (auto& t : helpers_) t.join();
}

void UserLookup::HelperLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      // Stop takes priority over queued jobs, so pending work is left undone at shutdown.
      if (stop.stop_requested()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lock(job->mu);
      // A job the caller already gave up on is skipped without calling the database.
      if (job->abandoned) continue;
    }
    SysResult<std::string> result = TextError("");
    try {
      auto answer = job->fn();
      // Alternative 0 is the answer value; the other alternative is a Failure whose text comes
      // from transformError.
      if (answer.index() == 0) {
        result = std::get<0>(std::move(answer));
      } else {
        result = TextError(transformError(std::get<1>(answer)));
      }
    } catch (const std::exception& e) {
      // Exceptions from the lookup become error results, so one failing job does not end the
      // helper thread.
      result = TextError(std::string("panic occurred: ") + e.what());
    } catch (...) {
      result = TextError("panic occurred: unknown exception");
    }
    {
      std::lock_guard<std::mutex> lock(job->mu);
      job->result = std::move(result);
      job->done = true;
    }
    job->cv.notify_all();
  }
}

SysResult<std::string> UserLookup::executeWithRecovery(
    std::function<UserDb::Answer<std::string>()> fn, Duration limit) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  const MonoTime deadline = clock_.MonotonicNow() + limit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The deadline is fixed before queueing, so time spent waiting in the queue counts against the
    // limit.
    if (queue_.size() >= kMaxPending) return TextError("context deadline exceeded", true);
    queue_.push_back(job);
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> lock(job->mu);
  if (!clock_.WaitUntil(lock, job->cv, deadline, {}, [&] { return job->done; })) {
    // Still under job->mu here, so the helper cannot be between its abandoned check and its
    // completion write.
    job->abandoned = true;
    return TextError("context deadline exceeded", true);
  }
  return std::move(*job->result);
}

SysResult<std::string> UserLookup::GetUsername(uint32_t uid) {
  std::string name;
  if (users_.Get(uid, clock_.MonotonicNow(), &name)) return name;
  auto r = executeWithRecovery([this, uid] { return db_->UserNameByUid(uid); }, kLimit);
  if (!r.ok()) {
    SysError e = r.error();
    // The error is rewrapped with the uid. op and err are reset, leaving the rebuilt text as the
    // error's content.
    e.text = "failed to lookup user ID " + std::to_string(uid) + ": " + e.Message();
    e.op.clear();
    e.err = 0;
    return e;
  }
  users_.Put(uid, r.value(), clock_.MonotonicNow() + kTtl);
  return r;
}

SysResult<std::string> UserLookup::GetGroup(uint32_t gid) {
  std::string name;
  if (groups_.Get(gid, clock_.MonotonicNow(), &name)) return name;
  auto r = executeWithRecovery([this, gid] { return db_->GroupNameByGid(gid); }, kLimit);
  if (r.ok()) groups_.Put(gid, r.value(), clock_.MonotonicNow() + kTtl);
  return r;
}

SysResult<uint32_t> UserLookup::GetUserId(const std::string& name) {
  uint32_t uid = 0;
  if (uids_.Get(name, clock_.MonotonicNow(), &uid)) return uid;
  // The uid travels through the string-based job as decimal text and is parsed back below: uid
  // 1500 becomes "1500", then 1500.
  auto r = executeWithRecovery(
      [this, name]() -> UserDb::Answer<std::string> {
        auto a = db_->UidByUserName(name);
        if (a.index() == 1) return std::get<1>(a);
        return std::to_string(std::get<0>(a));
      },
      kLimit);
  if (!r.ok()) return r.error();
  uid = static_cast<uint32_t>(std::stoul(r.value()));
  uids_.Put(name, uid, clock_.MonotonicNow() + kTtl);
  return uid;
}

UserLookup& DefaultUserLookup() {
  // Process-wide by design (the module's name caches); never destroyed so that a lookup hung at
  // exit cannot block the process from ending.
  static UserLookup* lookup = new UserLookup(SystemClock(), SystemUserDb());
  return *lookup;
}

SysResult<std::string> GetUsername(uint32_t uid) { return DefaultUserLookup().GetUsername(uid); }
SysResult<std::string> GetGroup(uint32_t gid) { return DefaultUserLookup().GetGroup(gid); }
SysResult<uint32_t> GetUserId(const std::string& name) {
  return DefaultUserLookup().GetUserId(name);
}

}  // namespace sv
