// The runtime-protection event side of the protection wiring: the direct-request service the
// router answers type-10 requests through, the RASP file-state cache, the deposit processor, and
// per run the workers "protect-rasp-direct" (queued direct requests), "protect-rasp-activation"
// (type-9 activations and handed-over RASP items), "protect-error" (the extension's error
// reports), "protect-activation" (activations, executions), "protect-activation-collator" (their
// roll-up, which RASP detections join) and "protect-deposit" (written files, handed to the
// file-state collator).
//
// The service, its upload-URL limiter, the file-state cache and the deposit processor are
// process-wide; the workers live for one run and publish what they hold when it ends. The
// activation collator's queue is shared with the service's detection tasks, so a task that
// outlives its run never sends into a queue that is gone.
//
// Ownership: keeps references to what ProtectDirectDeps names, which must outlive it.
// Thread safety: StartRun on the main thread; handler() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/shared_slot.h"
#include "base/worker.h"
#include "cloud/object_keys.h"
#include "firewall/block_manager.h"
#include "os/file_system.h"
#include "protect/activation_collator.h"
#include "protect/activation_worker.h"
#include "protect/deposit_handler.h"
#include "protect/direct_file_state.h"
#include "protect/direct_requests.h"
#include "protect/direct_workers.h"
#include "protect/router.h"
#include "scan/scanner.h"

namespace sv {

class ActivityRouter;
class Publisher;
class SettingsStore;
namespace file {
class FileStateBuilder;
}

struct ProtectDirectDeps {
  const Clock* clock = nullptr;                        // REQUIRES: non-null
  SettingsStore* settings = nullptr;                   // REQUIRES: non-null
  FileSystem* fs = nullptr;                            // REQUIRES: non-null (deposited paths)
  Publisher* publisher = nullptr;                      // null: nothing published, no upload URLs
  std::function<KeyOwner()> login;                     // empty: unauthenticated
  visitors::VisitorStateCache* visitors = nullptr;     // null: no visitor state
  protect::ConnectionVerifier* verifier = nullptr;     // null: no block event blocks anything
  protect::TemporaryBlocker* blocker = nullptr;        // null: nothing blocked
  const file::FileStateBuilder* file_state = nullptr;  // null: files are unavailable
  std::function<bool(std::string_view hex)> is_known_clean;  // empty: nothing known clean
  std::function<std::vector<SorvelConfig>()> scan_bases;     // empty: no scan base
  protect::LogMonitorFn log_monitor;
};

// The temporary-block manager as block events call it.
class BlockManagerBlocker final : public protect::TemporaryBlocker {
 public:
  explicit BlockManagerBlocker(firewall::BlockManager& blocks) : blocks_(blocks) {}
  int Handle(const Context& ctx, const std::vector<std::string>& addresses,
             const std::map<std::string, int64_t>& counts) override {
    return blocks_.Handle(ctx, addresses, counts);
  }

 private:
  firewall::BlockManager& blocks_;
};

class ProtectDirectWiring {
 public:
  explicit ProtectDirectWiring(ProtectDirectDeps deps);
  ~ProtectDirectWiring();

  protect::DirectRequestService& handler() { return *service_; }

  // Starts the run's workers on `channels` and `router`, which must outlive them.
  std::vector<Worker> StartRun(const Context& run_ctx, protect::ProtectChannels& channels,
                               ActivityRouter& router);
  // The run's workers have been joined.
  void EndRun();

 private:
  ProtectDirectDeps deps_;
  std::unique_ptr<protect::RaspFileStateCache> files_;
  std::unique_ptr<protect::DirectRequestService> service_;
  protect::RaspWorkerDeps worker_deps_;
  std::unique_ptr<protect::DepositProcessor> deposits_;
  // The run's activity router; deposits are processed only by the run's own workers.
  std::atomic<ActivityRouter*> router_{nullptr};
  // The run's activation collator queue; null between runs.
  SharedSlot<Channel<protect::ActivationItem>> collator_;
};

}  // namespace sv
