/*
 * Publishes messages to the bucket through whichever target was installed last: client,
 * compression choice, token, session id and owner. Writers go through PublishEncoded, which checks
 * the JSON writer's status, adds the newline, repairs and optionally frames the body, and hands
 * the bytes to PublishRawData for the upload with metadata and deadline. A writer that failed on
 * malformed text is turned into a report in the debug namespace instead. The target is swapped
 * atomically, and each call works on the one it loaded at its start.
 */
#include "cloud/publisher.h"

#include <cmath>

#include "base/corrected_clock.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "cloud/envelope.h"
#include "cloud/message_encoding.h"

namespace sv {
namespace {

// Removes every "S3" pair from the text, e.g. "S3 put failed" becomes " put failed"; with fewer
// than two characters left the compare never matches, so the last character is kept.
std::string RemoveS3(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "S3") == 0) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

AgentError awsAgentError(std::string_view code, std::string_view text) {
  return NewAgentError(code, RemoveS3(text));
}

void triggerScanBackpressure(ScanThrottleControl* throttle, Duration duration) {
  if (throttle == nullptr) return;
  const ScanThrottleControl::View v = throttle->Read();
  // Writing !(x > 0) also rejects NaN, so a NaN fraction or rate leaves backpressure off instead
  // of reaching the cast.
  if (!(v.backpressure_fraction > 0)) return;
  const double rate = v.measured_rps > 0 ? v.measured_rps : v.max_rps;
  if (!(rate > 0)) return;
  // The limit is the fraction of the measured rate, or of the maximum when nothing was measured,
  // rounded down, at least 1 and at most 1e15 so the cast cannot overflow: 0.5 at 7 rps gives 3;
  // 0.1 at 5 rps gives 0, raised to 1.
  const double limited = std::floor(v.backpressure_fraction * rate);
  const int64_t rps = limited >= 1 ? static_cast<int64_t>(std::min(limited, 1e15)) : 1;
  throttle->SetBackpressure(rps, duration);
  PostCounter("scan_s3_backpressure");
}

Publisher::Publisher(const Clock& clock, ScanThrottleControl* throttle,
                     std::function<void(std::string_view, const AgentError&)> log_monitor)
    : clock_(clock), throttle_(throttle), log_monitor_(std::move(log_monitor)) {
  // Starting with an empty target means load() never yields null; until a client is installed,
  // every publish fails with kDataClientUnavailable.
  target_.store(std::make_shared<const PublishTarget>());
}

S3RetryHooks Publisher::Hooks() {
  S3RetryHooks hooks;
  hooks.backpressure = [this](Duration d) { triggerScanBackpressure(throttle_, d); };
  hooks.on_retry = [this](const AgentError& e) {
    if (log_monitor_) log_monitor_("aws_retry", e);
  };
  return hooks;
}

Status Publisher::Configure(const S3PublishSettings& settings, std::string session_id,
                            KeyOwner owner, S3RetryOptions retry) {
  // A client that fails to start returns here, before Install, so the previous target stays in
  // use.
  ASSIGN_OR_RETURN(std::shared_ptr<S3Client> client,
                   StartNewAWSClient(settings.client, clock_, Hooks(), std::move(retry)));
  Install(PublishTarget{std::move(client), settings.compress_snappy, settings.agent_token,
                        std::move(session_id), std::move(owner)});
  return Status::Ok();
}

void Publisher::Install(PublishTarget target) {
  target_.store(std::make_shared<const PublishTarget>(std::move(target)));
}

std::string Publisher::StandardKey(std::string_view ns, std::string_view trace_id) const {
  return sv::StandardKey(ns, trace_id, target_.load()->owner, CorrectedNowMs(clock_));
}

std::string Publisher::TaskKey(std::string_view ns, std::string_view trace_id,
                               std::string_view command_name) const {
  return sv::TaskKey(ns, trace_id, command_name, target_.load()->owner, CorrectedNowMs(clock_));
}

Status Publisher::PublishRawData(std::string_view data, const std::string& key,
                                 std::string_view content_encoding, const Context& ctx) {
  // Loaded once so the check and the upload use the same target even if Install runs meanwhile.
  std::shared_ptr<const PublishTarget> target = target_.load();
  if (!target->client || !target->client->IsInitialized()) {
    return NewAgentError(kDataClientUnavailable, "storage client not initialised");
  }
  // Empty data is counted and logged but reported as success without an upload.
  if (data.empty()) {
    PostCounter("s3_upload_empty");
    LogDebug("Publish without data", {{"size", int64_t{0}}, {"key", key}});
    return Status::Ok();
  }
  PostCounter("s3_upload_attempts");
  PutObjectInput input;
  input.key = key;
  input.body = std::string(data);
  input.content_encoding = std::string(content_encoding);
  input.metadata = {{"agent-token", target->agent_token}, {"agent-session-id", target->session_id}};
  Status st = target->client->PutObject(input, ctx.WithTimeout(kPublishDeadline));
  if (!st.ok()) {
    LogWarning("Error publishing data", {{"size", static_cast<uint64_t>(data.size())},
                                         {"key", key},
                                         {"error", st.error().code + ": " + st.error().details}});
    PostCounter("s3_upload_failures");
    // The details returned to the caller have "S3" removed; the warning above keeps the original
    // text.
    return awsAgentError(kDataPublishError, st.error().details);
  }
  return Status::Ok();
}

Status Publisher::PublishEncoded(JsonWriter& w, const std::string& key, const Context& ctx) {
  std::shared_ptr<const PublishTarget> target = target_.load();
  if (!target->client || !target->client->IsInitialized()) {
    return NewAgentError(kDataClientUnavailable, "storage client not initialised");
  }
  if (!w.status().ok()) {
    const std::string& text = w.error_text();
    // Only writer errors naming JSON syntax or invalid UTF-8 count as malformed input worth a
    // debug report; other failures are counted and returned as an encoding error.
    if (text.find("json: ") != std::string::npos ||
        text.find("invalid UTF-8") != std::string::npos) {
      PostCounter("s3_upload_malformed");
      return PublishMalformedMessage(w.str(), text, key, ctx);
    }
    LogWarning("Error publishing data", {{"error", text}});
    PostCounter(kDataPublishError);
    return NewAgentError(kJsonEncodeError, text);
  }
  // The newline is appended only once the status is known to be good, and the Snappy suffix, if
  // any, is added to the caller's key.
  w.Newline();
  EncodedMessageBody enc = EncodeMessageBody(w.str(), target->compress_snappy);
  return PublishRawData(enc.body, key + enc.key_suffix, enc.content_encoding, ctx);
}

Status Publisher::MarshallValidateAndPublishJson(std::string_view json, const std::string& key,
                                                 const Context& ctx) {
  JsonWriter w;
  w.Raw(json);
  return PublishEncoded(w, key, ctx);
}

Status Publisher::MarshallValidateAndPublishBytes(std::string_view bytes, const std::string& key,
                                                  const Context& ctx) {
  JsonWriter w;
  w.Bytes(bytes);
  return PublishEncoded(w, key, ctx);
}

Status Publisher::PublishMalformedMessage(std::string_view body_text, std::string_view error,
                                          const std::string& key, const Context& ctx) {
  AgentLogMessage msg;
  msg.trace = Trace::New();
  msg.timestamp = CorrectedNowMs(clock_);
  msg.message = std::string(kMalformedAgentMessage);
  msg.context = {{"key", key}, {"error", std::string(error)}};
  {
    JsonWriter body;
    body.String(body_text);
    msg.body_json = body.Take();
  }
  JsonWriter w;
  w.Value(msg);
  w.Newline();
  const std::string debug_key = StandardKey(kNsDebug, msg.trace.id);
  // The report goes straight to PublishRawData, uncompressed, so it never passes back through
  // PublishEncoded; its own failure is only logged, and the caller gets kDataPublishInvalid
  // whether or not the report was sent.
  Status st = PublishRawData(w.str(), debug_key, "", ctx);
  if (!st.ok()) {
    LogWarning("Error publishing malformed message report",
               {{"key", debug_key}, {"error", std::string(st.code())}});
  }
  return NewAgentError(kDataPublishInvalid, error);
}

Result<PresignedRequest> Publisher::GetPresignedPutObjectURL(const Context& ctx,
                                                             const std::string& key,
                                                             std::chrono::seconds expires) {
  std::shared_ptr<const PublishTarget> target = target_.load();
  if (!target->client || !target->client->IsInitialized()) {
    return NewAgentError(kDataClientUnavailable, "storage client not initialised");
  }
  // A cancelled or expired context stops the call before the client is asked to presign.
  RETURN_IF_ERROR(ctx.Err());
  return target->client->PresignPutObject(key, expires);
}

}  // namespace sv
