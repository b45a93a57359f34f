/*
 * Parses allow and ignore entries into inclusive spans of one family, with IPv4-mapped IPv6 folded
 * into IPv4 on both sides, so coverage is two byte comparisons. The shadow check turns each
 * snapshot set into a candidate holding its spans and its name's priority. It then gives each
 * placement the first candidate, in snapshot order, that ranks at or above the placement's set and
 * covers the address.
 */
#include "firewall/allow_shadowing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Comparison looks at v6 first, then the bytes in network order, so within one family it follows
// numeric address order.
struct Addr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
  int Bits() const { return v6 ? 128 : 32; }
  auto operator<=>(const Addr&) const = default;
};

// An address, with an IPv4-mapped IPv6 address turned into IPv4.
std::optional<Addr> ParseAddr(std::string_view text) {
  std::string s(TrimBlanks(text));
  Addr a;
  // For IPv4, inet_pton fills only the first 4 bytes and the rest stay zero; for IPv6 it fills all
  // 16.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  // These are the 80 zero bits and 16 one bits that begin an IPv4-mapped address; the last 4 bytes
  // move to the front and the rest are cleared, so the result equals the plain IPv4 Addr.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

Addr Masked(Addr a, int bits) {
  for (int i = 0; i < 16; ++i) {
    // Keeps the top `keep` bits of byte i; with bits 20, byte 2 gets keep 4 and mask 0xf0 (0xff00
    // >> 4, truncated), byte 3 gets 0 and mask 0x00, and bytes 0 and 1 stay whole.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    a.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return a;
}

// An inclusive range of one family; a prefix is a range from its masked base.
struct Span {
  Addr lo, hi;
  bool Covers(const Addr& a) const { return a.v6 == lo.v6 && lo <= a && a <= hi; }
};

std::optional<Span> ParseEntry(std::string_view entry) {
  entry = TrimBlanks(entry);
  if (size_t dash = entry.find('-'); dash != std::string_view::npos) {
    std::optional<Addr> lo = ParseAddr(entry.substr(0, dash));
    std::optional<Addr> hi = ParseAddr(entry.substr(dash + 1));
    if (!lo || !hi || lo->v6 != hi->v6 || *hi < *lo) return std::nullopt;
    return Span{*lo, *hi};
  }
  size_t slash = entry.find('/');
  std::optional<Addr> base = ParseAddr(entry.substr(0, slash));
  if (!base) return std::nullopt;
  if (slash == std::string_view::npos) return Span{*base, *base};
  std::string_view len = entry.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // A mapped IPv6 network "::ffff:a.b.c.d/n" covers the IPv4 network of n - 96 bits.
  bool mapped = !base->v6 && entry.substr(0, slash).find(':') != std::string_view::npos;
  if (mapped) bits -= 96;
  if (bits < 0 || bits > base->Bits()) return std::nullopt;
  Span s{Masked(*base, bits), Masked(*base, bits)};
  // Sets every host bit of hi; for an IPv4 /24 that is bits 24 to 31, the whole last byte.
  for (int i = bits; i < base->Bits(); ++i)
    s.hi.bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return s;
}

struct AllowCandidate {
  std::string name;
  bool is_ipv6 = false;
  int64_t priority = 0;
  std::vector<Span> spans;
};

}  // namespace

std::optional<bool> AllowEntryCovers(std::string_view entry, std::string_view address) {
  std::optional<Span> span = ParseEntry(entry);
  std::optional<Addr> addr = ParseAddr(address);
  if (!span || !addr) return std::nullopt;
  return span->Covers(*addr);
}

std::map<std::string, std::string> ShadowedByHigherPriorityAllow(
    const Context& ctx, Backend& backend, const std::map<std::string, BlockedSet>& placements) {
  std::map<std::string, std::string> out;
  if (placements.empty()) return out;
  SnapshotOptions options;
  options.with_entries = true;
  options.entry_actions = {std::string(kActionAllow), std::string(kActionIgnore)};
  SnapshotResult snap = backend.SnapshotManagedSets(ctx, "sv.", options);
  if (!snap.status.ok()) {
    LogDebug("firewall: shadow check snapshot incomplete",
             {{"error", ErrorMessage(snap.status.error())}});
    // A partial snapshot still holds usable sets; any other error shadows nothing.
    if (snap.status.error().code != kSnapshotIncomplete) return out;
  }
  std::vector<AllowCandidate> candidates;
  for (const ManagedSetSnapshot& s : snap.sets) {
    if (s.action != kActionAllow && s.action != kActionIgnore) continue;
    std::optional<ManagedSetName> name = ParseManagedSetName(s.descriptor.name);
    if (!name) continue;
    AllowCandidate c{s.descriptor.name, s.descriptor.is_ipv6, name->priority, {}};
    for (const SetIP& e : s.entries) {
      std::optional<Span> span = ParseEntry(e.ip);
      if (!span) {
        LogDebug("firewall: unparseable set entry ignored in shadow check",
                 {{"set", s.descriptor.name}, {"entry", e.ip}});
        continue;
      }
      c.spans.push_back(*span);
    }
    if (!c.spans.empty()) candidates.push_back(std::move(c));
  }
  for (const auto& [address, placed] : placements) {
    std::optional<ManagedSetName> target = ParseManagedSetName(placed.set_name);
    std::optional<Addr> addr = ParseAddr(address);
    if (!target || !addr) continue;
    for (const AllowCandidate& c : candidates) {
      // A lower priority number means higher precedence, so only sets at or above the placement's
      // rank can shadow it; Span::Covers also rejects the other family.
      if (c.priority > target->priority) continue;
      bool covered = false;
      for (const Span& span : c.spans) covered = covered || span.Covers(*addr);
      if (!covered) continue;
      out[address] = c.name;
      break;
    }
  }
  return out;
}

}  // namespace sv::firewall
