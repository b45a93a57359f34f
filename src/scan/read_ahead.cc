#include "scan/read_ahead.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace sv::scan {

size_t ScanReaderThreads(size_t cpus) { return cpus < 2 ? 0 : std::min<size_t>(cpus, 4); }

ReadAhead::ReadAhead(Executor* pool, size_t window, Context ctx)
    : pool_(pool), window_(std::max<size_t>(window, 1)), ctx_(std::move(ctx)) {}

ReadAhead::~ReadAhead() {
  // The groups refer to their items and to this object: none may outlive it.
  Flush();
  groups_.Wait();
}

void ReadAhead::Run(Read& read) {
  IOResult<file::AgentFile> r = MakeIOError(kFileReadError, "read failed");
  try {
    r = read.item->ReadContent();
  } catch (const std::exception& e) {
    r = MakeIOError(kFileReadError, e.what());
  } catch (...) {
    // The waiting scan must get an answer whatever happened here.
  }
  std::lock_guard lock(mu_);
  read.result = std::move(r);
}

void ReadAhead::RunGroup(const std::vector<std::shared_ptr<Read>>& group) {
  for (const auto& r : group) Run(*r);
  // One wake-up of the scan per group.
  {
    std::lock_guard lock(mu_);
    done_.notify_all();
  }
  // The group's last touch of the object: the destructor waits for it.
  groups_.Done();
}

void ReadAhead::Submit(std::unique_ptr<ScanItem> item, size_t resume_at) {
  auto read = std::make_shared<Read>();
  read->item = std::move(item);
  read->resume_at = resume_at;
  reads_.push_back(read);
  group_.push_back(std::move(read));
  if (group_.size() >= kReadGroup) Flush();
}

void ReadAhead::Flush() {
  if (group_.empty()) return;
  auto group = std::make_shared<std::vector<std::shared_ptr<Read>>>(std::move(group_));
  group_.clear();
  groups_.Add();
  const bool queued = pool_ != nullptr && pool_->Submit([this, group] { RunGroup(*group); }, ctx_);
  if (!queued) RunGroup(*group);
}

Status ReadAhead::Complete(bool all, const Resume& resume) {
  Status first = Status::Ok();
  while (!reads_.empty()) {
    std::shared_ptr<Read> front = reads_.front();
    {
      std::unique_lock lock(mu_);
      if (!front->result.has_value()) {
        if (!all && reads_.size() < window_) return Status::Ok();
        lock.unlock();
        Flush();  // the front may still be in the group
        lock.lock();
        done_.wait(lock, [&] { return front->result.has_value(); });
      }
    }
    reads_.pop_front();
    front->item->FinishCurrentState(std::move(*front->result));
    Status s = resume(*front->item, front->resume_at);
    if (!s.ok()) {
      if (!all) return s;
      if (first.ok()) first = std::move(s);
    }
  }
  return first;
}

}  // namespace sv::scan
