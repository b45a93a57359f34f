/*
 * Builds the process-wide runtime-protection pieces once and starts their workers for each run.
 * The constructor wires the RASP file-state cache, the direct-request service and the deposit
 * processor from ProtectDirectDeps, using callbacks that take a fresh settings snapshot each time.
 * StartRun creates a new activation collator queue and stores it, along with the router, in slots
 * that the service's activation path and the deposit processor read. EndRun clears both slots, so
 * callbacks that arrive later drop their work. A process-wide cache parses activation settings
 * once per snapshot for the collator, the activation workers and the service.
 */
#include "agent/protect_direct_wiring.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/activity_router.h"
#include "base/executor.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "cloud/envelope.h"
#include "cloud/publisher.h"
#include "core/settings_store.h"
#include "file/file_state.h"
#include "os/fs.h"
#include "protect/signal_analysis.h"
#include "scan/scanner.h"

namespace sv {
namespace {

// The deposit pool is built with 2 threads and a backlog of 64. A body that TrySubmit does not
// accept is dropped and counted as protect_deposit_dropped.
constexpr size_t kDepositThreads = 2;
constexpr size_t kDepositBacklog = 64;

// An empty received group, unparsable JSON, or JSON that is not an object all yield an empty
// object, so every lookup in it simply misses.
nlohmann::json ProtectGroup(const SorvelSettings& s) {
  auto parsed = ParseJson(s.protect.received.empty() ? "{}" : s.protect.received);
  return parsed.ok() && parsed.value().is_object() ? std::move(parsed).value()
                                                   : nlohmann::json::object();
}

// A missing member reads as 0, and so does a value the int64 conversion rejects.
int64_t IntIn(const nlohmann::json& g, std::string_view key) {
  const nlohmann::json* v = FindMember(g, key);
  return v == nullptr ? 0 : JsonNumberTruncatedToInt64(*v).value_or(0);
}

// The activation settings made from the last snapshot seen, so a message pays for parsing only
// after a settings change.
class ActivationSettingsCache {
 public:
  struct Parsed {
    protect::ActivationWorkerSettings worker;
    protect::CollatorSettings collator;
  };
  // The last result is reused only while the snapshot pointer is the one seen before; any other
  // snapshot, even one with equal contents, is reparsed. The lock covers both the compare and the
  // rebuild.
  std::shared_ptr<const Parsed> Get(const std::shared_ptr<const SorvelSettings>& snap) {
    std::lock_guard lock(mu_);
    if (parsed_ != nullptr && snap == source_) return parsed_;
    auto p = std::make_shared<Parsed>();
    const nlohmann::json g = ProtectGroup(*snap);
    const nlohmann::json* route = FindMember(g, "route_exec_messages");
    // Only a JSON true turns routing on; a string such as "true", or any other value, leaves it
    // off.
    p->worker.route_exec_messages = route != nullptr && route->is_boolean() && route->get<bool>();
    const nlohmann::json* filter = FindMember(g, "exec_regex_filter");
    if (filter != nullptr && filter->is_string()) {
      const std::string expr = filter->get<std::string>();
      // An empty pattern or ".*" matches everything, so no filter is built for either.
      if (!expr.empty() && expr != ".*") {
        // RE2::Quiet stops RE2 from logging a bad pattern; ok() then rejects it.
        auto re = std::make_shared<RE2>(expr, RE2::Quiet);
        if (re->ok()) p->worker.exec_filter = std::move(re);  // one that fails means none
      }
    }
    p->collator.truncate_time_s = snap->collator_truncate_time_s;
    p->collator.truncate_limit = snap->protect.activation_truncate_limit;
    p->collator.sample_event_threshold = IntIn(g, "sample_event_threshold");
    p->collator.sample_window_size_sec = IntIn(g, "sample_window_size_sec");
    p->collator.sample_buckets = IntIn(g, "sample_buckets");
    p->collator.backtrace_size_limit = IntIn(g, "backtrace_size_limit");
    // Holding the snapshot in source_ keeps it alive, so a later snapshot can never match the
    // compare by reusing a freed address.
    source_ = snap;
    parsed_ = std::move(p);
    return parsed_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const SorvelSettings> source_;
  std::shared_ptr<const Parsed> parsed_;
};

// A function-local static gives one cache for the whole process, built on first use and shared by
// every run.
ActivationSettingsCache& ActivationSettings() {
  static ActivationSettingsCache cache;
  return cache;
}

}  // namespace

ProtectDirectWiring::ProtectDirectWiring(ProtectDirectDeps deps) : deps_(std::move(deps)) {
  SettingsStore* settings = deps_.settings;
  const Clock& clock = *deps_.clock;
  Publisher* publisher = deps_.publisher;

  // Without a file-state builder, files_ stays null and every file_state lookup below returns a
  // file_state_unavailable error.
  if (const file::FileStateBuilder* builder = deps_.file_state; builder != nullptr) {
    files_ = std::make_unique<protect::RaspFileStateCache>(
        protect::StatFollowing,
        [builder, settings](const Context& ctx, const std::string& path,
                            const struct stat& st) -> Result<file::AgentFile> {
          auto snap = settings->Snapshot();
          file::FileContentOptions opts;
          opts.block_io = true;
          // Blocking I/O is bounded by the high-throughput retry setting. Zero or a negative value
          // means 5 seconds; for example, 250 gives 250 ms.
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
  // Captures the raw cache pointer, which files_ keeps alive for this object's lifetime. The
  // lambda is copied into the service, the RASP workers and each activation.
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
  // Without a publisher, storage_ready and presign stay empty, which per the deps means no upload
  // URLs.
  if (publisher != nullptr) {
    d.storage_ready = [publisher] {
      auto target = publisher->Target();
      // Storage counts as ready only when both a target and its client exist.
      return target != nullptr && target->client != nullptr;
    };
    d.presign = [publisher](const Context& ctx, const std::string& key) {
      return publisher->GetPresignedPutObjectURL(ctx, key);
    };
  }
  d.login = deps_.login;
  d.file_state = file_state;
  // Reads the collator slot on every activation. The local shared_ptr keeps the queue alive for
  // this call even if EndRun clears the slot in the meantime.
  d.activation_path = [this, file_state, settings](const Context& ctx,
                                                   protect::ProtectActivationMsg activation,
                                                   const std::string& owner) {
    std::shared_ptr<Channel<protect::ActivationItem>> collator = collator_.load();
    if (collator == nullptr) return;  // between runs
    protect::ActivationWorkerDeps ad;
    ad.settings = [settings] { return ActivationSettings().Get(settings->Snapshot())->worker; };
    ad.file_state = file_state;
    std::string rule;
    // The rule id is best effort: if either decode fails, the activation is still processed with
    // an empty rule.
    if (auto peek = protect::DecodeDirectPeek(activation.rasp); peek.ok()) {
      if (auto p = protect::DecodeDetectionPayload(peek.value().payload); p.ok()) {
        rule = p.value().rule_id;
      }
    }
    protect::ProcessActivationItem(ctx, 2, *collator, std::move(activation), ad, rule, owner);
  };
  d.log_monitor = deps_.log_monitor;
  service_ = std::make_unique<protect::DirectRequestService>(std::move(d));

  protect::RaspWorkerDeps& w = worker_deps_;
  w.clock = &clock;
  // The RASP workers read their settings through the service rather than straight from the store.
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

  protect::DepositDeps dd;
  dd.clock = &clock;
  // Builds a new DepositSettings on each call, reparsing the protect group for
  // backtrace_size_limit instead of using the activation cache.
  dd.settings = [settings] {
    auto snap = settings->Snapshot();
    auto s = std::make_shared<protect::DepositSettings>();
    s->high_throughput_exclusion = snap->derived.high_throughput_exclusion;
    s->max_file_size_bytes = snap->max_file_size_bytes;
    s->report_large_files_high_throughput = snap->report_large_files_high_throughput;
    s->backtrace_size_limit = IntIn(ProtectGroup(*snap), "backtrace_size_limit");
    return std::shared_ptr<const protect::DepositSettings>(std::move(s));
  };
  dd.scan_bases = deps_.scan_bases;
  dd.canonical = RealPath;
  // AT_SYMLINK_NOFOLLOW stats the link itself, and a relative path resolves against the working
  // directory.
  dd.lstat = [fs = deps_.fs](const std::string& p) {
    return fs->FstatAt(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW);
  };
  dd.ingress = [settings](const struct stat& st, const std::string& path) {
    auto snap = settings->Snapshot();
    // The ingress filter sees only the base name; for example, /var/www/a.php gives a.php. A path
    // with no slash is passed whole.
    const size_t slash = path.rfind('/');
    return scan::FileIngressFilterWithMax(
        *snap, st, slash == std::string::npos ? path : path.substr(slash + 1),
        snap->max_file_size_bytes);
  };
  if (const file::FileStateBuilder* builder = deps_.file_state; builder != nullptr) {
    dd.build_state = [builder, settings](
                         const Context& ctx, const std::string& path,
                         const struct stat& st) -> Result<protect::DepositFileState> {
      auto snap = settings->Snapshot();
      file::FileContentOptions opts;
      opts.block_io = true;
      // Uses the same timeout rule as the RASP cache, but passes on only the size limit; the other
      // file options keep their defaults.
      const int64_t ms = snap->blocking_io_max_retry_ms_high_throughput;
      opts.block_io_max_duration =
          ms > 0 ? Duration(std::chrono::milliseconds(ms)) : Duration(std::chrono::seconds(5));
      opts.file_options.max_size_bytes = snap->max_file_size_bytes;
      auto state = builder->CurrentFileStateFromStat(ctx, path, st, opts);
      if (!state.ok()) return state.error().ToAgentError();
      return protect::DepositFileState{std::move(state.value().current),
                                       std::move(state.value().prior)};
    };
  } else {
    // Without a builder, every deposit still reaches build_state and receives the
    // file_state_unavailable error.
    dd.build_state = [](const Context&, const std::string&,
                        const struct stat&) -> Result<protect::DepositFileState> {
      return MakeAgentError("file_state_unavailable", "no file layer");
    };
  }
  dd.is_known_clean = deps_.is_known_clean;
  // Between runs no router is stored, so deposits report as closed.
  dd.closed = [this] {
    ActivityRouter* r = router_.load();
    return r == nullptr || r->closed.Closed();
  };
  // Deposits that arrive between runs are dropped. Otherwise the file state, tagged "protect",
  // goes to the router's file-state queue using the caller's context.
  dd.send = [this](const Context& ctx, protect::DepositFileItem item) {
    ActivityRouter* r = router_.load();
    if (r == nullptr) return;
    auto state = std::make_shared<scan::CollatableFileState>();
    state->current = std::move(item.file);
    state->prior = std::move(item.prior);
    state->deposit = std::move(item.deposit_json);
    state->error = std::move(item.error);
    state->tags = {"protect"};
    r->fileState.Send(std::move(state), ctx);
  };
  deposits_ = std::make_unique<protect::DepositProcessor>(std::move(dd));
}

// Shuts the service down first. The members are then destroyed in reverse order, so service_ still
// goes before the files_ cache that its file_state lambda points at.
ProtectDirectWiring::~ProtectDirectWiring() { service_->Shutdown(); }

std::vector<Worker> ProtectDirectWiring::StartRun(const Context& run_ctx,
                                                  protect::ProtectChannels& channels,
                                                  ActivityRouter& router) {
  std::vector<Worker> workers;
  // The router is stored before any worker starts, so deposit callbacks during the run can find
  // it.
  router_.store(&router);
  // A new queue is made for each run. The collator worker, the activation worker and the service's
  // activation path each hold it by shared_ptr.
  auto collator = std::make_shared<Channel<protect::ActivationItem>>(
      protect::ProtectChannels::kCollectorCapacity);
  collator_.store(collator);
  SettingsStore* settings = deps_.settings;
  const Clock& clock = *deps_.clock;
  Publisher* publisher = deps_.publisher;

  protect::CollatorDeps cd;
  cd.clock = &clock;
  cd.settings = [settings] { return ActivationSettings().Get(settings->Snapshot())->collator; };
  cd.now_ms = [&clock] { return ResolveTimestamp(0, clock); };
  if (publisher != nullptr) {
    cd.publish = [publisher](const Context& ctx, const std::string& trace_id,
                             const std::string& json) {
      return publisher->MarshallValidateAndPublishJson(
          json, publisher->StandardKey("activation", trace_id), ctx);
    };
  }
  workers.push_back(Worker::Start(
      "protect-activation-collator",
      [collator, cd](const Context& ctx) {
        protect::ProtectActivationCollator(ctx, *collator, cd);
      },
      run_ctx));

  protect::ActivationWorkerDeps ad;
  ad.settings = [settings] { return ActivationSettings().Get(settings->Snapshot())->worker; };
  ad.file_state = worker_deps_.file_state;
  // The worker captures the router by reference, so the router must outlive this run's workers, as
  // StartRun requires.
  ad.closed = [&router] { return router.closed.Closed(); };
  workers.push_back(Worker::Start(
      "protect-activation",
      [collator, ad, &channels](const Context& ctx) {
        protect::ActivationMsgHandler(ctx, channels.activationDataChannel, *collator, ad);
      },
      run_ctx));

  workers.push_back(Worker::Start(
      "protect-deposit",
      [this, &channels](const Context& ctx) {
        // The pool is built inside the worker body, so it exists only for this run.
        Executor pool("protect-deposit-process", kDepositThreads, kDepositBacklog);
        while (auto body = channels.depositDataChannel.Receive(ctx)) {
          // The body is moved into a shared string, so each submitted task holds it without
          // copying the text again.
          auto shared = std::make_shared<std::string>(std::move(*body));
          const bool queued =
              pool.TrySubmit([this, &ctx, shared] { deposits_->Handle(ctx, *shared); });
          if (!queued) PostCounter("protect_deposit_dropped");
        }
        // The pool is shut down once Receive yields no more bodies.
        pool.Shutdown();
        LogTrace("shutdown", {{"worker", "DepositMsgHandler"}});
      },
      run_ctx));
  workers.push_back(Worker::Start(
      "protect-rasp-direct",
      [this, &channels](const Context& ctx) {
        // Uses the service and worker deps built in the constructor, so every run shares the same
        // ones.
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

void ProtectDirectWiring::EndRun() {
  // Called after the workers are joined. Clearing both slots makes later activations and deposits
  // from the service's tasks return without doing any work.
  collator_.store(nullptr);
  router_.store(nullptr);
}

}  // namespace sv
