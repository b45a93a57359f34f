/*
 * Joins a service URL and an endpoint path with one slash, trimming every trailing slash from the
 * first and every leading slash from the second.
 */
#include "cloud/api_url.h"

namespace sv::cloud {

std::string ServiceApiUrl(std::string_view service_url, std::string_view path) {
  while (!service_url.empty() && service_url.back() == '/') service_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url;
  url.reserve(service_url.size() + 1 + path.size());
  url.append(service_url);
  url.push_back('/');
  url.append(path);
  return url;
}

std::string RegisterUrl(std::string_view service_url) {
  return ServiceApiUrl(service_url, "/v2/agent/register");
}

std::string AgentApiUrl(std::string_view service_url, std::string_view enterprise_id,
                        std::string_view agent_id, std::string_view tail) {
  std::string path = "/v2/enterprise/";
  path.append(enterprise_id);
  path.append("/agent/");
  path.append(agent_id);
  // tail is appended as given, so it must bring its own leading slash.
  path.append(tail);
  return ServiceApiUrl(service_url, path);
}

}  // namespace sv::cloud
