/*
 * Implements the heartbeat's adapters. Heartbeat posts go through the HttpTransport, and bucket
 * writes through the Publisher under a "heartbeat" key for the trace. The health probe takes its
 * statx flag from the file system and its hardlink flag from the probe function. Scan statistics,
 * filters and process-monitor status come from the command services when they are set. The users
 * count checks home directories against scan bases copied under mu_. The auto-remediation group is
 * parsed from the settings snapshot, with defaults used when it is missing or invalid.
 */
#include "agent/cloud_adapters.h"

#include "agent/command_wiring.h"
#include "base/json_writer.h"
#include "file/hardlink_probe.h"
#include "remediation/auto_remediation.h"
#include "scan/scan_bases.h"

namespace sv {

Result<cloud::ApiAnswer> TransportHeartbeatApi::Post(
    const Context& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = std::string(body);
  // Only an error from Do returns early; any response that arrives is passed on with its status
  // and body for the caller to judge.
  ASSIGN_OR_RETURN(HttpResponse response, api_.Do(request, ctx));
  cloud::ApiAnswer answer;
  answer.status = static_cast<int>(response.status);
  answer.body = std::move(response.body);
  return answer;
}

bool PublisherHeartbeatStore::Initialised() const {
  auto target = publisher_.Target();
  // True only when a target exists and it holds a client.
  return target != nullptr && target->client != nullptr;
}

Status PublisherHeartbeatStore::Publish(const Context& ctx, std::string_view trace_id,
                                        std::string_view json) {
  // The key comes from StandardKey("heartbeat", trace_id), so a heartbeat is stored under its
  // trace id.
  return publisher_.MarshallValidateAndPublishJson(
      json, publisher_.StandardKey("heartbeat", trace_id), ctx);
}

void PublisherHeartbeatStore::PublishMalformed(std::string_view trace_id, const AgentError& error) {
  // The status of this report is discarded; the caller is not told whether it was stored.
  publisher_.PublishMalformedMessage("", error.code, publisher_.StandardKey("heartbeat", trace_id))
      .IgnoreError();
}

std::unique_ptr<cloud::ProcHealthProbe> MakeAgentHealthProbe(const Clock& clock,
                                                             const FileSystem& fs,
                                                             std::string root) {
  // Both flags are read through callbacks on each probe call; `fs` is captured by reference.
  return std::make_unique<cloud::ProcHealthProbe>(
      clock, std::move(root), [&fs] { return fs.StatxUnavailable(); },
      [] { return HardlinksUnprotected(); });
}

void AgentHeartbeatSources::SetScanBases(std::vector<SorvelConfig> bases) {
  MutexLock lock(mu_);
  scan_bases_ = std::move(bases);
}

std::string AgentHeartbeatSources::ScanStatistics() {
  // When `commands` is not set, these four sources return an empty string.
  return commands ? commands->ScanStatisticsJson() : "";
}

std::string AgentHeartbeatSources::CurrentScanStatistics() {
  return commands ? commands->CurrentScanStatisticsJson() : "";
}

std::string AgentHeartbeatSources::Filter() { return commands ? commands->FiltersJson() : ""; }

std::string AgentHeartbeatSources::ProcessMonitor() {
  return commands ? commands->ProcessMonitorJson() : "";
}

cloud::HostUsers AgentHeartbeatSources::Users() {
  std::vector<SorvelConfig> bases;
  {
    MutexLock lock(mu_);
    // The bases are copied so mu_ is not held while the passwd and login.defs files are read.
    bases = scan_bases_;
  }
  // A user counts as a scan user when FindScanBase finds a base for the home directory. With the
  // single base "/home/", "/home/alice" counts and "/srv/bob" does not.
  return cloud::GetHostUserCount(paths_.passwd, paths_.login_defs, [&](std::string_view home) {
    return scan::FindScanBase(bases, home) != nullptr;
  });
}

std::string AgentHeartbeatSources::AutoRemediation() {
  // The group as the agent applies it: what the cloud sent, or the defaults when it sent
  // nothing usable (the auto-remediation code falls back the same way).
  remediation::AutoRemediationSettings s;
  // No settings callback, a null snapshot, an empty group or a parse failure each leave `s` at its
  // defaults.
  if (settings) {
    std::shared_ptr<const SorvelSettings> snap = settings();
    if (snap && !snap->auto_remediation.json.empty()) {
      auto parsed = remediation::ParseAutoRemediationSettings(snap->auto_remediation.json);
      if (parsed.ok()) s = parsed.value();
    }
  }
  // Members are written in a fixed order, and both path lists are written even when empty.
  JsonWriter w;
  w.BeginObject();
  w.Member("quarantine_globally_enabled", s.quarantine_globally_enabled);
  w.Key("quarantine_ineligible_paths");
  w.Array(s.quarantine_ineligible_paths,
          [](JsonWriter& jw, const std::string& p) { jw.String(p); });
  w.Key("quarantine_eligible_paths");
  w.Array(s.quarantine_eligible_paths, [](JsonWriter& jw, const std::string& p) { jw.String(p); });
  w.Member("process_termination_enabled", s.process_termination_enabled);
  w.EndObject();
  return w.Take();
}

}  // namespace sv
