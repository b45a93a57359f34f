// ScanBatchUploader: publishes the result batches of one scan on a worker of its own, so that
// the upload of one batch overlaps the walk that gathers the next.
//
// Batches go out one at a time, in the order they were submitted. Submit blocks while `depth`
// batches are waiting (the walk never runs further ahead of the store than that) and never drops
// a batch. A failed upload is retried with backoff (50 ms, doubling, capped at 10 s) for as long
// as the scan runs; once the scan is cancelled one more attempt is made and its failure ends
// with "timeout_exceeded" and counts "scan_publish_failed". The items of a batch that could not
// be published are kept and go out in front of the next batch, so order holds and nothing
// leaves silently; Drain reports them. A batch's location keys are handed to `on_published` only
// after the batch is out: a location counts as reported once the cloud has the report.
//
// Thread safety: Submit and Drain are called by the scan task. The publisher, `post_counter`
// and `on_published` run on the uploader's worker, one call at a time. The destructor turns the
// retries of the batches still queued into one attempt each, then joins the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait_group.h"
#include "base/worker.h"
#include "commands/task.h"

namespace sv::scan {

class ScanResultPublisher;

// A reported file's location: the owner uid and the MurmurHash3 key of its path.
struct ReportedLocationKey {
  uint32_t uid = 0;
  uint32_t key = 0;
  bool operator==(const ReportedLocationKey&) const = default;
};

struct ScanBatch {
  commands::TaskResponse response;  // the scan response's header with one batch of items
  std::vector<ReportedLocationKey> location_keys;  // of the items reported in `response`
};

struct ScanUploadOptions {
  ScanResultPublisher* publisher = nullptr;  // required
  std::string ns;                            // state namespace of the object keys
  const Clock* clock = nullptr;              // required: backoff and pacing sleeps
  Context scan_ctx;                          // the scan's cancellation
  std::function<void(std::string_view)> post_counter = PostCounter;
  int64_t quantity = 0;  // the batch size limit, logged with a failed attempt
  Duration pace{0};      // pause after each published batch
  std::function<void(const std::vector<ReportedLocationKey>&)> on_published;  // may be empty
  size_t depth = 1;  // batches that may wait behind the one being uploaded
};

// One publish with the retry rule above. `scan_ctx` decides whether to retry; the upload itself
// runs on a context of its own, so a stopped scan still gets its last attempt out.
Status PublishScanBatch(ScanResultPublisher& publisher, const commands::TaskResponse& tr,
                        std::string_view ns, const Clock& clock, const Context& scan_ctx,
                        const std::function<void(std::string_view)>& post_counter,
                        int64_t quantity);

class ScanBatchUploader {
 public:
  // Starts the worker.
  explicit ScanBatchUploader(ScanUploadOptions options);
  ~ScanBatchUploader();
  ScanBatchUploader(const ScanBatchUploader&) = delete;
  ScanBatchUploader& operator=(const ScanBatchUploader&) = delete;

  // Queues a batch; blocks while `depth` batches are waiting.
  void Submit(ScanBatch batch);
  // Waits until every submitted batch has been handled. Ok when everything submitted so far is
  // published; otherwise the error of the last failed attempt (the unpublished items are kept
  // and go out with the next batch).
  Status Drain();

  // Counts for tests and diagnostics.
  int64_t Submitted() const;
  int64_t Published() const;

 private:
  void Run(const Context& ctx);
  void Handle(ScanBatch batch);

  const ScanUploadOptions o_;
  const Context retry_ctx_;  // the scan's context, also cancelled by the destructor
  Channel<ScanBatch> queue_;

  // Batches submitted and not yet handled.
  WaitGroup unhandled_;
  // Cancelled when the worker has ended: nothing still queued will be handled.
  const Context worker_stopped_;

  mutable Mutex mu_;
  int64_t submitted_ GUARDED_BY(mu_) = 0;
  int64_t published_ GUARDED_BY(mu_) = 0;
  bool lost_ GUARDED_BY(mu_) = false;              // a batch could not be queued
  std::optional<ScanBatch> held_ GUARDED_BY(mu_);  // items of a failed upload
  std::optional<AgentError> last_error_ GUARDED_BY(mu_);

  Worker worker_;  // last: started once everything it uses exists
};

}  // namespace sv::scan
