/*
 * Keeps, per visitor id, the subset of given addresses that match TCP connections of the calling
 * peer's process. It finds them by reading /proc/<pid>/net/tcp and tcp6, limited to that process's
 * own socket inodes. Verify runs the verifier outside the lock and caches the result with an
 * expiry; Get returns it until then. Settings come from the protect JSON at construction and
 * through ApplySettings afterwards, with small or non-positive values replaced by defaults.
 */
#include "visitors/verified_visitor_cache.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "base/json_reader.h"
#include "os/line_scanner.h"
#include "os/proc_net_tcp.h"
#include "os/proc_socket_inodes.h"

namespace sv::visitors {
namespace {

using nlohmann::json;

constexpr double kRecentRatio = 0.25;
constexpr double kGhostRatio = 0.5;
constexpr size_t kTableBuffer = 64 * 1024;

// IPv4 text is tried first. IPv6 results go through Unmapped, so a mapped address matches its
// plain IPv4 form, as the tcp6 scan below needs.
std::optional<RawAddress> ParseIp(const std::string& text) {
  RawAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.ipv6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a.Unmapped();
  return std::nullopt;
}

std::optional<int64_t> IntMember(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr) return std::nullopt;
  return JsonNumberTruncatedToInt64(*m);
}

// Marks in `seen` the wanted addresses that a row of the table at `path` connects to, counting
// only rows whose socket inode is in `own`. False when the table cannot be opened.
bool ScanTable(const std::string& path, const std::unordered_set<uint64_t>& own,
               const std::unordered_set<RawAddress, RawAddressHash>& wanted,
               std::unordered_set<RawAddress, RawAddressHash>& seen) {
  LineScanOptions opts;
  opts.buffer_size = kTableBuffer;
  opts.skip_overlong = true;
  // The first line of each table is its column header; overlong lines are skipped rather than
  // failing the scan.
  opts.header_lines = 1;
  auto scanned = ScanFileLines(path, opts, [&](std::string_view line) {
    std::array<std::string_view, 10> f;
    if (SplitProcFields(line, f) < f.size()) return true;
    // Field 3 is the connection state in hex; only 01 (established) and 06 (time wait) rows count.
    if (f[3] != "01" && f[3] != "06") return true;
    uint64_t inode = 0;
    auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    // The inode field must parse whole as decimal, which ties the row to a socket the process
    // holds.
    if (ec != std::errc() || end != f[9].data() + f[9].size() || own.count(inode) == 0) {
      return true;
    }
    // Field 2 is the remote address, written as hexadecimal host, colon, port; the port is
    // ignored.
    const size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) return true;
    // A malformed address skips the line.
    std::optional<RawAddress> remote = DecodeProcHost(f[2].substr(0, colon));
    if (!remote) return true;
    const RawAddress plain = remote->Unmapped();
    if (wanted.count(plain) != 0) seen.insert(plain);
    // Returning false stops the scan once every wanted address has been seen.
    return seen.size() < wanted.size();
  });
  return scanned.ok();
}

}  // namespace

VerifiedVisitorSettings VerifiedVisitorSettings::FromProtect(const std::string& protect_json) {
  VerifiedVisitorSettings s;
  if (protect_json.empty()) return s;
  auto parsed = ParseJson(protect_json);
  if (!parsed.ok()) return s;
  const json* rasp = FindMember(parsed.value(), "rasp");
  const json* group = rasp == nullptr ? nullptr : FindMember(*rasp, "verified_visitor_cache");
  // Anything missing or of the wrong type leaves the defaults; max_size and max_age_seconds become
  // 0 when absent.
  if (group == nullptr || !group->is_object()) return s;
  if (const json* e = FindMember(*group, "enabled"); e != nullptr && e->is_boolean()) {
    s.enabled = e->get<bool>();
  }
  s.max_size = IntMember(*group, "max_size").value_or(0);
  s.max_age_seconds = IntMember(*group, "max_age_seconds").value_or(0);
  return s;
}

Result<std::vector<std::string>> VerifyIPsForPID(const std::string& proc_root, pid_t pid,
                                                 const std::vector<std::string>& addresses) {
  // Empty input is returned unchanged without touching /proc; if no text parses as an address, the
  // result is empty.
  if (addresses.empty()) return addresses;
  std::unordered_set<RawAddress, RawAddressHash> wanted;
  bool any_v4 = false;
  bool any_v6 = false;
  for (const std::string& text : addresses) {
    if (auto a = ParseIp(text)) {
      wanted.insert(*a);
      (a->ipv6 ? any_v6 : any_v4) = true;
    }
  }
  if (wanted.empty()) return std::vector<std::string>();

  auto own = ProcessSocketInodes(proc_root, pid);
  if (!own.ok()) {
    return MakeAgentError("proc_net_unreadable", "proc/net: cannot list sockets of pid " +
                                                     std::to_string(pid) + ": " +
                                                     own.error().Message());
  }
  const std::string base = proc_root + "/" + std::to_string(pid) + "/net/";
  std::unordered_set<RawAddress, RawAddressHash> seen;
  bool readable = false;
  if (any_v4) readable = ScanTable(base + "tcp", own.value(), wanted, seen);
  // IPv4 peers of a dual-stack listener appear in tcp6 as mapped addresses.
  if (any_v6 || seen.size() < wanted.size()) {
    // The scan sits on the left of the || so it runs even when tcp was already readable; either
    // file being readable is enough.
    readable = ScanTable(base + "tcp6", own.value(), wanted, seen) || readable;
  }
  if (!readable) {
    return MakeAgentError("proc_net_unreadable", "proc/net: no tcp files readable for pid " +
                                                     std::to_string(pid) + " (process gone?)");
  }
  std::vector<std::string> verified;
  for (const std::string& text : addresses) {
    if (auto a = ParseIp(text); a && seen.count(*a) != 0) verified.push_back(text);
  }
  return verified;
}

VerifiedVisitorCache::VerifiedVisitorCache(const Clock& clock, bool enabled, int64_t size,
                                           Duration ttl, VerifyFn verify)
    : clock_(clock),
      verify_(verify ? std::move(verify)
                     : VerifyFn([](pid_t pid, const std::vector<std::string>& addresses) {
                         return VerifyIPsForPID("/proc", pid, addresses);
                       })),
      cache_(static_cast<size_t>(size < 4 ? kDefaultVerifiedCacheSize : size), kRecentRatio,
             kGhostRatio),
      enabled_(enabled),
      ttl_(ttl > Duration::zero() ? ttl : kDefaultVerifiedEntryTtl) {}

std::unique_ptr<VerifiedVisitorCache> VerifiedVisitorCache::FromSettings(
    const Clock& clock, const VerifiedVisitorSettings& s, VerifyFn verify) {
  return std::make_unique<VerifiedVisitorCache>(clock, s.enabled, s.Size(), s.Ttl(),
                                                std::move(verify));
}

std::optional<std::vector<std::string>> VerifiedVisitorCache::Get(const std::string& visitor_id) {
  std::lock_guard lock(mu_);
  if (!enabled_) return std::nullopt;
  std::optional<Entry> e = cache_.Get(visitor_id);
  if (!e) return std::nullopt;
  // Expiry is strict, as in StateCache; an expired entry is removed so it no longer counts towards
  // Len.
  if (clock_.MonotonicNow() > e->expiry) {
    cache_.Remove(visitor_id);
    return std::nullopt;
  }
  return e->addresses;
}

Result<std::vector<std::string>> VerifiedVisitorCache::Verify(
    const Context& ctx, const std::string& visitor_id, const std::vector<std::string>& addresses,
    const MessagePeer& peer) {
  Duration ttl;
  {
    std::lock_guard lock(mu_);
    // A disabled cache verifies nothing and hands the addresses back exactly as they came.
    if (!enabled_) return addresses;
    ttl = ttl_;
  }
  if (!peer.pid) {
    // No pid and no recorded error yields an empty list rather than an error, so no address
    // passes.
    if (peer.credentials_error.empty()) return std::vector<std::string>();
    return MakeAgentError("peer_credentials_unavailable", peer.credentials_error);
  }
  if (Status st = ctx.Err(); !st.ok()) return st;
  // Verification runs without the lock; failures return here and are never cached.
  ASSIGN_OR_RETURN(std::vector<std::string> verified, verify_(*peer.pid, addresses));
  std::lock_guard lock(mu_);
  // Re-checked because SetEnabled may have run during verification; the expiry counts from after
  // verification finished.
  if (enabled_) cache_.Add(visitor_id, Entry{verified, clock_.MonotonicNow() + ttl});
  return verified;
}

bool VerifiedVisitorCache::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void VerifiedVisitorCache::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  // Unlike StateCache, an unchanged value is still applied, and disabling purges every time.
  enabled_ = enabled;
  if (!enabled) cache_.Purge();
}

void VerifiedVisitorCache::Resize(int64_t size) {
  const size_t want = static_cast<size_t>(size < 4 ? kDefaultVerifiedCacheSize : size);
  std::lock_guard lock(mu_);
  if (want != cache_.Capacity()) cache_.Resize(want);
}

void VerifiedVisitorCache::SetEntryTTL(Duration ttl) {
  // Non-positive lifetimes are ignored and the current one is kept, whereas the constructor would
  // substitute the default.
  if (ttl <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  ttl_ = ttl;
}

size_t VerifiedVisitorCache::Len() const {
  std::lock_guard lock(mu_);
  return cache_.Len();
}

size_t VerifiedVisitorCache::Capacity() const {
  std::lock_guard lock(mu_);
  return cache_.Capacity();
}

void VerifiedVisitorCache::ApplySettings(const json& group) {
  if (!group.is_object()) return;
  if (const json* e = FindMember(group, "enabled"); e != nullptr && e->is_boolean()) {
    SetEnabled(e->get<bool>());
  }
  // Only members that are present are applied; max_size 2 resizes to the default through Resize's
  // below-4 rule.
  if (auto v = IntMember(group, "max_size")) Resize(*v);
  if (auto v = IntMember(group, "max_age_seconds")) {
    // Seconds beyond what a duration holds would overflow; such a lifetime is "forever" anyway.
    constexpr int64_t kMaxSeconds = int64_t{1} << 32;
    SetEntryTTL(std::chrono::seconds(std::min(*v, kMaxSeconds)));
  }
}

}  // namespace sv::visitors
