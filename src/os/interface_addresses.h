// The addresses of every network interface of the host (getifaddrs), as numeric text without
// zone, IPv4-mapped IPv6 addresses turned into IPv4. Interfaces without an address, and address
// families other than IPv4 and IPv6, are left out.
//
// Blocking: one netlink round trip. Thread safety: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "os/sys_error.h"

namespace sv {

SysResult<std::vector<std::string>> ReadInterfaceAddresses();

}  // namespace sv
