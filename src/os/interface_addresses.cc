/*
 * Walks the getifaddrs list once, formatting each IPv4 and IPv6 address with inet_ntop into one
 * stack buffer sized for the longest IPv6 text. Only the first occurrence of each text is kept, in
 * list order, found by a linear search of what has been collected so far.
 */
#include "os/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace sv {

SysResult<std::vector<std::string>> ReadInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return LastSysError("getifaddrs");
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const char* written = nullptr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      written = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        written = inet_ntop(AF_INET, sin6->sin6_addr.s6_addr + 12, text, sizeof(text));
      } else {
        written = inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
      }
    }
    // Families other than IPv4 and IPv6, and failed conversions, leave written null and are
    // skipped.
    if (written == nullptr) continue;
    std::string address(written);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace sv
