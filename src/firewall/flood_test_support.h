// Test helpers for the flood monitor: a scratch folder laid out like /proc with connection
// tables written from (remote address, local port, count) rows.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sv::firewall::testing {

struct ConnRows {
  std::string remote;
  int port = 0;
  int count = 0;
  const char* state = "01";
};

class ProcTables {
 public:
  ProcTables() {
    char tmpl[] = "/tmp/sv_flood_proc.XXXXXX";
    if (char* made = mkdtemp(tmpl)) root_ = made;
    mkdir((root_ + "/net").c_str(), 0755);
  }
  ~ProcTables() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

  // Rewrites both tables: IPv4 remotes go to tcp, IPv6 ones to tcp6.
  void Write(const std::vector<ConnRows>& rows) const {
    std::ofstream v4(root_ + "/net/tcp");
    std::ofstream v6(root_ + "/net/tcp6");
    v4 << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    v6 << "  sl  local_address                         remote_address                        st\n";
    int slot = 0;
    for (const ConnRows& r : rows) {
      bool ipv6 = r.remote.find(':') != std::string::npos;
      std::string remote = Hex(r.remote);
      for (int i = 0; i < r.count; ++i) {
        char port[16];
        snprintf(port, sizeof(port), "%04X", r.port);
        char remote_port[16];
        snprintf(remote_port, sizeof(remote_port), "%04X", 30000 + i % 30000);
        std::string local = ipv6 ? std::string(32, '0') : "0100000A";
        (ipv6 ? v6 : v4) << "  " << slot << ": " << local << ":" << port << " " << remote << ":"
                         << remote_port << " " << r.state
                         << " 00000000:00000000 00:00000000 00000000     0        0 " << slot + 1000
                         << " 1 0000000000000000 20 4 30 10 -1\n";
        ++slot;
      }
    }
  }

  // The table form of an address: each 32-bit word with its bytes reversed.
  static std::string Hex(const std::string& address) {
    unsigned char b[16];
    bool ipv6 = address.find(':') != std::string::npos;
    inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), b);
    std::string out;
    char two[3];
    for (int word = 0; word < (ipv6 ? 4 : 1); ++word) {
      for (int i = 3; i >= 0; --i) {
        snprintf(two, sizeof(two), "%02X", b[word * 4 + i]);
        out += two;
      }
    }
    return out;
  }

 private:
  std::string root_;
};

}  // namespace sv::firewall::testing
