// An ipset backend for tests that run the real `ipset`, `iptables` and `ip6tables` inside the
// test process's own network namespace (testing::EnterPrivateNetworkNamespace, called before
// any thread starts): the tools then see only that namespace's sets and tables.
//
// How a test checks a block: put a set and its rule in place through the backend
// (CreateSet, AddIPsToSet, EnsureRulesForAction "block"), then from a second namespace joined
// to this one by a veth pair (see ipset_backend_test.cc) open a new TCP connection to a
// listener here; a blocked source gets no answer. The tools' own listings (`ipset save <set>`,
// `iptables -S SORVEL_AGENT`) show what the backend made.
#pragma once

#include <memory>

#include "base/clock.h"
#include "firewall/backend.h"
#include "firewall/command_runner.h"
#include "firewall/ipset_backend.h"
#include "firewall/self_exclusion.h"
#include "firewall/tool_version.h"
#include "os/process_runner.h"

namespace sv::firewall::testing {

// The backend together with the runner, versions and check times it refers to.
class OwningIpsetBackend final : public Backend {
 public:
  explicit OwningIpsetBackend(const Clock& clock, IpsetTools tools = {})
      : runner_(SystemProcessRunner(), clock),
        versions_(runner_),
        checks_(clock),
        backend_(runner_, versions_, checks_, clock, std::move(tools)) {}

  IpsetBackend& ipset() { return backend_; }
  CommandRunner& runner() { return runner_; }

  Status AddIPToSet(const Context& c, const std::string& s, const std::string& ip, int64_t t,
                    bool v6) override {
    return backend_.AddIPToSet(c, s, ip, t, v6);
  }
  Status AddIPsToSet(const Context& c, const std::string& s, const std::vector<std::string>& ips,
                     int64_t t, bool v6, bool counters) override {
    return backend_.AddIPsToSet(c, s, ips, t, v6, counters);
  }
  Status CreateSet(const Context& c, const std::string& s, int64_t t, bool v6,
                   bool counters) override {
    return backend_.CreateSet(c, s, t, v6, counters);
  }
  Status CreateSetIfAbsent(const Context& c, const std::string& s, int64_t t, bool v6,
                           bool counters) override {
    return backend_.CreateSetIfAbsent(c, s, t, v6, counters);
  }
  Status DeleteSet(const Context& c, const std::string& s) override {
    return backend_.DeleteSet(c, s);
  }
  Result<std::string> DetectAction(const Context& c, const std::string& s, bool v6) override {
    return backend_.DetectAction(c, s, v6);
  }
  Status EnsureRulesForAction(const Context& c, const std::string& s, bool v6,
                              std::string_view action) override {
    return backend_.EnsureRulesForAction(c, s, v6, action);
  }
  Result<std::vector<SetIP>> GetSetEntries(const Context& c, const std::string& s) override {
    return backend_.GetSetEntries(c, s);
  }
  bool IsAvailable() override { return backend_.IsAvailable(); }
  Result<std::vector<SetDescriptor>> ListSetsWithPrefix(const Context& c,
                                                        std::string_view prefix) override {
    return backend_.ListSetsWithPrefix(c, prefix);
  }
  std::string_view Name() const override { return backend_.Name(); }
  Status RemoveRulesForSet(const Context& c, const std::string& s, bool v6,
                           std::string_view reason) override {
    return backend_.RemoveRulesForSet(c, s, v6, reason);
  }
  Result<bool> SetExists(const Context& c, const std::string& s, bool v6) override {
    return backend_.SetExists(c, s, v6);
  }
  Result<int64_t> SetTTL(const Context& c, const std::string& s, bool v6) override {
    return backend_.SetTTL(c, s, v6);
  }
  SnapshotResult SnapshotManagedSets(const Context& c, std::string_view prefix,
                                     const SnapshotOptions& options) override {
    return backend_.SnapshotManagedSets(c, prefix, options);
  }

 private:
  CommandRunner runner_;
  ToolVersions versions_;
  SelfExcludeChecks checks_;
  IpsetBackend backend_;
};

// The ipset backend on the real tools; `clock` must outlive it.
inline std::unique_ptr<Backend> MakeIpsetBackendForTest(const Clock& clock = SystemClock()) {
  return std::make_unique<OwningIpsetBackend>(clock);
}

}  // namespace sv::firewall::testing
