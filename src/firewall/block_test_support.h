// Test helpers for temporary blocks: a recording stand-in for `nft` (a script in a scratch tool
// directory that answers the probes, appends every batch it is fed to a file and fails the
// batches of sets listed in "fail_sets"), a Firewall that drives it, and a temporary-set
// registry over that Firewall.
#pragma once

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "firewall/firewall.h"
#include "firewall/temp_sets.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace sv::firewall::testing {

class RecordingNft {
 public:
  explicit RecordingNft(const Clock& clock) {
    dir_.AddScript("nft", "D='" + dir_.path() + "'\n" + R"(
if [ "$1" = "--version" ]; then echo "nftables v1.0.6"; exit 0; fi
if [ "$1" = "-f" ]; then
  batch=$(cat)
  if [ -f "$D/fail_sets" ]; then
    for s in $(cat "$D/fail_sets"); do
      case "$batch" in *" $s "*) echo "Error: Could not process rule: Invalid argument" >&2; exit 1;; esac
    done
  fi
  printf '%s\n' "$batch" >> "$D/batches"
  exit 0
fi
echo "$*" >> "$D/calls"
exit 0)");
    FirewallOptions options;
    options.tool_dirs = {dir_.path()};
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock, options);
  }

  Firewall& firewall() { return *firewall_; }

  // Every batch fed so far, one per element of the result.
  std::vector<std::string> Batches() const {
    std::vector<std::string> out;
    std::istringstream in(dir_.Read("batches"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  void FailSet(const std::string& set) const {
    std::ofstream(dir_.path() + "/fail_sets", std::ios::app) << set << "\n";
  }

 private:
  ToolDir dir_;
  std::unique_ptr<Firewall> firewall_;
};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace sv::firewall::testing
