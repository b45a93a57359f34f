#include "agent/protect_direct_wiring.h"

#include "cloud/envelope.h"
#include "cloud/publisher.h"
#include "core/settings_store.h"
#include "file/file_state.h"
#include "protect/signal_analysis.h"

namespace sv {

ProtectDirectWiring::ProtectDirectWiring(ProtectDirectDeps deps) : deps_(std::move(deps)) {
  SettingsStore* settings = deps_.settings;
  const Clock& clock = *deps_.clock;
  Publisher* publisher = deps_.publisher;

  if (const file::FileStateBuilder* builder = deps_.file_state; builder != nullptr) {
    files_ = std::make_unique<protect::RaspFileStateCache>(
        protect::StatFollowing,
        [builder, settings](const Context& ctx, const std::string& path,
                            const struct stat& st) -> Result<file::AgentFile> {
          auto snap = settings->Snapshot();
          file::FileContentOptions opts;
          opts.block_io = true;
          const int64_t ms = snap->blocking_io_max_retry_ms_high_throughput;
          opts.block_io_max_duration =
              ms > 0 ? Duration(std::chrono::milliseconds(ms)) : Duration(std::chrono::seconds(5));
          opts.file_options.max_size_bytes = snap->max_file_size_bytes;
          opts.file_options.no_atime_enabled = snap->no_atime_enabled;
          opts.file_options.no_ctty_enabled = snap->no_ctty_enabled;
          opts.file_options.non_block_enabled = snap->non_block_enabled;
          opts.file_options.buffer_size_bytes = static_cast<int>(snap->buffer_size_bytes);
          auto state = builder->CurrentFileStateFromStat(ctx, path, st, opts);
          if (!state.ok()) return state.error().ToAgentError();
          return std::move(state).value().current;
        });
  }
  auto file_state = [files = files_.get()](const Context& ctx,
                                           const std::string& path) -> Result<file::AgentFile> {
    if (files == nullptr) return MakeAgentError("file_state_unavailable", "no file layer");
    return files->Get(ctx, path);
  };

  protect::DirectRequestDeps d;
  d.clock = &clock;
  d.settings = [settings] { return settings->Snapshot(); };
  d.visitors = deps_.visitors;
  d.verifier = deps_.verifier;
  d.blocker = deps_.blocker;
  if (publisher != nullptr) {
    d.storage_ready = [publisher] {
      auto target = publisher->Target();
      return target != nullptr && target->client != nullptr;
    };
    d.presign = [publisher](const Context& ctx, const std::string& key) {
      return publisher->GetPresignedPutObjectURL(ctx, key);
    };
  }
  d.login = deps_.login;
  d.file_state = file_state;
  d.log_monitor = deps_.log_monitor;
  service_ = std::make_unique<protect::DirectRequestService>(std::move(d));

  protect::RaspWorkerDeps& w = worker_deps_;
  w.clock = &clock;
  w.settings = [service = service_.get()] { return service->Settings(); };
  if (publisher != nullptr) {
    w.publish = [publisher](const Context& ctx, std::string_view ns, const std::string& trace_id,
                            const std::string& json) {
      return publisher->MarshallValidateAndPublishJson(json, publisher->StandardKey(ns, trace_id),
                                                       ctx);
    };
  }
  w.now_ms = [&clock] { return ResolveTimestamp(0, clock); };
  w.file_state = file_state;
  w.log_monitor = deps_.log_monitor;
}

ProtectDirectWiring::~ProtectDirectWiring() { service_->Shutdown(); }

std::vector<Worker> ProtectDirectWiring::StartRun(const Context& run_ctx,
                                                  protect::ProtectChannels& channels) {
  std::vector<Worker> workers;
  workers.push_back(Worker::Start(
      "protect-rasp-direct",
      [this, &channels](const Context& ctx) {
        protect::RaspDirectMsgHandler(ctx, channels.raspDirectDataChannel, *service_, worker_deps_);
      },
      run_ctx));
  workers.push_back(Worker::Start(
      "protect-rasp-activation",
      [this, &channels](const Context& ctx) {
        protect::RaspDirectActivationHandler(ctx, channels.raspDataChannel,
                                             channels.raspActivationCollector, worker_deps_);
      },
      run_ctx));
  workers.push_back(Worker::Start(
      "protect-error",
      [this, &channels](const Context& ctx) {
        protect::ProtectErrorHandler(ctx, channels.errorDataChannel, worker_deps_);
      },
      run_ctx));
  return workers;
}

}  // namespace sv
