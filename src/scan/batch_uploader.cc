/*
 * Publishes one scan's result batches on a worker of its own. Submit counts a batch and hands it
 * to a bounded channel. Run takes batches off it one at a time, and Handle publishes each one
 * through PublishScanBatch. A batch that fails is parked in held_ and merged in front of the next
 * one. Drain waits on the unhandled_ wait group and then reports success, the last error, or a
 * stopped worker; mu_ guards the state the scan task and the worker share.
 */
#include "scan/batch_uploader.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/cleanup.h"
#include "base/log.h"
#include "scan/scanner.h"

namespace sv::scan {

Status PublishScanBatch(ScanResultPublisher& publisher, const commands::TaskResponse& tr,
                        std::string_view ns, const Clock& clock, const Context& scan_ctx,
                        const std::function<void(std::string_view)>& post_counter,
                        int64_t quantity) {
  Duration delay = std::chrono::milliseconds(50);
  const Duration cap = std::chrono::seconds(10);
  for (;;) {
    // Read before the attempt, so a scan cancelled during a backoff sleep still gets one more
    // publish, and only that attempt's failure ends the loop.
    const bool cancelled = scan_ctx.Done();
    Status s = publisher.Publish(Context::Background(clock), tr, ns);
    if (s.ok()) return s;
    if (post_counter) post_counter("scanner_s3_upload_timeout");
    LogWarning("Timeout publishing scan state - retrying",
               {{"error", s.error().code}, {"context", s.error().details}, {"quantity", quantity}});
    if (cancelled) return NewAgentError(kTimeoutExceeded, s.error().details);
    clock.SleepFor(delay, scan_ctx.StopToken());
    // Delays run 50, 100, 200 and on up to 6400 ms, then stay at the 10 s cap.
    delay = std::min(delay * 2, cap);
  }
}

ScanBatchUploader::ScanBatchUploader(ScanUploadOptions options)
    : o_(std::move(options)),
      retry_ctx_(o_.scan_ctx.WithCancel()),
      queue_(std::max<size_t>(o_.depth, 1)),
      worker_stopped_(Context().WithCancel()) {
  // The worker's own waits are untimed; its parent is never cancelled, so it always drains.
  worker_ = Worker::Start(
      "scan-upload", [this](const Context& ctx) { Run(ctx); }, Context());
}

ScanBatchUploader::~ScanBatchUploader() {
  // Cancelled first, so each batch still queued gets a single attempt and Join does not wait on a
  // store that stays down.
  retry_ctx_.Cancel();
  queue_.Close();
  worker_.Join();
}

void ScanBatchUploader::Submit(ScanBatch batch) {
  {
    MutexLock l(mu_);
    ++submitted_;
  }
  unhandled_.Add();
  // Never cancelled: the batch waits for room however the scan ends. The send fails only once
  // the worker is gone.
  if (!queue_.Send(std::move(batch), Context())) {
    {
      MutexLock l(mu_);
      lost_ = true;
    }
    unhandled_.Done();
  }
}

Status ScanBatchUploader::Drain() {
  // If the worker ends first, worker_stopped_ cuts the wait short with all_handled false.
  const bool all_handled = unhandled_.Wait(worker_stopped_);
  MutexLock l(mu_);
  if (lost_ || !all_handled) {
    return MakeAgentError("scan_publish_failed", "the scan's uploader has stopped");
  }
  // Handle sets held_ and last_error_ together, so last_error_ has a value here.
  if (held_) return *last_error_;
  return Status::Ok();
}

int64_t ScanBatchUploader::Submitted() const {
  MutexLock l(mu_);
  return submitted_;
}

int64_t ScanBatchUploader::Published() const {
  MutexLock l(mu_);
  return published_;
}

void ScanBatchUploader::Run(const Context& ctx) {
  // Even a worker that dies lets Drain and Submit return.
  Cleanup stopped([this] {
    queue_.Close();
    worker_stopped_.Cancel();
  });
  while (auto batch = queue_.Receive(ctx)) Handle(std::move(*batch));
}

void ScanBatchUploader::Handle(ScanBatch batch) {
  {
    MutexLock l(mu_);
    if (held_) {
      // What failed before goes out first, in front of the newer items.
      std::vector<commands::TaskResponseItem>& items = held_->response.items;
      // The held items stay first: held a-0, a-1 merged with a new b-0 gives a-0, a-1, b-0.
      items.insert(items.end(), std::make_move_iterator(batch.response.items.begin()),
                   std::make_move_iterator(batch.response.items.end()));
      batch.response.items = std::move(items);
      std::vector<ReportedLocationKey>& keys = held_->location_keys;
      keys.insert(keys.end(), batch.location_keys.begin(), batch.location_keys.end());
      batch.location_keys = std::move(keys);
      held_.reset();
    }
  }
  Status s = PublishScanBatch(*o_.publisher, batch.response, o_.ns, *o_.clock, retry_ctx_,
                              o_.post_counter, o_.quantity);
  if (s.ok()) {
    if (o_.on_published && !batch.location_keys.empty()) o_.on_published(batch.location_keys);
  } else if (o_.post_counter) {
    o_.post_counter("scan_publish_failed");
  }
  {
    MutexLock l(mu_);
    if (s.ok()) {
      ++published_;
    } else {
      held_ = std::move(batch);
      last_error_ = s.error();
    }
  }
  // Marked handled before the pacing sleep, so Drain returns without waiting out the pause.
  unhandled_.Done();
  // Pacing holds back the next upload, not a caller waiting for this one.
  if (s.ok() && o_.pace > Duration::zero()) o_.clock->SleepFor(o_.pace, retry_ctx_.StopToken());
}

}  // namespace sv::scan
