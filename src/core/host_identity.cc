/*
 * Builds the host description sent with the agent's registration and writes it as JSON.
 * GetAgentInfo takes the host name from gethostname, the kernel fields and architecture from uname
 * through ApplyUname, and the distribution through ReadDistribution. ReadDistribution reads
 * os-release under a given root and passes the text to ParseOsRelease. ParseOsRelease splits the
 * lines into a key-value map, unquotes the values, and derives the family from ID and ID_LIKE
 * through Family. The ToJson methods and WriteConfigGroup then emit the nested objects with their
 * members in a fixed order.
 */
#include "core/host_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/log.h"

namespace sv {
namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";

// Strips the kSpaces characters from both ends, so " 7 " gives "7"; an empty or all-space view
// gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// os-release values are shell-like: optionally quoted, with backslash escapes inside quotes.
std::string Unquote(std::string_view v) {
  // Only a value at least two characters long with the same quote at both ends is unquoted, so a
  // lone quote or a mismatched pair is returned as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Inside double quotes a backslash is dropped and the next character kept, so "we\"ird"
      // becomes we"ird; single quotes keep backslashes, and a backslash in the last position is
      // kept.
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::string Family(const std::string& id, const std::string& id_like) {
  // The lineage is ID followed by each space-separated ID_LIKE entry in order; for ID=almalinux
  // and ID_LIKE="rhel centos fedora" it is almalinux, rhel, centos, fedora, and the reverse search
  // below hits fedora first.
  std::vector<std::string> lineage{std::string(Trim(id))};
  std::string_view rest = id_like;
  while (!(rest = Trim(rest)).empty()) {
    size_t e = rest.find_first_of(kSpaces);
    lineage.emplace_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  static const std::map<std::string, std::string, std::less<>> kFamilies = {
      {"debian", "debian"}, {"ubuntu", "debian"}, {"rhel", "rhel"},     {"fedora", "rhel"},
      {"centos", "rhel"},   {"suse", "suse"},     {"opensuse", "suse"}, {"arch", "arch"},
      {"alpine", "alpine"}, {"gentoo", "gentoo"}};
  // The most general ancestor names the family: ID_LIKE lists the closest first.
  for (auto it = lineage.rbegin(); it != lineage.rend(); ++it) {
    if (auto f = kFamilies.find(*it); f != kFamilies.end()) return f->second;
  }
  // When no name is known, the last ID_LIKE entry is returned (ID=foo with ID_LIKE=bar gives bar);
  // with no ID_LIKE the ID is returned untrimmed.
  return lineage.size() > 1 ? lineage.back() : id;
}

std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  // The size check comes before each read, so reading stops once 1 << 20 bytes are held, and the
  // result can exceed that by up to 4095 bytes.
  while (out.size() < (1 << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of file or any other error ends the loop, keeping
    // whatever was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A utsname field up to its first zero byte.
std::string Field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

}  // namespace

void WriteConfigGroup(JsonWriter& w, const ConfigGroup& config) {
  w.BeginObject();
  w.Member("path", config.path);
  w.Key("tags");
  w.BeginArray();
  for (const auto& t : config.tags) w.String(t);
  w.EndArray();
  if (!config.config.empty()) {
    w.Key("config");
    w.BeginArray();
    for (const auto& line : config.config) w.String(line);
    w.EndArray();
  }
  w.EndObject();
}

void OSInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("kernel", kernel);
  w.Member("build", build);
  w.Member("platform", platform);
  w.Member("name", name);
  w.Member("family", family);
  w.Member("version", version);
  w.Member("full", full);
  w.EndObject();
}

void HostInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("hostname", hostname);
  w.Member("architecture", architecture);
  w.Member("os", os);
  w.EndObject();
}

void AgentInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("fingerprint", fingerprint);
  w.Member("host", host);
  w.Key("config");
  WriteConfigGroup(w, config);
  w.EndObject();
}

Distribution ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // A later line with the same key overwrites an earlier one; the key is taken as written up to
    // the first '=', while the value is trimmed and then unquoted.
    values[std::string(line.substr(0, eq))] = Unquote(Trim(line.substr(eq + 1)));
  }
  Distribution d;
  d.name = values["ID"];
  d.version = values["VERSION_ID"];
  d.family = d.name.empty() ? std::string() : Family(d.name, values["ID_LIKE"]);
  return d;
}

Distribution ReadDistribution(const std::string& root) {
  std::string base = root.ends_with('/') ? root : root + "/";
  std::string text = ReadSmallFile(base + "etc/os-release");
  if (text.empty()) text = ReadSmallFile(base + "usr/lib/os-release");
  return ParseOsRelease(text);
}

void ApplyUname(const struct utsname& uts, HostInfo& host) {
  host.architecture = Field(uts.machine, sizeof uts.machine);
  host.os.kernel = Field(uts.release, sizeof uts.release);
  host.os.build = Field(uts.version, sizeof uts.version);
  host.os.platform = Field(uts.sysname, sizeof uts.sysname);
}

AgentInfo GetAgentInfo(const ConfigGroup& config, const std::string& root) {
  AgentInfo info;
  char name[256] = {};
  // The zeroed buffer and the size one short of it keep a terminating zero even if the name is cut
  // short; on failure the host name stays empty.
  if (::gethostname(name, sizeof name - 1) == 0) info.host.hostname = name;
  struct utsname uts;
  if (::uname(&uts) == 0) {
    ApplyUname(uts, info.host);
  } else {
    // A uname failure is only logged: the architecture and kernel fields stay empty, and the
    // distribution is still read.
    LogWarning("Problem with uname syscall", {{"error", std::strerror(errno)}});
  }
  Distribution d = ReadDistribution(root);
  info.host.os.name = d.name;
  info.host.os.family = d.family;
  info.host.os.version = d.version;
  // Both parts are trimmed before joining and the result is trimmed again, so a missing part
  // leaves no stray space: name centos with version " 7 " gives "centos 7", and two empty parts
  // give an empty string.
  std::string full = std::string(Trim(d.name)) + " " + std::string(Trim(d.version));
  info.host.os.full = std::string(Trim(full));
  info.config = config;
  return info;
}

}  // namespace sv
