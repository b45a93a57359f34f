// Publishing messages to the bucket: every report the agent sends to the cloud is one object.
//
// Publisher holds the current target (storage client, `compress_snappy`, `agent_token`, the
// login's session id and owner ids) as one immutable snapshot that Configure/Install replace
// whole, so a publish in flight keeps the snapshot it started with. Until a client is installed
// every publish fails with "data_client_unavailable".
//
// MarshallValidateAndPublish writes a message with JsonWriter (HTML characters escaped, invalid
// UTF-8 replaced, one trailing newline), passes it through the message encoding (optional
// Snappy framing; ".sz" key suffix, "x-snappy" content encoding) and uploads it with a 180 s
// deadline. A message that cannot be encoded is replaced by a "Malformed agent message" report
// in the "debug" namespace and the call fails with "data_publish_invalid". Failures count
// "data_publish_error" (and "s3_upload_failures"); nothing is queued for later.
//
// Rate-limit answers from the store slow the scanner down through ScanThrottleControl.
//
// Thread safety: every method may be called from any thread; uploads block the caller.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/shared_slot.h"
#include "cloud/object_keys.h"
#include "cloud/s3_client.h"

namespace sv {

inline constexpr std::string_view kDataPublishError = "data_publish_error";
inline constexpr std::string_view kJsonEncodeError = "json_encode_error";
inline constexpr std::string_view kSnappyCloseError = "snappy_close_error";
inline constexpr std::string_view kDataPublishInvalid = "data_publish_invalid";
inline constexpr std::string_view kMalformedAgentMessage = "Malformed agent message";
inline constexpr Duration kPublishDeadline = std::chrono::seconds(180);

// The scanner's throttle as the back-pressure needs it (implemented by the scan throttle).
class ScanThrottleControl {
 public:
  struct View {
    double backpressure_fraction = 0;
    double measured_rps = 0;  // current measured requests per second
    double max_rps = 0;       // configured maximum
  };
  virtual ~ScanThrottleControl() = default;
  // A consistent view, read under the throttle's reader lock.
  virtual View Read() const = 0;
  // Limits the scan to `rps` requests per second for `duration`.
  virtual void SetBackpressure(int64_t rps, Duration duration) = 0;
};

// Sets the scan back-pressure for `duration` to max(1, floor(fraction x rate)) where rate is
// the measured rate, or the configured maximum when that is 0. Does nothing without a positive
// fraction or any rate. Posts "scan_s3_backpressure" when it acts.
void triggerScanBackpressure(ScanThrottleControl* throttle, Duration duration);

// The `s3` settings group as the publisher needs it.
struct S3PublishSettings {
  S3ClientOptions client;
  bool compress_snappy = false;
  std::string agent_token;  // a credential: memory only, never logged
};

// Everything one publish needs, replaced whole.
struct PublishTarget {
  std::shared_ptr<S3Client> client;
  bool compress_snappy = false;
  std::string agent_token;
  std::string session_id;
  KeyOwner owner;
};

class Publisher {
 public:
  // `throttle` may be null (no back-pressure). `log_monitor` receives ("aws_retry", error) for
  // every retry; it may be empty.
  explicit Publisher(const Clock& clock, ScanThrottleControl* throttle = nullptr,
                     std::function<void(std::string_view, const AgentError&)> log_monitor = {});

  // Builds a new storage client from the settings (StartNewAWSClient) and installs it with
  // the session and owner. On failure the previous target stays.
  Status Configure(const S3PublishSettings& settings, std::string session_id, KeyOwner owner,
                   S3RetryOptions retry = {});
  // Installs a ready target (tests inject fake clients this way). Null client: unavailable.
  void Install(PublishTarget target);
  std::shared_ptr<const PublishTarget> Target() const { return target_.load(); }

  // Keys for the current owner at the cloud-corrected time.
  std::string StandardKey(std::string_view ns, std::string_view trace_id) const;
  std::string TaskKey(std::string_view ns, std::string_view trace_id,
                      std::string_view command_name) const;

  Status PublishRawData(std::string_view data, const std::string& key,
                        std::string_view content_encoding = "", const Context& ctx = Context());

  // Encodes `value` with its ToJson and publishes it under `key` (".sz" added when compressed).
  template <JsonWritable T>
  Status MarshallValidateAndPublish(const T& value, const std::string& key,
                                    const Context& ctx = Context()) {
    JsonWriter w;
    w.Value(value);
    return PublishEncoded(w, key, ctx);
  }
  // A message already encoded as one complete JSON value (the heartbeat, which is also posted
  // to the API as it stands): published exactly as MarshallValidateAndPublish publishes its
  // values (trailing newline, Snappy framing, ".sz" and "x-snappy" when compressed).
  Status MarshallValidateAndPublishJson(std::string_view json, const std::string& key,
                                        const Context& ctx = Context());
  // A byte sequence: published as one JSON string holding its padded Base64.
  Status MarshallValidateAndPublishBytes(std::string_view bytes, const std::string& key,
                                         const Context& ctx = Context());

  // Publishes a "Malformed agent message" report (context: key, error; body: the message's
  // text form) uncompressed under a new "debug" standard key. Returns "data_publish_invalid"
  // with the error text, whatever the upload's outcome.
  Status PublishMalformedMessage(std::string_view body_text, std::string_view error,
                                 const std::string& key, const Context& ctx = Context());

  Result<PresignedRequest> GetPresignedPutObjectURL(
      const Context& ctx, const std::string& key,
      std::chrono::seconds expires = kDefaultPresignExpiry);

 private:
  // Takes a writer holding one complete value.
  Status PublishEncoded(JsonWriter& w, const std::string& key, const Context& ctx);
  S3RetryHooks Hooks();

  const Clock& clock_;
  ScanThrottleControl* const throttle_;
  const std::function<void(std::string_view, const AgentError&)> log_monitor_;
  SharedSlot<const PublishTarget> target_;
};

// An AgentError with `code` whose details are `text` with every "S3" removed.
AgentError awsAgentError(std::string_view code, std::string_view text);

}  // namespace sv
