// Adapters from the heartbeat's seams onto the agent's real parts: the API client
// (HttpTransport) for the heartbeat endpoint, the Publisher for the object-store fallback, the
// process's own probes for the host figures, and the configuration, settings and command
// services for the members other subsystems own.
//
// Thread safety: as the wrapped objects (all may be used from any thread).
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cloud/heartbeat.h"
#include "cloud/http_transport.h"
#include "cloud/publisher.h"
#include "core/config.h"
#include "core/settings.h"
#include "os/file_system.h"

namespace sv {

class CommandServices;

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

// Heartbeats written to the bucket go through the same pipeline as every other message: the
// trailing newline, Snappy framing with ".sz" and "x-snappy" when `compress_snappy` is on.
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

// The process's health probe, with the two flags the file layer learns: "statx_unavailable"
// (read from `fs` at every heartbeat: it is set when statx first answers ENOSYS) and
// "protected_hardlinks_disabled" (probed once per process). `fs` must outlive the probe.
std::unique_ptr<cloud::ProcHealthProbe> MakeAgentHealthProbe(const Clock& clock,
                                                             const FileSystem& fs,
                                                             std::string root = "");

// The heartbeat members the agent's own parts know: the scan statistics and filters (from the
// command services), the process monitor's status, the host's users counted against the
// configuration file's scan bases, and the `auto_remediation` settings group in force.
//
// Set `commands` and `settings` once, before the first heartbeat; SetScanBases whenever the
// configuration file is read.
class AgentHeartbeatSources final : public cloud::HeartbeatSources {
 public:
  struct Paths {
    std::string passwd = "/etc/passwd";
    std::string login_defs = "/etc/login.defs";
  };
  AgentHeartbeatSources() = default;
  explicit AgentHeartbeatSources(Paths paths) : paths_(std::move(paths)) {}

  const CommandServices* commands = nullptr;
  std::function<std::shared_ptr<const SorvelSettings>()> settings;
  std::function<std::string()> auditd;   // the audit integration's status; null: none
  std::function<std::string()> fchange;  // the file-change monitor's status; null: none
  // The firewall state snapshot as JSON; empty writes null.
  std::function<std::string()> firewall;
  // The protection's settings summary as JSON; null: none.
  std::function<std::string()> protect_settings;
  // The extension's module records (the protection's module-information store); null: none.
  std::function<std::vector<cloud::ProtectModuleRecord>()> protect_modules;
  std::function<std::string()> zolta;  // the companion firewall's status; null: none

  void SetScanBases(std::vector<SorvelConfig> bases);

  std::string ScanStatistics() override;
  std::string CurrentScanStatistics() override;
  std::string Filter() override;
  cloud::HostUsers Users() override;
  std::string AutoRemediation() override;
  std::string Auditd() override { return auditd ? auditd() : std::string(); }
  std::string Fchange() override { return fchange ? fchange() : std::string(); }
  std::string Firewall() override { return firewall ? firewall() : ""; }
  std::string ProtectSettings() override { return protect_settings ? protect_settings() : ""; }
  std::string Zolta() override { return zolta ? zolta() : ""; }
  std::optional<std::vector<cloud::ProtectModuleRecord>> ProtectModules(const Context&,
                                                                        Duration) override {
    if (!protect_modules) return std::nullopt;
    return protect_modules();
  }
  std::string ProcessMonitor() override;

 private:
  const Paths paths_;
  Mutex mu_;
  std::vector<SorvelConfig> scan_bases_ GUARDED_BY(mu_);
};

}  // namespace sv
