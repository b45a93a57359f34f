// The host description sent at every registration (AgentInfo): host name, architecture, the
// kernel's identification, the distribution's name, family and version, and the `config`
// group. The distribution is read from os-release under a root directory so tests can feed
// fixtures; the kernel's identification is parsed from a utsname value for the same reason.
//
// Thread safety: the functions hold no state.
#pragma once

#include <sys/utsname.h>

#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "core/settings.h"

namespace sv {

struct OSInfo {
  std::string kernel;    // uname release
  std::string build;     // uname version
  std::string platform;  // uname system name
  std::string name;      // distribution id
  std::string family;    // distribution family
  std::string version;   // distribution version
  std::string full;      // "<name> <version>", trimmed

  void ToJson(JsonWriter& w) const;
};

struct HostInfo {
  std::string hostname;
  std::string architecture;
  OSInfo os;

  void ToJson(JsonWriter& w) const;
};

struct AgentInfo {
  std::string fingerprint;
  HostInfo host;
  ConfigGroup config;

  void ToJson(JsonWriter& w) const;
};

// Writes the `config` group: `path`, `tags`, and `config` only when not empty.
void WriteConfigGroup(JsonWriter& w, const ConfigGroup& config);

struct Distribution {
  std::string name;
  std::string family;
  std::string version;
};

// Parses os-release text: `name` is ID, `version` is VERSION_ID, and `family` follows the
// distribution's lineage (ID_LIKE, mapped onto the usual family names).
Distribution ParseOsRelease(std::string_view text);

// Reads <root>/etc/os-release, falling back to <root>/usr/lib/os-release. Empty on failure.
Distribution ReadDistribution(const std::string& root);

// Fills the kernel fields of `os` and the architecture from a utsname value.
void ApplyUname(const struct utsname& uts, HostInfo& host);

// The host description without the fingerprint; `root` is "/" in production.
AgentInfo GetAgentInfo(const ConfigGroup& config, const std::string& root = "/");

}  // namespace sv
