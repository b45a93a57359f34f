/*
 * Parses "<word> vX.Y[.Z]" out of tool output, compares component lists, and caches the --version
 * result of each tool that was found. Detect is the single source for IsSufficient and
 * VersionLogField. A tool that was not found is not cached, so it is looked up again on the next
 * call. CachedProbe keeps one boolean answer until the clock passes its expiry, or until Forget
 * clears it.
 */
#include "firewall/tool_version.h"

#include "base/context.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at `pos`; false when there are none.
bool TakeNumber(std::string_view text, size_t& pos, int& out) {
  size_t start = pos;
  int64_t v = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    if (v < 1000000000) v = v * 10 + (text[pos] - '0');
    ++pos;
  }
  out = static_cast<int>(v);
  return pos > start;
}

}  // namespace

Result<std::vector<int>> ParseToolVersion(std::string_view word, std::string_view short_name,
                                          std::string_view text) {
  std::string prefix = std::string(word) + " v";
  // Each occurrence of the prefix is tried in turn, so a malformed match such as "nftables vX"
  // does not hide a later valid one. Major and minor are required; patch is optional.
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    size_t pos = at + prefix.size();
    std::vector<int> parts(2);
    if (!TakeNumber(text, pos, parts[0]) || pos >= text.size() || text[pos] != '.') continue;
    ++pos;
    if (!TakeNumber(text, pos, parts[1])) continue;
    int patch;
    // Reading the patch through `after` means a trailing dot without digits is ignored: "nftables
    // v1.0.6" gives {1,0,6}, and "v1.0." gives {1,0}.
    size_t after = pos + 1;
    if (pos < text.size() && text[pos] == '.' && TakeNumber(text, after, patch)) {
      parts.push_back(patch);
    }
    return parts;
  }
  return FirewallError(kInvalidInput, "failed to parse " + std::string(short_name) +
                                          " version from: " + std::string(text));
}

// {1,0} and {1,0,0} compare equal. {1,0,6} against {1,1} gives -1.
int CompareVersions(const std::vector<int>& a, const std::vector<int>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = i < a.size() ? a[i] : 0;
    int y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The lock is released while the tool runs, so two first callers may both run --version; emplace
// keeps whichever result is stored first. A found tool is cached even when its version run failed.
ToolVersion ToolVersions::Detect(std::string_view name) {
  {
    MutexLock lock(mu_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  ToolVersion v;
  v.path = runner_.ResolveBinary(name);
  if (v.path.empty()) return v;
  v.available = true;
  CommandRun run = runner_.RunCapture(Context(), name, {"--version"});
  std::string_view out = TrimBlanks(run.stdout_data);
  v.raw_output = std::string(out.empty() ? TrimBlanks(run.stderr_data) : out);
  if (!run.status.ok()) v.error = run.status.error();
  MutexLock lock(mu_);
  cache_.emplace(std::string(name), v);
  return v;
}

bool ToolVersions::IsSufficient(std::string_view name, std::string_view word,
                                const std::vector<int>& minimum) {
  ToolVersion v = Detect(name);
  if (!v.available) return false;
  if (v.error) {
    LogDebug("firewall: failed to get tool version, treating as insufficient",
             {{"cmd", std::string(name)}, {"error", *v.error}, {"raw_output", v.raw_output}});
    return false;
  }
  // Only changes the name shown in the parse error.
  std::string short_name = word == "nftables" ? "nft" : std::string(word);
  Result<std::vector<int>> parsed = ParseToolVersion(word, short_name, v.raw_output);
  if (!parsed.ok()) {
    LogDebug("firewall: failed to parse tool version, treating as insufficient",
             {{"cmd", std::string(name)}, {"error", parsed.error()}, {"raw_output", v.raw_output}});
    return false;
  }
  if (CompareVersions(parsed.value(), minimum) < 0) {
    auto text = [](const std::vector<int>& parts) {
      std::string s;
      for (int p : parts) s += (s.empty() ? "" : ".") + std::to_string(p);
      return s;
    };
    LogDebug("firewall: tool version is below minimum requirement",
             {{"cmd", std::string(name)},
              {"detected_version", text(parsed.value())},
              {"minimum_version", text(minimum)}});
    return false;
  }
  return true;
}

LogField ToolVersions::VersionLogField(std::string_view name) {
  ToolVersion v = Detect(name);
  // If there is no '/', rfind returns npos and npos + 1 wraps to 0, so the whole name is kept.
  std::string n(name.substr(name.rfind('/') + 1));
  if (!v.available) return LogField(n + "_available", false);
  if (v.error) return LogField(n + "_version_error", ErrorMessage(*v.error));
  return LogField(n + "_version_raw", v.raw_output);
}

// Reader fast path first. The writer path checks again because another caller may have refreshed
// the value in between. expiry_ is empty before the first Get and after Forget, which forces a
// probe run.
bool CachedProbe::Get() {
  {
    ReaderMutexLock lock(mu_);
    if (expiry_ && clock_.MonotonicNow() < *expiry_) return value_;
  }
  WriterMutexLock lock(mu_);
  if (expiry_ && clock_.MonotonicNow() < *expiry_) return value_;
  value_ = probe_();
  expiry_ = clock_.MonotonicNow() + validity_;
  return value_;
}

void CachedProbe::Forget() {
  WriterMutexLock lock(mu_);
  expiry_.reset();
}

}  // namespace sv::firewall
