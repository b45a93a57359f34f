/*
 * Caches the host's canonical addresses in an atomic shared pointer with an atomic refresh
 * deadline; readers check the deadline without a lock, and only a thread that refreshes takes
 * refresh_mu_.
 */
#include "firewall/block_host_addresses.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "firewall/temp_sets.h"
#include "os/interface_addresses.h"

namespace sv::firewall {
namespace {

constexpr Duration kValidFor = std::chrono::seconds(60);
constexpr Duration kRetryAfter = std::chrono::seconds(10);

// Gives the nanosecond count of a monotonic time point, so the deadline fits in an atomic int64.
int64_t Ns(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A null reader falls back to ReadInterfaceAddresses; the list starts empty and the deadline
// starts at the lowest value, so the first Get reads.
HostAddressCache::HostAddressCache(const Clock& clock, Reader reader)
    : clock_(clock),
      reader_(reader ? std::move(reader) : Reader(ReadInterfaceAddresses)),
      addresses_(std::make_shared<const std::vector<std::string>>()) {}

std::shared_ptr<const std::vector<std::string>> HostAddressCache::Get() {
  int64_t now = Ns(clock_.MonotonicNow());
  if (now < next_refresh_ns_.load()) return addresses_.load();
  std::lock_guard lock(refresh_mu_);
  // Checked again under the lock: a thread that waited here while another refreshed returns that
  // result instead of reading a second time.
  now = Ns(clock_.MonotonicNow());
  if (now < next_refresh_ns_.load()) return addresses_.load();
  SysResult<std::vector<std::string>> read = reader_();
  if (!read.ok()) {
    PostCounter("firewall_host_addrs_read_failed");
    // The previous list stays in force; only the deadline moves, by kRetryAfter.
    next_refresh_ns_.store(now + kRetryAfter.count());
    return addresses_.load();
  }
  std::vector<std::string> canonical;
  for (const std::string& a : read.value()) {
    // Entries that CanonicalAddress rejects are dropped.
    if (std::optional<std::string> c = CanonicalAddress(a)) canonical.push_back(std::move(*c));
  }
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(canonical));
  addresses_.store(fresh);
  next_refresh_ns_.store(now + kValidFor.count());
  return fresh;
}

bool HostAddressCache::Contains(std::string_view address) {
  std::shared_ptr<const std::vector<std::string>> all = Get();
  // This is an exact text match, so the caller must pass the canonical form.
  return std::find(all->begin(), all->end(), address) != all->end();
}

void HostAddressCache::Clear() {
  std::lock_guard lock(refresh_mu_);
  addresses_.store(std::make_shared<const std::vector<std::string>>());
  // Done under refresh_mu_, so it waits for any refresh in progress instead of being overwritten
  // by it.
  next_refresh_ns_.store(std::numeric_limits<int64_t>::min());
}

}  // namespace sv::firewall
