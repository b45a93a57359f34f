// The host's own addresses, for the safety rule that never blocks the host itself. Reading the
// interface list costs a netlink round trip, so a successful read is kept for 60 seconds; a
// failed read keeps the previous addresses, posts "firewall_host_addrs_read_failed" and is
// retried after 10 seconds. Addresses are canonical text (IPv4-mapped forms as IPv4).
//
// Ownership: keeps a reference to the clock. Blocking: Get may read the interface list.
// Thread safety: every method may be called from any thread; readers of a fresh set never wait
// for a refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "os/sys_error.h"

namespace sv::firewall {

class HostAddressCache {
 public:
  using Reader = std::function<SysResult<std::vector<std::string>>()>;

  // `reader` null: the host's interfaces.
  explicit HostAddressCache(const Clock& clock, Reader reader = nullptr);

  // The current addresses, refreshed first when due; empty before any successful read.
  std::shared_ptr<const std::vector<std::string>> Get();
  // True when the address (canonical form) is one of the host's own.
  bool Contains(std::string_view address);
  // Forgets the addresses, so the next Get reads again (the firewall wipe).
  void Clear();

 private:
  const Clock& clock_;
  Reader reader_;
  std::mutex refresh_mu_;  // one refresh at a time
  std::atomic<std::shared_ptr<const std::vector<std::string>>> addresses_;
  // Monotonic nanoseconds; the lowest value means "read at once".
  std::atomic<int64_t> next_refresh_ns_{std::numeric_limits<int64_t>::min()};
};

}  // namespace sv::firewall
