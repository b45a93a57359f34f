#include "scan/scan_settings.h"

#include <gtest/gtest.h>

namespace sv::scan {
namespace {

// The retry budget of content reads: a high-throughput scan gives up after its own budget (5 s
// when the agent sets none); other scans leave it to the file layer's agent-wide budget.
TEST(ScanSettingsTest, ContentReadRetryBudget) {
  struct Case {
    const char* name;
    bool high_throughput;
    int64_t agent_budget_ms;
    int64_t agent_high_throughput_budget_ms;
    int64_t want_ms;
  };
  const std::vector<Case> cases = {
      {"high throughput, unset", true, 0, 0, 5000},
      {"high throughput, unset, agent budget set", true, 60'000, 0, 5000},
      {"high throughput, set", true, 60'000, 750, 750},
      {"normal scan", false, 60'000, 750, 0},
      {"normal scan, nothing set", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SorvelSettings agent;
    CheckSetDefault(agent);
    agent.blocking_io_max_retry_ms = c.agent_budget_ms;
    agent.blocking_io_max_retry_ms_high_throughput = c.agent_high_throughput_budget_ms;
    ScanSettings s;
    s.high_throughput = c.high_throughput;
    const auto got = std::chrono::duration_cast<std::chrono::milliseconds>(
        s.ContentOptions(agent).block_io_max_duration);
    EXPECT_EQ(got.count(), c.want_ms);
  }
}

}  // namespace
}  // namespace sv::scan
