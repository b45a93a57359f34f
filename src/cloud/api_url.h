// Cloud API addresses: every request URL is the configured `service_url` joined with an
// endpoint path, and this is the one place that joins them.
//
// The built-in service URL ends with "/" while endpoint paths begin with one; the join keeps
// exactly one "/" between the two, whatever either side brings, so no request goes out with a
// "//" that the service would not route.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace sv::cloud {

// `service_url` without its trailing "/" characters, then "/", then `path` without its leading
// ones. `path` may carry a query string.
std::string ServiceApiUrl(std::string_view service_url, std::string_view path);

// "/v2/agent/register".
std::string RegisterUrl(std::string_view service_url);
// "/v2/enterprise/<enterprise_id>/agent/<agent_id>" + `tail` (which begins with "/").
std::string AgentApiUrl(std::string_view service_url, std::string_view enterprise_id,
                        std::string_view agent_id, std::string_view tail);

}  // namespace sv::cloud
