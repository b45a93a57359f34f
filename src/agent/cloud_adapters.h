// Adapters from the heartbeat's seams onto the agent's real cloud parts: the API client
// (HttpTransport) for the heartbeat endpoint and the Publisher for the object-store fallback.
//
// Thread safety: as the wrapped objects (both may be used from any thread).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/heartbeat.h"
#include "cloud/http_transport.h"
#include "cloud/publisher.h"

namespace sv {

class TransportHeartbeatApi final : public cloud::HeartbeatApi {
 public:
  // `api` must outlive the adapter.
  explicit TransportHeartbeatApi(HttpTransport& api) : api_(api) {}
  Result<cloud::ApiAnswer> Post(const Context& ctx, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body) override;

 private:
  HttpTransport& api_;
};

class PublisherHeartbeatStore final : public cloud::HeartbeatStore {
 public:
  // `publisher` must outlive the adapter.
  explicit PublisherHeartbeatStore(Publisher& publisher) : publisher_(publisher) {}
  // A storage client has been installed.
  bool Initialised() const override;
  Status Publish(const Context& ctx, std::string_view trace_id, std::string_view json) override;
  void PublishMalformed(std::string_view trace_id, const AgentError& error) override;

 private:
  Publisher& publisher_;
};

}  // namespace sv
