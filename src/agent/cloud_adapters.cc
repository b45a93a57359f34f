#include "agent/cloud_adapters.h"

namespace sv {

Result<cloud::ApiAnswer> TransportHeartbeatApi::Post(
    const Context& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = std::string(body);
  ASSIGN_OR_RETURN(HttpResponse response, api_.Do(request, ctx));
  cloud::ApiAnswer answer;
  answer.status = static_cast<int>(response.status);
  answer.body = std::move(response.body);
  return answer;
}

bool PublisherHeartbeatStore::Initialised() const {
  auto target = publisher_.Target();
  return target != nullptr && target->client != nullptr;
}

Status PublisherHeartbeatStore::Publish(const Context& ctx, std::string_view trace_id,
                                        std::string_view json) {
  return publisher_.PublishRawData(json, publisher_.StandardKey("heartbeat", trace_id), "", ctx);
}

void PublisherHeartbeatStore::PublishMalformed(std::string_view trace_id,
                                               const AgentError& error) {
  publisher_
      .PublishMalformedMessage("", error.code,
                               publisher_.StandardKey("heartbeat", trace_id))
      .IgnoreError();
}

}  // namespace sv
