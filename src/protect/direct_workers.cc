/*
 * Runs the runtime-protection workers for one run. The two RASP workers each own a RaspBatch,
 * which gathers items on the worker thread and hands them to a flush callback. That callback
 * encodes the items and publishes them under "rasp_signal" or "activation". Batches are flushed on
 * a one-thread pool during the run and on the worker thread at the end; Finish must follow Run so
 * pool tasks, which use the batch, complete first. ProtectErrorHandler reads its queue directly.
 * For each report it may send a sampled copy to the cloud, then it validates the fields, counts
 * the error type and passes a keyed error to the log monitor.
 */
#include "protect/direct_workers.h"

#include <mutex>
#include <random>

#include "base/base64.h"
#include "base/executor.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/trace_id.h"
#include "base/wait_set.h"
#include "cloud/envelope.h"

namespace sv::protect {
namespace {

// Each publish gets its own 180-second context derived from the background context, not from the
// worker's context. This lets flushes that run after the worker's context ends still publish.
constexpr Duration kPublishLimit = std::chrono::seconds(180);
constexpr size_t kPublishBacklog = 4;

// A batch with its ticker: what both RASP workers keep.
class RaspBatch {
 public:
  using FlushFn = std::function<void(const Context&, std::vector<RaspItem>)>;

  // `deps` is held by reference, so it must outlive the batch. The pool has one thread and a
  // backlog of four tasks.
  RaspBatch(const RaspWorkerDeps& deps, FlushFn flush)
      : deps_(deps),
        flush_(std::move(flush)),
        pool_("protect-rasp-publish", 1, kPublishBacklog),
        ticker_(*deps.clock) {}

  void TruncateIfOver() {
    // The check runs before the new item is added. With the default limit of 5000, a batch holding
    // 5001 items is flushed when the next message arrives.
    if (static_cast<int64_t>(items_.size()) > deps_.settings()->TruncateLimit()) FlushAsync();
  }
  void Add(RaspItem item) { items_.push_back(std::move(item)); }

  void FlushAsync() {
    if (items_.empty()) return;
    // The items are moved into a shared_ptr so the copyable task can carry them. The clear
    // afterwards guarantees `items_` is empty for the next batch.
    auto batch = std::make_shared<std::vector<RaspItem>>(std::move(items_));
    items_.clear();
    const bool queued = pool_.TrySubmit([this, batch] {
      const Context ctx = Context::Background(*deps_.clock).WithTimeout(kPublishLimit);
      flush_(ctx, std::move(*batch));
    });
    // When the backlog is full the batch is discarded; only the counter records the loss.
    if (!queued) PostCounter("protect_rasp_publish_dropped");
  }

  // Waits on `ws` until the context ends; the ticker flushes and follows interval changes.
  void Run(WaitSet& ws) {
    // The interval is read again after every tick, so a settings change takes effect from the next
    // tick.
    ticker_.Reset(std::chrono::seconds(deps_.settings()->TruncateIntervalSeconds()));
    ws.OnTimer(ticker_, [this] {
      FlushAsync();
      ticker_.Reset(std::chrono::seconds(deps_.settings()->TruncateIntervalSeconds()));
    });
    while (ws.Wait() != WaitSet::kDone) {
    }
    ticker_.Stop();
  }

  // The end of the run: the pool's flushes finish, then the rest is published here.
  void Finish() {
    // Waits for queued flushes before the final one; no task may use `this` after this returns.
    pool_.Shutdown();
    if (items_.empty()) return;
    const Context ctx = Context::Background(*deps_.clock).WithTimeout(kPublishLimit);
    flush_(ctx, std::move(items_));
    items_.clear();
  }

 private:
  const RaspWorkerDeps& deps_;
  FlushFn flush_;
  Executor pool_;
  Timer ticker_;
  std::vector<RaspItem> items_;
};

// One generator is seeded once and shared by all callers; the mutex serialises draws because
// mt19937 is not thread-safe.
float DefaultUniform() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<float>(0.0f, 1.0f)(gen);
}

Status Publish(const RaspWorkerDeps& deps, const Context& ctx, std::string_view ns,
               const std::string& trace_id, const std::string& json) {
  // With no publish function the call reports success, and the failure counter is never touched.
  if (!deps.publish) return Status::Ok();
  Status s = deps.publish(ctx, ns, trace_id, json);
  if (!s.ok()) PostCounter("protect_rasp_publish_failed");
  return s;
}

}  // namespace

Status FlushRaspDirectMsgs(const RaspWorkerDeps& deps, const Context& ctx,
                           const std::vector<RaspItem>& items) {
  if (items.empty()) return Status::Ok();
  const std::string trace_id = GetNewTraceID();
  const std::string json =
      EncodeRaspItemsMessage(items, trace_id, deps.now_ms(), deps.settings()->backtrace_size_limit);
  return Publish(deps, ctx, "rasp_signal", trace_id, json);
}

Status FlushRaspItems(const RaspWorkerDeps& deps, const Context& ctx, std::vector<RaspItem> items) {
  if (items.empty()) return Status::Ok();
  const int64_t now = deps.now_ms();
  for (RaspItem& item : items) {
    // Only items that carry an activation are stamped, and the same `now` is the message
    // timestamp.
    if (item.activation) item.activation->end = now;
  }
  const std::string trace_id = GetNewTraceID();
  const std::string json =
      EncodeRaspItemsMessage(items, trace_id, now, deps.settings()->backtrace_size_limit);
  return Publish(deps, ctx, "activation", trace_id, json);
}

void RaspDirectMsgHandler(const Context& ctx, Channel<std::string>& queue,
                          DirectRequestService& service, const RaspWorkerDeps& deps) {
  RaspBatch batch(deps, [&deps](const Context& c, std::vector<RaspItem> items) {
    FlushRaspDirectMsgs(deps, c, items).IgnoreError();
  });
  {
    // Scoping the WaitSet ends it before Finish publishes the remainder.
    WaitSet ws(ctx);
    ws.OnReceive<std::string>(queue, [&](std::optional<std::string> body) {
      if (!body) return;
      batch.TruncateIfOver();
      // With the waiting flag clear, any reply has no receiver and is only counted.
      DirectResult r = service.Process(ctx, *body, MessageOrigin{}, /*waiting=*/false);
      if (r.item) batch.Add(std::move(*r.item));
      if (r.reply) PostCounter("protect_rasp_unhandled_async_response");
    });
    batch.Run(ws);
  }
  batch.Finish();
  LogTrace("shutdown", {{"worker", "RaspDirectMsgHandler"}});
}

void RaspDirectActivationHandler(const Context& ctx, Channel<std::string>& data,
                                 Channel<RaspItem>& items, const RaspWorkerDeps& deps) {
  RaspBatch batch(deps, [&deps](const Context& c, std::vector<RaspItem> flushed) {
    FlushRaspItems(deps, c, std::move(flushed)).IgnoreError();
  });
  {
    WaitSet ws(ctx);
    // Items handed over by other parts are added unchanged, with no `start` or `count` stamped.
    ws.OnReceive<RaspItem>(items, [&](std::optional<RaspItem> item) {
      if (!item) return;
      batch.TruncateIfOver();
      batch.Add(std::move(*item));
    });
    ws.OnReceive<std::string>(data, [&](std::optional<std::string> body) {
      if (!body) return;
      batch.TruncateIfOver();
      PostCounter("protect_rasp");
      auto msg = DecodeActivation(*body, "protect_rasp_malformed");
      if (!msg.ok()) {
        PostCounter("protect_rasp_malformed");
        LogWarning("unmarshaling rasp from protect",
                   {{"body", *body}, {"error", msg.error().details}});
        return;
      }
      RaspItem item;
      item.activation = std::move(msg).value();
      // Decoded activations get `start` set at receipt and a count of 1.
      item.activation->start = deps.now_ms();
      item.activation->count = 1;
      if (!item.activation->path.empty() && deps.file_state) {
        auto f = deps.file_state(ctx, item.activation->path);
        // A failed file-state lookup leaves `file` unset, but the item is still batched.
        if (f.ok()) item.file = std::move(f).value();
      }
      batch.Add(std::move(item));
    });
    batch.Run(ws);
  }
  batch.Finish();
  LogTrace("shutdown", {{"worker", "RaspDirectActivationHandler"}});
}

std::string ErrorTypeCounter(int64_t type) {
  // For example, 7 gives "protect_error_type_7" because it is small, 256 is a single bit and
  // counts as a PHP level, while 100, -1 and 32768 all give "protect_error_type_other".
  const bool small = type >= 0 && type <= 16;
  // PHP's error levels: E_ERROR (1) to E_USER_DEPRECATED (16384), one bit each.
  const bool php_level = type > 0 && type <= 16384 && (type & (type - 1)) == 0;
  if (small || php_level) return "protect_error_type_" + std::to_string(type);
  return "protect_error_type_other";
}

bool IsLoaderIncludeFailure(std::string_view message, std::string_view loader_filename) {
  // Only the first "sorvel-protect" occurrence is checked. With loader "loader.php",
  // "…sorvel-protect/loader.php: Failed opening…" matches, but "sorvel-protect/x.php" does not;
  // "ailed" covers both "Failed" and "failed".
  const size_t at = message.find("sorvel-protect");
  if (at == std::string_view::npos) return false;
  const std::string expect = "/" + std::string(loader_filename);
  if (message.substr(at + std::string_view("sorvel-protect").size(), expect.size()) != expect) {
    return false;
  }
  return message.find("ailed opening") != std::string_view::npos ||
         message.find("ailed to open stream") != std::string_view::npos;
}

void ProtectErrorHandler(const Context& ctx, Channel<std::string>& queue,
                         const RaspWorkerDeps& deps) {
  const auto uniform = deps.uniform ? deps.uniform : DefaultUniform;
  while (auto body = queue.Receive(ctx)) {
    PostCounter("protect_error");
    auto s = deps.settings();
    const double r = s->error_sample_rate;
    // A rate of 0 or less never samples and 1 or more always samples. A rate of 0.25 sends about a
    // quarter of reports. Sampling happens before parsing, so malformed bodies can be sent too.
    if (r > 0 && (r >= 1 || uniform() <= r)) {
      AgentLogMessage m;
      m.trace = Trace::New();
      m.timestamp = deps.now_ms();
      m.message = "protect_error_message";
      JsonWriter w;
      w.String(Base64Encode(*body));
      m.body_json = w.str();
      JsonWriter out;
      out.Value(m);
      const Context pctx = Context::Background(*deps.clock).WithTimeout(kPublishLimit);
      Publish(deps, pctx, "debug", m.trace.id, out.str()).IgnoreError();
    }
    auto parsed = ParseJson(*body, "protect_error_malformed");
    const nlohmann::json* j = parsed.ok() && parsed.value().is_object() ? &parsed.value() : nullptr;
    std::optional<int64_t> type;
    std::string message, protect, php, ruleset;
    bool ok = j != nullptr;
    if (ok) {
      auto t = GetInteger<int64_t>(*j, "type");
      auto m = GetString(*j, "message");
      auto p = GetString(*j, "protect");
      auto v = GetString(*j, "php");
      auto rs = GetString(*j, "rasp_ruleset_version");
      // A field of the wrong kind marks the whole body malformed. A string field that yields no
      // value reads as "".
      ok = t.ok() && m.ok() && p.ok() && v.ok() && rs.ok();
      if (ok) {
        type = t.value();
        message = m.value().value_or("");
        protect = p.value().value_or("");
        php = v.value().value_or("");
        ruleset = rs.value().value_or("");
      }
    }
    if (!ok) {
      PostCounter("protect_error_malformed");
      if (deps.log_monitor) {
        deps.log_monitor("protect_error_malformed",
                         MakeAgentError("protect_error_malformed", *body));
      }
      continue;
    }
    PostCounter(ErrorTypeCounter(type.value_or(0)));
    if (!deps.log_monitor) continue;
    // Loader-include failures share one fixed key so their varying paths don't each make a new
    // key; any other message is keyed by its full text.
    const std::string key = IsLoaderIncludeFailure(message, s->LoaderFilename())
                                ? "protect_error_message:failed to include rasp on-disk loader"
                                : "protect_error_message:" + message;
    deps.log_monitor(
        key, MakeAgentError(key, "body: " + *body + ", protect: " + protect + ", php: " + php +
                                     ", rasp_ruleset_version: " + ruleset));
  }
  LogTrace("shutdown", {{"worker", "ProtectErrorHandler"}});
}

}  // namespace sv::protect
