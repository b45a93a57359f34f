// Removes a directory tree through descriptors: entries are unlinked relative to their opened
// parent, links are removed (never followed), and nothing on another device is entered or
// removed (a mount point inside the tree stays, and so does its parent chain).
//
// Thread safety: one removal per call.
#pragma once

#include <string_view>

#include "os/sys_error.h"

namespace sv {

// Removes `path` and everything below it on the same device. The first unlink failure is
// returned after the walk has removed what it could.
SysResult<bool> RemoveTree(std::string_view path);

}  // namespace sv
