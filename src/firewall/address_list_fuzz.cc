// Fuzz target: an address-list body read as it arrives from the network. The first byte picks the
// family and where the body is cut into two chunks; the rest is the body, sent with its true
// SHA-256 so that the lines are parsed. Whatever the bytes, the list either fails with an error or
// holds only entries of its family, each once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/fake_clock.h"
#include "base/hex.h"
#include "firewall/address.h"
#include "firewall/address_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ipv6 = data[0] & 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = body.empty() ? 0 : (data[0] >> 1) % (body.size() + 1);

  sv::FakeClock clock;
  sv::firewall::AddressListReader reader(ipv6, clock, clock.MonotonicNow() + std::chrono::hours(1));
  if (!reader.Add(body.substr(0, cut)).ok()) return 0;
  if (!reader.Add(body.substr(cut)).ok()) return 0;
  auto list = reader.Finish(sv::Sha256Hex(body));
  if (!list.ok()) return 0;
  std::set<std::string> seen;
  for (const std::string& entry : list.value()) {
    if (!sv::firewall::ValidateEntryForFamily(entry, ipv6).ok()) std::abort();
    if (!seen.insert(entry).second) std::abort();
  }
  return 0;
}
