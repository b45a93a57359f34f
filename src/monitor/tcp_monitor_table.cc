#include "monitor/tcp_monitor_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "os/sys_error.h"
#include "os/unique_fd.h"

namespace sv::monitor {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

int64_t Number(std::string_view text, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

bool HexWord(std::string_view text, uint32_t& out) {
  if (text.size() != 8) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + 8, out, 16);
  return ec == std::errc() && end == text.data() + 8;
}

// Splits "a:b" into exactly two parts.
bool Pair(std::string_view text, std::string_view& a, std::string_view& b) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  a = text.substr(0, colon);
  b = text.substr(colon + 1);
  return true;
}

}  // namespace

std::optional<ProcAddress> ParseProcAddress(std::string_view text) {
  std::string_view host, port_text;
  if (!Pair(text, host, port_text) || port_text.empty() || port_text.size() > 4) {
    return std::nullopt;
  }
  uint32_t port = 0;
  auto [pend, pec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
  if (pec != std::errc() || pend != port_text.data() + port_text.size()) return std::nullopt;
  // The words are in host byte order; the bytes of the address are their memory image.
  char buf[INET6_ADDRSTRLEN] = {};
  if (host.size() == 8) {
    uint32_t word = 0;
    if (!HexWord(host, word)) return std::nullopt;
    in_addr a{};
    std::memcpy(&a, &word, sizeof(word));
    if (!inet_ntop(AF_INET, &a, buf, sizeof(buf))) return std::nullopt;
  } else if (host.size() == 32) {
    in6_addr a{};
    for (size_t i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!HexWord(host.substr(i * 8, 8), word)) return std::nullopt;
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, sizeof(word));
    }
    if (!inet_ntop(AF_INET6, &a, buf, sizeof(buf))) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return ProcAddress{buf, static_cast<uint16_t>(port)};
}

std::optional<TCPConnection> ParseTCPLine(std::string_view line) {
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() <= 11) return std::nullopt;
  TCPConnection c;
  std::string_view slot = f[0];
  if (!slot.empty() && slot.back() == ':') slot.remove_suffix(1);
  c.slot = Number(slot, 10);
  // An address that does not parse is left empty, as a number that does not parse is 0.
  if (auto a = ParseProcAddress(f[1])) c.local = *a;
  if (auto a = ParseProcAddress(f[2])) c.remote = *a;
  c.state = std::string(f[3]);
  std::string_view tx, rx, kind, expiry;
  if (!Pair(f[4], tx, rx) || !Pair(f[5], kind, expiry)) return std::nullopt;
  // The queues are hexadecimal in the table.
  c.tx_queue = Number(tx, 16);
  c.rx_queue = Number(rx, 16);
  c.timer_kind = Number(kind, 10);
  c.timer_expiry = Number(expiry, 16);
  c.retransmit_timeouts = Number(f[6], 10);
  c.uid = Number(f[7], 10);
  c.unanswered_probes = Number(f[8], 10);
  c.inode = Number(f[9], 10);
  c.ref_count = Number(f[10], 10);
  return c;
}

std::vector<TCPConnection> ReadTCPConnections(std::string_view text) {
  std::vector<TCPConnection> out;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return out;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (auto c = ParseTCPLine(line)) out.push_back(std::move(*c));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<size_t> ForEachTCPConnection(const std::string& path,
                                    const std::function<void(const TCPConnection&)>& each) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return NewAgentError("tcp_table_read_failed", LastSysError("open", path).Message());
  }
  std::array<char, 4096> buf;
  std::string line;  // the part of a line read so far, at most one buffer
  bool header = true;
  bool overlong = false;
  size_t lines = 0;
  auto finish_line = [&] {
    if (header) {
      header = false;
    } else if (!overlong) {
      if (auto c = ParseTCPLine(line)) {
        ++lines;
        each(*c);
      }
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::printf("Error reading file: %s\n", ErrnoText(errno).c_str());
      std::fflush(stdout);
      return lines;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (line.size() + part.size() > buf.size()) {
        overlong = true;
      } else if (!overlong) {
        line.append(part);
      }
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) finish_line();
  return lines;
}

}  // namespace sv::monitor
