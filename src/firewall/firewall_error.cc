/*
 * Builds and merges the firewall subsystem's error values, keeping the reported cause in details
 * so the code stays a short kind label.
 */
#include "firewall/firewall_error.h"

#include <utility>

namespace sv::firewall {

AgentError FirewallError(std::string_view code, std::string message, SourceLocation where) {
  // Created with empty text and given the message afterwards, so details hold exactly the caller's
  // message.
  AgentError e = NewAgentError(code, "", where);
  e.details = std::move(message);
  return e;
}

std::string ErrorMessage(const AgentError& error) {
  return error.details.empty() ? error.code : error.details;
}

Status CombineErrors(const std::vector<AgentError>& errors) {
  if (errors.empty()) return Status::Ok();
  // A single error comes back unchanged, keeping its own code instead of kMultipleErrors.
  if (errors.size() == 1) return errors.front();
  std::string joined;
  for (const AgentError& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += ErrorMessage(e);
  }
  return MakeAgentError(kMultipleErrors, joined);
}

AgentError WrapError(std::string_view prefix, AgentError error) {
  error.details = std::string(prefix) + ": " + ErrorMessage(error);
  return error;
}

}  // namespace sv::firewall
