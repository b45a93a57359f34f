/*
 * Runs the companion firewall link for the agent. A Link bundles a cancellable child of the run's
 * context, the ZoltaRouter and the workers it started. StartRun and EndRun tie the link to each
 * run, while ApplyZoltaGroup turns it on or off and reloads the rule set; both paths share
 * enabled_, run_ctx_ and link_ under mu_. The rule store rules_ lives outside the link, so a rule
 * set loaded once is served again after the link restarts.
 */
#include "agent/waf_wiring.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/log.h"
#include "cloud/envelope.h"
#include "cloud/publisher.h"
#include "core/settings_store.h"
#include "waf/zolta_rules_download.h"

namespace sv {
namespace {

using nlohmann::json;

constexpr char kDefaultZoltaIp[] = "127.0.0.1";
constexpr int64_t kDefaultTrafficPort = 65526;
constexpr int64_t kDefaultCommandPort = 65527;

std::optional<std::string> StringMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<int64_t> IntMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  return m == nullptr ? std::nullopt : JsonNumberTruncatedToInt64(*m);
}

// Zero and empty count as unset: an ip_address of "" becomes kDefaultZoltaIp, and a command_port
// of 0 becomes kDefaultCommandPort.
std::string OrDefault(std::string v, const char* def) { return v.empty() ? def : v; }
int64_t OrDefault(int64_t v, int64_t def) { return v == 0 ? def : v; }

}  // namespace

struct WafWiring::Link {
  Context ctx;
  std::unique_ptr<waf::ZoltaRouter> router;
  std::vector<Worker> workers;
};

// Without an injected downloader, a CurlDownloader over deps_.fs is built and owned here.
// deps_.downloader then points at it, so later code reads only deps_.downloader.
WafWiring::WafWiring(WafWiringDeps deps) : deps_(std::move(deps)) {
  if (deps_.downloader == nullptr) {
    own_downloader_ = std::make_unique<CurlDownloader>(*deps_.fs);
    deps_.downloader = own_downloader_.get();
  }
}

// Stops and joins the link, so no worker keeps running against members that are about to be
// destroyed.
WafWiring::~WafWiring() { EndRun(); }

std::pair<std::string, std::string> WafWiring::AddressesFromSettings() const {
  auto s = deps_.settings->Snapshot();
  const std::string ip = OrDefault(s->zolta.ip_address, kDefaultZoltaIp);
  return {waf::ZoltaAddress(ip, OrDefault(s->zolta.command_port, kDefaultCommandPort)),
          waf::ZoltaAddress(ip, OrDefault(s->zolta.traffic_port, kDefaultTrafficPort))};
}

void WafWiring::StartRun(const Context& run_ctx) {
  std::lock_guard lock(mu_);
  run_ctx_ = run_ctx;
  // run_ctx_ is stored even when the link does not start, so a later ApplyZoltaGroup that enables
  // it can start it on this run.
  if (enabled_ && !link_) {
    auto [command, traffic] = AddressesFromSettings();
    LogInfo("Starting service", {{"service", "ZoltaRouter"}});
    StartLinkLocked(command, traffic);
  }
}

void WafWiring::EndRun() {
  std::lock_guard lock(mu_);
  // Once run_ctx_ is cleared, an enable that comes between runs only records enabled_; the next
  // StartRun starts the link.
  StopLinkLocked();
  run_ctx_.reset();
}

void WafWiring::StartLinkLocked(const std::string& command_address,
                                const std::string& traffic_address) {
  // With no run, or a run already cancelled, nothing starts and link_ stays empty until a StartRun
  // finds enabled_ set.
  if (!run_ctx_ || run_ctx_->Done()) return;
  auto link = std::make_shared<Link>();
  link->ctx = run_ctx_->WithCancel();
  waf::ZoltaRouterDeps rd;
  rd.clock = deps_.clock;
  rd.rules = &rules_;
  SettingsStore* settings = deps_.settings;
  // The lambdas capture the dependency pointers, not this. The truncate limit is read per call, so
  // a settings change applies without restarting the link.
  rd.truncate_limit = [settings] { return settings->Snapshot()->zolta.truncate_limit; };
  const Clock* clock = deps_.clock;
  rd.now_ms = [clock] { return ResolveTimestamp(0, *clock); };
  Publisher* publisher = deps_.publisher;
  rd.publish = [publisher](const waf::ZoltaActivationMsgForCloud& batch, const Context& ctx) {
    // With no publisher, batches are dropped and reported as sent.
    if (publisher == nullptr) return Status::Ok();
    return publisher->MarshallValidateAndPublish(
        batch, publisher->StandardKey("activation", batch.trace.id), ctx);
  };
  waf::ZoltaRouterOptions options = deps_.router_options;
  options.command_address = command_address;
  options.traffic_address = traffic_address;
  link->router = std::make_unique<waf::ZoltaRouter>(std::move(rd), std::move(options));
  link->workers = link->router->Start(link->ctx);
  // link_ is set only after Start has returned, so the accessors never see a link without workers.
  link_ = std::move(link);
}

void WafWiring::StopLinkLocked() {
  if (!link_) return;
  // Cancel comes first so workers waiting on the context wake. All are told to stop before any is
  // joined, and they are joined in reverse start order.
  link_->ctx.Cancel();
  for (Worker& w : link_->workers) w.Stop();
  for (auto it = link_->workers.rbegin(); it != link_->workers.rend(); ++it) it->Join();
  link_.reset();
}

Status WafWiring::ApplyZoltaGroup(const json& group) {
  const json* e = FindMember(group, "enabled");
  // Anything but a boolean true counts as disabled, including an absent member or the string
  // "true".
  const bool enabled = e != nullptr && e->is_boolean() && e->get<bool>();
  {
    std::lock_guard lock(mu_);
    // Only transitions act. A group that stays enabled keeps the running link on its old
    // addresses, even if it names new ports.
    if (enabled && !enabled_) {
      // The record changes after this hook: the group's own members come first.
      auto s = deps_.settings->Snapshot();
      // Example: settings ip "" and group {"command_port":9000} give kDefaultZoltaIp:9000; a
      // traffic_port missing from both gives kDefaultTrafficPort.
      const std::string ip = OrDefault(
          StringMember(group, "ip_address").value_or(s->zolta.ip_address), kDefaultZoltaIp);
      const int64_t command = OrDefault(
          IntMember(group, "command_port").value_or(s->zolta.command_port), kDefaultCommandPort);
      const int64_t traffic = OrDefault(
          IntMember(group, "traffic_port").value_or(s->zolta.traffic_port), kDefaultTrafficPort);
      LogInfo("Starting service", {{"service", "ZoltaRouter"}});
      StartLinkLocked(waf::ZoltaAddress(ip, command), waf::ZoltaAddress(ip, traffic));
    } else if (!enabled && enabled_) {
      StopLinkLocked();
    }
    enabled_ = enabled;
  }
  // Unloaded outside mu_ on every apply, even when enabled does not change. A failed download
  // therefore leaves no rule set loaded, not the previous one.
  rules_.Unload();
  if (!enabled) return Status::Ok();
  auto s = deps_.settings->Snapshot();
  waf::ZoltaRulesSource source;
  source.url = StringMember(group, "rules_url").value_or("");
  source.sha256 = StringMember(group, "rules_sha256").value_or("");
  source.max_bytes = s->max_zolta_rule_file_size_bytes;
  source.sorvel_dir = s->sorvel_directory;
  source.retries = deps_.download_retries;
  // Runs without mu_ and is bounded by deps_.lifetime, not by the run's context.
  return waf::DownloadZoltaRules(deps_.lifetime, *deps_.fs, *deps_.downloader, source, rules_);
}

std::string WafWiring::HeartbeatJson() const {
  JsonWriter w;
  w.Value(rules_.Status());
  return w.Take();
}

bool WafWiring::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

std::optional<IpAddress> WafWiring::CommandAddress() const {
  std::lock_guard lock(mu_);
  // The router is read under mu_, so a concurrent StopLinkLocked cannot reset link_ during the
  // call.
  return link_ ? link_->router->CommandAddress() : std::nullopt;
}

std::optional<IpAddress> WafWiring::TrafficAddress() const {
  std::lock_guard lock(mu_);
  return link_ ? link_->router->TrafficAddress() : std::nullopt;
}

bool WafWiring::WaitListening(Duration timeout) const {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    // The shared_ptr is copied under the lock and the wait happens outside it. A wait of up to
    // timeout then does not block ApplyZoltaGroup or EndRun, and the copy keeps the Link alive if
    // link_ is reset meanwhile.
    link = link_;
  }
  return link && link->router->WaitListening(timeout);
}

}  // namespace sv
