/*
 * Exercises BackendSelector with fake backends that only report a name and a fixed probe answer
 * while counting their probes, checking the preference order, the once-only selection under
 * concurrent Active calls, and which backends Enumerable lists.
 */
#include "firewall/backend_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "firewall/firewall_error.h"

namespace sv::firewall {
namespace {

// A backend whose only behaviour is its name and its probe.
class ProbeOnlyBackend final : public NoopBackend {
 public:
  ProbeOnlyBackend(std::string name, bool available)
      : name_(std::move(name)), available_(available) {}
  // Counts IsAvailable calls; atomic so it may be bumped from any thread.
  std::atomic<int> probes{0};

  bool IsAvailable() override {
    ++probes;
    return available_;
  }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
  bool available_;
};

// One host: which backends answer their probe, and the name PreferredName should then return.
struct Hosts {
  bool nft, firewalld, ipset;
  const char* want;
};

TEST(BackendSelection, PrefersNftThenFirewalldThenIpset) {
  // With none available, the test expects the do-nothing backend's name, "noop".
  Hosts cases[] = {
      {true, true, true, "nft"},   {false, true, true, "firewalld"}, {false, false, true, "ipset"},
      {true, false, false, "nft"}, {false, false, false, "noop"},
  };
  for (const Hosts& h : cases) {
    SCOPED_TRACE(h.want);
    // Registration order differs from preference order on purpose.
    auto nft = std::make_shared<ProbeOnlyBackend>("nft", h.nft);
    auto ipset = std::make_shared<ProbeOnlyBackend>("ipset", h.ipset);
    auto firewalld = std::make_shared<ProbeOnlyBackend>("firewalld", h.firewalld);
    // Registered as nft, ipset, firewalld, so a selector that followed registration order would
    // pick ipset over firewalld in the second case.
    BackendSelector selector({nft, ipset, firewalld});
    Status st = selector.Initialize();
    EXPECT_EQ(selector.PreferredName(), h.want);
    if (std::string_view(h.want) == "noop") {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(ErrorMessage(st.error()),
                "no firewall backend available (neither nftables nor ipset found)");
    } else {
      EXPECT_TRUE(st.ok());
    }
    // Each probe ran at most once, and not at all after the first available one.
    EXPECT_EQ(nft->probes.load(), 1);
    // Worked case {false, true, true}: nft is probed once and fails, firewalld is probed once and
    // wins, and ipset is never probed.
    EXPECT_EQ(firewalld->probes.load(), h.nft ? 0 : 1);
    EXPECT_EQ(ipset->probes.load(), h.nft || h.firewalld ? 0 : 1);
  }
}

TEST(BackendSelection, ChoiceIsMadeOnceEvenUnderConcurrentCalls) {
  auto nft = std::make_shared<ProbeOnlyBackend>("nft", true);
  BackendSelector selector({nft});
  std::vector<std::thread> threads;
  std::atomic<int> nft_seen{0};
  for (int i = 0; i < 8; ++i) {
    // Eight threads call Active at once; only the first into Initialize probes, and the rest wait
    // on the lock and find the stored result.
    threads.emplace_back([&] {
      if (selector.Active()->Name() == "nft") ++nft_seen;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nft_seen.load(), 8);
  EXPECT_EQ(nft->probes.load(), 1);
  // A later Initialize returns the stored status without probing again.
  EXPECT_TRUE(selector.Initialize().ok());
  EXPECT_EQ(nft->probes.load(), 1);
}

TEST(BackendSelection, EnumerableLeavesIpsetOutBesideFirewalld) {
  auto nft = std::make_shared<ProbeOnlyBackend>("nft", false);
  auto firewalld = std::make_shared<ProbeOnlyBackend>("firewalld", true);
  auto ipset = std::make_shared<ProbeOnlyBackend>("ipset", true);
  BackendSelector selector({nft, firewalld, ipset});
  std::vector<std::shared_ptr<Backend>> got = selector.Enumerable();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Name(), "firewalld");
  // With firewalld unavailable, nothing suppresses ipset, so it is the only one listed.
  BackendSelector without({nft, std::make_shared<ProbeOnlyBackend>("firewalld", false), ipset});
  got = without.Enumerable();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Name(), "ipset");
  // Find returns the registered pointer itself and ignores availability, since nft is unavailable
  // here.
  EXPECT_EQ(selector.Find("nft"), nft);
  EXPECT_EQ(selector.Find("zzz"), nullptr);
}

}  // namespace
}  // namespace sv::firewall
