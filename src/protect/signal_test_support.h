// Test support for signal analysis: a temporary directory with real script files, a settings
// record built from `protect` JSON, and an analyzer whose calls out are recorded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "core/settings.h"
#include "protect/signal_analysis.h"

namespace sv::protect::testing {

// Owns a fresh directory under /tmp that is removed, with everything in it, when the object is
// destroyed. Removal errors are absorbed by the error_code.
class ScriptDir {
 public:
  ScriptDir() {
    std::string tmpl = "/tmp/svsignal-XXXXXX";
    // mkdtemp rewrites the XXXXXX in `tmpl` in place, which is why `tmpl` is copied only
    // afterwards. On failure the EXPECT records a test failure, but construction still completes.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Writes `content` to `rel` (parents made) and returns the full path.
  std::string Write(const std::string& rel, const std::string& content) const {
    const std::string full = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lowercase hex of the SHA-256 digest, 64 characters long, two per byte with the high nibble
// first: byte 0xa3 gives "a3".
inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// An analyzer over real files, with the filters, the process registry and the scan bases as
// recording stand-ins.
class AnalyzerBed {
 public:
  explicit AnalyzerBed(const std::string& scan_base) : scan_base_(scan_base) {
    // Settings are installed before the deps exist, so the analyzer never sees a null settings
    // snapshot.
    SetSettings("{}", false);
    SignalAnalyzerDeps deps;
    deps.clock = &clock;
    deps.settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    deps.rules = &rules;
    deps.is_known_malicious = [this](std::string_view hex) {
      std::lock_guard lock(mu_);
      return malicious.count(std::string(hex)) > 0;
    };
    deps.is_known_clean = [this](std::string_view hex) {
      std::lock_guard lock(mu_);
      return clean.count(std::string(hex)) > 0;
    };
    // Every pid has a state, and the JSON carries only the pid: pid 5 gives {"pid":5}.
    deps.process_state = [](int64_t pid) -> std::optional<std::string> {
      return "{\"pid\":" + std::to_string(pid) + "}";
    };
    // Each association is recorded in call order, so tests can check both the pid and the hash.
    deps.associate_sha256 = [this](int64_t pid, const std::string& hex) {
      std::lock_guard lock(mu_);
      associated.emplace_back(pid, hex);
    };
    deps.in_scan_base = [this](std::string_view p) {
      // The base must be followed by a slash. With base "/b", "/b/x.php" matches, but "/bx/y" and
      // "/b" itself do not.
      return p.substr(0, scan_base_.size() + 1) == scan_base_ + "/";
    };
    analyzer = std::make_unique<SignalAnalyzer>(std::move(deps));
  }

  // `protect` is the group's JSON; `allowed` is `quarantine_globally_enabled`.
  void SetSettings(const std::string& protect, bool allowed) {
    auto s = std::make_shared<SorvelSettings>();
    s->protect.received = protect;
    // `allowed` only toggles quarantine_globally_enabled; every other auto-remediation member
    // stays unset.
    s->auto_remediation.json = allowed ? R"({"quarantine_globally_enabled":true})" : "{}";
    // Fixed file-size bounds: 7 bytes minimum and 1 << 20 = 1048576 bytes maximum.
    s->min_file_size_bytes = 7;
    s->max_file_size_bytes = 1 << 20;
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }

  FakeClock clock;
  SignalRuleSet rules;
  std::set<std::string> malicious;
  std::set<std::string> clean;
  std::vector<std::pair<int64_t, std::string>> associated;
  std::unique_ptr<SignalAnalyzer> analyzer;

 private:
  std::string scan_base_;
  std::mutex mu_;
  std::shared_ptr<const SorvelSettings> settings_;
};

// A stream origin with valid peer credentials; the gid is set equal to the uid, and the pid
// defaults to 1234.
inline MessageOrigin StreamPeer(uint32_t uid, pid_t pid = 1234) {
  MessageOrigin o;
  o.stream = true;
  o.peer = PeerCredentials{.pid = pid, .uid = uid, .gid = uid};
  return o;
}

}  // namespace sv::protect::testing
