/*
 * Runs each /proc read as a job on a small pool of helper threads, so a caller can stop waiting at
 * a deadline while the read itself carries on. Every public read creates a shared result slot and
 * captures it, with copies of its arguments, in a closure. It hands that closure to RunLimited,
 * which queues a Job, wakes one helper and waits on the Job's own condition variable until the job
 * is done or the deadline passes. HelperLoop takes jobs from the shared queue under mu_ and runs
 * them without holding it.
 */
#include "os/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace sv::os {

// Held through shared_ptr by both the caller and the helper, so a helper can still finish and
// signal a job whose caller has timed out and dropped its reference.
struct ProcReader::Job {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;  // guarded by mu
};

namespace {

AgentError ErrnoError(int err, const std::string& what) {
  return MakeAgentError("proc_read_error", std::string(strerror(err)) + ": " + what);
}

}  // namespace

ProcReader::ProcReader(const Clock& clock, std::string root, Duration limit, size_t helpers)
    : clock_(clock), root_(std::move(root)), limit_(limit) {
  // A count of 0 still starts one helper; with none, every call would sit in the queue until it
  // timed out.
  for (size_t i = 0; i < std::max<size_t>(helpers, 1); ++i) {
    helpers_.emplace_back([this](std::stop_token stop) { HelperLoop(stop); });
  }
}

// The helpers must be stopped and joined before mu_, cv_ and queue_ are destroyed.
ProcReader::~ProcReader() {
  for (auto& h : helpers_) h.request_stop();
  cv_.notify_all();
  for (auto& h : helpers_) h.join();
}

// Trailing slashes on the root are dropped first, so root "/tmp/x/" with rel "42/stat" gives
// "/tmp/x/proc/42/stat", and root "" gives "/proc/42/stat".
std::string ProcReader::Path(std::string_view rel) const {
  std::string path = root_;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/proc/";
  path += rel;
  return path;
}

void ProcReader::HelperLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The stop-aware wait returns as soon as the queue has work, even after a stop request, so
      // jobs already queued still run before the helper exits.
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      // Reached only when the wait ended on the stop request with nothing left to run.
      if (queue_.empty()) return;  // stop requested
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, so a read stuck in the kernel holds up only this helper while the others
    // keep taking jobs.
    job->work();
    {
      // Setting done under job->mu means a caller that has just checked the predicate and is about
      // to sleep cannot miss the notification.
      std::lock_guard<std::mutex> lock(job->mu);
      job->done = true;
    }
    job->cv.notify_all();
  }
}

Status ProcReader::RunLimited(std::string_view what, std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  // The deadline is taken before queueing, so time spent behind stuck jobs counts against the same
  // limit as the read itself.
  const MonoTime deadline = clock_.MonotonicNow() + limit_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only jobs not yet taken by a helper are counted; with kMaxPending at 64, the 65th waiting
    // call fails at once.
    if (queue_.size() >= kMaxPending) {
      return NewAgentError("proc_read_busy", "too many /proc reads waiting: " + std::string(what));
    }
    queue_.push_back(job);
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> lock(job->mu);
  // A false return is treated as the deadline passing; the job stays queued or running, and its
  // result is dropped when the helper finishes.
  if (!clock_.WaitUntil(lock, job->cv, deadline, {}, [&] { return job->done; })) {
    return NewAgentError("proc_read_timeout", "no answer within the limit: " + std::string(what));
  }
  return Status::Ok();
}

namespace {

// One read(2) of at most `max` bytes into the helper's buffer.
std::optional<std::string> ReadOnceAt(int dir_fd, const char* name, size_t max) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // One buffer per helper, grown to the largest size asked: the answer copies only the bytes
  // read, not a zero-filled buffer of the full limit per call.
  thread_local std::vector<char> buf;
  if (buf.size() < max) buf.resize(max);
  ssize_t n;
  do {
    // A file longer than max comes back cut at max bytes, as does a short read; a max of 0 yields
    // an empty string.
    n = ::read(fd, buf.data(), max);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<std::string> ReadLinkAt(int dir_fd, const char* name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir_fd, name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<ProcReader::ProcessFiles> ProcReader::ReadProcessFiles(int pid,
                                                              const ProcessFileSizes& sizes) {
  // The slot is shared with the closure rather than kept on this stack, because the closure may
  // still write to it after a timeout has returned.
  auto out = std::make_shared<std::optional<Result<ProcessFiles>>>();
  std::string path = Path(std::to_string(pid));
  RETURN_IF_ERROR(RunLimited(path, [out, path, sizes] {
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      *out = ErrnoError(errno, path);
      return;
    }
    ProcessFiles files;
    if (::fstat(dfd, &files.dir) != 0) {
      *out = ErrnoError(errno, path);
      ::close(dfd);
      return;
    }
    files.stat = ReadOnceAt(dfd, "stat", sizes.stat);
    files.status = ReadOnceAt(dfd, "status", sizes.status);
    files.cmdline = ReadOnceAt(dfd, "cmdline", sizes.cmdline);
    files.exe = ReadLinkAt(dfd, "exe");
    files.cwd = ReadLinkAt(dfd, "cwd");
    ::close(dfd);
    *out = std::move(files);
  }));
  // Every path through the closure assigns *out, so after an Ok status the optional holds a value.
  return std::move(**out);
}

// Each call hands the helper a shared slot for its answer: after a timeout the caller is gone
// and only the helper still holds the slot.
Result<std::string> ProcReader::ReadFile(std::string_view rel, size_t max_bytes) {
  auto out = std::make_shared<std::optional<Result<std::string>>>();
  std::string path = Path(rel);
  RETURN_IF_ERROR(RunLimited(path, [out, path, max_bytes] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      *out = ErrnoError(errno, path);
      return;
    }
    thread_local std::vector<char> buf;
    if (buf.size() < max_bytes) buf.resize(max_bytes);
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), max_bytes);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (n < 0) {
      *out = ErrnoError(err, path);
      return;
    }
    *out = std::string(buf.data(), static_cast<size_t>(n));
  }));
  return std::move(**out);
}

Result<std::string> ProcReader::ReadLink(std::string_view rel) {
  auto out = std::make_shared<std::optional<Result<std::string>>>();
  std::string path = Path(rel);
  RETURN_IF_ERROR(RunLimited(path, [out, path] {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *out = ErrnoError(errno, path);
      return;
    }
    buf.resize(static_cast<size_t>(n));
    *out = std::move(buf);
  }));
  return std::move(**out);
}

Result<struct stat> ProcReader::Stat(std::string_view rel, bool follow) {
  auto out = std::make_shared<std::optional<Result<struct stat>>>();
  std::string path = Path(rel);
  RETURN_IF_ERROR(RunLimited(path, [out, path, follow] {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      *out = ErrnoError(errno, path);
      return;
    }
    *out = st;
  }));
  return std::move(**out);
}

Result<std::vector<int>> ProcReader::ListPids() {
  auto out = std::make_shared<std::optional<Result<std::vector<int>>>>();
  std::string path = Path("");
  RETURN_IF_ERROR(RunLimited(path, [out, path] {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      *out = ErrnoError(errno, path);
      return;
    }
    std::vector<int> pids;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      int pid = 0;
      // Only names that are entirely a positive decimal number count, so "self", "sys", "12a" and
      // "0" are skipped.
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    *out = std::move(pids);
  }));
  return std::move(**out);
}

Result<std::vector<ProcReader::Link>> ProcReader::ListLinks(std::string_view rel) {
  auto out = std::make_shared<std::optional<Result<std::vector<Link>>>>();
  std::string path = Path(rel);
  RETURN_IF_ERROR(RunLimited(path, [out, path] {
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      *out = ErrnoError(errno, path);
      return;
    }
    // On success the DIR owns dfd and closedir closes it; dfd stays usable for readlinkat while
    // the DIR is open.
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      *out = ErrnoError(errno, path);
      ::close(dfd);
      return;
    }
    std::vector<Link> links;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char buf[4096];
      ssize_t n = ::readlinkat(dfd, e->d_name, buf, sizeof buf);
      // A descriptor closed between the listing and readlinkat fails here and is left out.
      if (n < 0) continue;
      links.push_back(Link{e->d_name, std::string(buf, static_cast<size_t>(n))});
    }
    ::closedir(dir);
    *out = std::move(links);
  }));
  return std::move(**out);
}

}  // namespace sv::os
