/*
 * Turns deposit bodies from the extension into file states for the file-state collator. Handle
 * decodes the body, rejects relative paths and paths with "..", resolves the canonical path and
 * applies the exclusions. Process then stats the file, applies the ingress filter and skips files
 * handled in the last ten minutes. It builds the file state, drops unchanged or known-clean files
 * and sends the rest with the deposit JSON attached. The device:inode stamp cache is the only
 * state shared between threads, guarded by stamp_mu_.
 */
#include "protect/deposit_handler.h"

#include <climits>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "protect/direct_message.h"
#include "protect/signal_message.h"
#include "scan/scan_bases.h"

namespace sv::protect {
namespace {

using nlohmann::json;
// Error tag passed to every JSON read of a deposit.
constexpr std::string_view kMalformed = "protect_deposit_malformed";

// Every '/'-separated segment is tested, including the empty one after a trailing slash; the loop
// ends when start passes the end. "/a/../b" is true, "/a/..b" is false.
bool HasDotDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Matches the root itself or anything below it: "/proc" and "/proc/1" match, "/procfs" does not.
bool UnderSystemTree(std::string_view path) {
  for (std::string_view root : {"/proc", "/sys", "/dev"}) {
    if (path == root || path.substr(0, root.size() + 1) == std::string(root) + "/") return true;
  }
  return false;
}

// "/var/www/x.php" gives "/var/www". "/x.php" and a path with no slash both give "/".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Keyed on the file's identity, not its path, so two paths to the same inode share one stamp.
std::string StampKey(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

// A missing member keeps its default. An error from any read ends the decode with that error.
Result<DepositMessage> DecodeDeposit(std::string_view body) {
  auto parsed = ParseJson(body, kMalformed);
  if (!parsed.ok()) return parsed.error();
  const json& j = parsed.value();
  if (!j.is_object()) return JsonKindError("deposit", "object", j, kMalformed);
  DepositMessage d;
  for (auto [key, slot] :
       {std::pair{"path", &d.path}, std::pair{"mode", &d.mode}, std::pair{"php", &d.php},
        std::pair{"sapi", &d.sapi}, std::pair{"protect", &d.protect}, std::pair{"ip", &d.ip},
        std::pair{"url", &d.url}}) {
    auto v = GetString(j, key, kMalformed);
    if (!v.ok()) return v.error();
    if (v.value()) *slot = std::move(*v.value());
  }
  for (auto [key, slot] : {std::pair{"sbi", &d.sbi}, std::pair{"fi", &d.fi},
                           std::pair{"pid", &d.pid}, std::pair{"size", &d.size}}) {
    auto v = GetInteger<int64_t>(j, key, kMalformed);
    if (!v.ok()) return v.error();
    if (v.value()) *slot = *v.value();
  }
  auto is_new = GetBool(j, "new", kMalformed);
  if (!is_new.ok()) return is_new.error();
  // An absent "new" means false.
  d.is_new = is_new.value().value_or(false);
  auto bt = GetArray(j, "backtrace", kMalformed);
  if (!bt.ok()) return bt.error();
  // An absent backtrace stays null, which IsIgnorableDeposit treats as not ignorable.
  if (bt.value() != nullptr) d.backtrace = *bt.value();
  return d;
}

// Members are written in a fixed order. "new" is left out when false, and ip and url are left out
// when empty.
std::string DepositMessage::ToCloudJson(int64_t backtrace_size_limit) const {
  JsonWriter w;
  w.BeginObject();
  w.Member("sbi", sbi);
  w.Member("fi", fi);
  w.Member("path", path);
  w.Member("pid", pid);
  w.Member("mode", mode);
  w.Member("size", size);
  w.BoolOmitFalse("new", is_new);
  w.Member("php", php);
  w.Member("sapi", sapi);
  w.Member("protect", protect);
  w.StringOmitEmpty("ip", ip);
  w.StringOmitEmpty("url", url);
  WriteCutBacktrace(w, backtrace, backtrace_size_limit);
  w.EndObject();
  return w.str();
}

// Only a first frame that is fopen with exactly two string arguments, in a mode starting with "r+"
// (for example "r+b"), can qualify. Then the deposit is ignorable if a wordfence plugin file
// writes into the wordfence plugin tree, or if the opened path lies under /wp-content/wflogs/.
// Both paths are cleaned before matching.
bool IsIgnorableDeposit(const DepositMessage& d) {
  if (!d.backtrace.is_array() || d.backtrace.empty()) return false;
  const json& first = d.backtrace[0];
  if (!first.is_object()) return false;
  const json* fn = FindMember(first, "function");
  const json* args = FindMember(first, "args");
  if (fn == nullptr || *fn != "fopen" || args == nullptr || !args->is_array() ||
      args->size() != 2 || !(*args)[0].is_string() || !(*args)[1].is_string()) {
    return false;
  }
  if (d.mode.rfind("r+", 0) != 0) return false;
  const std::string opened = CleanFilePath(d.path);
  const json* file = FindMember(first, "file");
  const std::string caller = file != nullptr && file->is_string()
                                 ? CleanFilePath(file->get<std::string>())
                                 : std::string();
  if (caller.find("/wp-content/plugins/wordfence") != std::string::npos &&
      opened.find("/wp-content/plugins/wordfence/") != std::string::npos) {
    return true;
  }
  return opened.find("/wp-content/wflogs/") != std::string::npos;
}

// The tests run in this order: fixed directory names, the high-throughput pattern, the ignorable
// fopen case, system trees, then the scan base of the containing directory. "/var/www/cache/a.php"
// stops at "/cache/". With no scan_bases function the list of bases is empty.
bool DepositProcessor::ShouldBeExcluded(const DepositMessage& d, const std::string& canonical,
                                        const DepositSettings& s) const {
  for (std::string_view part : {"/log/", "/cache/", "/tmp/", "/wflogs/"}) {
    if (canonical.find(part) != std::string::npos) return true;
  }
  if (s.high_throughput_exclusion && RE2::PartialMatch(canonical, *s.high_throughput_exclusion)) {
    return true;
  }
  if (IsIgnorableDeposit(d)) return true;
  if (UnderSystemTree(canonical)) return true;
  const std::vector<SorvelConfig> bases =
      deps_.scan_bases ? deps_.scan_bases() : std::vector<SorvelConfig>{};
  return scan::FindScanBase(bases, DirOf(canonical)) == nullptr;
}

// Every body is counted before decoding. The settings pointer is taken once, so a deposit is
// judged against one settings snapshot, which stays alive until Handle returns.
void DepositProcessor::Handle(const Context& ctx, std::string_view body) {
  PostCounter("protect_deposit");
  auto decoded = DecodeDeposit(body);
  if (!decoded.ok()) {
    PostCounter("protect_deposit_malformed");
    LogWarning("unmarshaling deposit from protect",
               {{"body", std::string(body)}, {"error", decoded.error().details}});
    return;
  }
  DepositMessage d = std::move(decoded).value();
  const std::shared_ptr<const DepositSettings> s = deps_.settings();
  // A relative path or one with ".." names no file the extension can vouch for.
  if (d.path.empty() || d.path[0] != '/' || HasDotDotSegment(d.path)) {
    PostCounter("protect_deposit_excluded");
    return;
  }
  // Links are followed here, so the exclusions and the scan-base test see the real target.
  auto canonical = deps_.canonical(d.path);
  if (!canonical.ok()) {
    PostCounter("protect_deposit_file_unavailable");
    LogTrace("unable to resolve file in protect (possible fast-moving file)", {{"path", d.path}});
    return;
  }
  if (ShouldBeExcluded(d, canonical.value(), *s)) {
    PostCounter("protect_deposit_excluded");
    return;
  }
  Process(ctx, std::move(d), canonical.value(), *s);
}

bool DepositProcessor::RecentlyHandled(const struct stat& st) {
  std::lock_guard lock(stamp_mu_);
  auto at = stamps_.Get(StampKey(st));
  // A stamp counts only if it is younger than kRecentlyHandled (600 s).
  return at && deps_.clock->WallNow() - *at < kRecentlyHandled;
}

void DepositProcessor::Stamp(const struct stat& st) {
  std::lock_guard lock(stamp_mu_);
  stamps_.Add(StampKey(st), deps_.clock->WallNow());
}

void DepositProcessor::Process(const Context& ctx, DepositMessage d, const std::string& canonical,
                               const DepositSettings& s) {
  // lstat on the canonical path does not follow a final link.
  auto st = deps_.lstat(canonical);
  if (!st.ok()) {
    PostCounter("protect_deposit_file_unavailable");
    LogTrace("unable to resolve file in protect (possible fast-moving file)", {{"path", d.path}});
    return;
  }
  // The cloud JSON reports the resolved path, not the one the extension sent.
  d.path = canonical;
  // Only a regular file is read: a device or FIFO could block or stream without end.
  if (!S_ISREG(st.value().st_mode) || !deps_.ingress || !deps_.ingress(st.value(), canonical)) {
    PostCounter("protect_deposit_failed_filter");
    LogTrace("deposit failed ingress filter", {{"path", canonical}});
    // Only a regular file over a positive size limit counts as large. Such a file is reported at
    // most once per stamp period, as "bad_file", with a file built from its stat and no prior
    // state. Devices and other non-regular files are never reported.
    const bool large = S_ISREG(st.value().st_mode) && s.max_file_size_bytes > 0 &&
                       st.value().st_size > s.max_file_size_bytes;
    if (s.report_large_files_high_throughput && large && !RecentlyHandled(st.value())) {
      DepositFileItem item;
      item.file = file::NewAgentFileFromStat(canonical, st.value());
      Stamp(st.value());
      item.deposit_json = d.ToCloudJson(s.backtrace_size_limit);
      item.error = "bad_file";
      if (!(deps_.closed && deps_.closed()) && deps_.send) deps_.send(ctx, std::move(item));
    }
    return;
  }
  // The stamp is set before the state is built, so a file whose state fails or is unchanged is
  // still skipped for the next ten minutes.
  if (RecentlyHandled(st.value())) return;
  Stamp(st.value());
  auto state = deps_.build_state(ctx, canonical, st.value());
  if (!state.ok()) {
    LogTrace("unable to resolve file in protect (possible fast-moving file)", {{"path", d.path}});
    return;
  }
  DepositFileState& fs = state.value();
  // A previous state without a hash counts as none.
  if (fs.prior != nullptr && !fs.prior->hash.sha256.empty() &&
      fs.prior->hash.sha256 == fs.current.hash.sha256) {
    return;
  }
  if (deps_.is_known_clean && deps_.is_known_clean(fs.current.hash.sha256)) {
    PostCounter("protect_deposit_known_clean");
    return;
  }
  DepositFileItem item;
  item.deposit_json = d.ToCloudJson(s.backtrace_size_limit);
  // The deposit JSON is built first, then dropped if the deps report closed. send may block until
  // the collator takes the item.
  if (deps_.closed && deps_.closed()) return;
  item.file = std::move(fs.current);
  item.prior = std::move(fs.prior);
  if (deps_.send) deps_.send(ctx, std::move(item));
}

}  // namespace sv::protect
