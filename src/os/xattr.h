// Extended attributes of files, on open descriptors (F*) or on paths without following a final
// symbolic link (L*). The buffer forms read into a caller's reusable buffer; the string forms
// size the buffer themselves. Failures keep the errno: IsXattrNotFound (ENODATA: the file has
// no such attribute) and IsXattrUnsupported (ENOTSUP: the file system takes no user attributes)
// let callers tell the two apart. ERANGE on a buffer read means the buffer was too small.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/sys_error.h"

namespace sv {

bool IsXattrNotFound(const SysError& e);
bool IsXattrUnsupported(const SysError& e);

// Reads attribute `name` into `buf`; returns its length.
SysResult<size_t> FGetXattr(int fd, const char* name, std::span<char> buf);
SysResult<size_t> LGetXattr(const char* path, const char* name, std::span<char> buf);
// The attribute of `name_in_dir` inside the open directory `dir_fd`, without following a final
// link: one path component to look up instead of the whole path. Kernels before 6.13 lack the
// system call; there `path` (the same file's full path) is read with lgetxattr instead.
SysResult<size_t> LGetXattrAt(int dir_fd, const char* name_in_dir, const char* path,
                              const char* name, std::span<char> buf);
SysResult<std::string> FGetXattr(int fd, const char* name);
SysResult<std::string> LGetXattr(const char* path, const char* name);

enum class XattrSetMode { kAny = 0, kCreate, kReplace };
SysResult<bool> FSetXattr(int fd, const char* name, std::string_view value,
                          XattrSetMode mode = XattrSetMode::kAny);
SysResult<bool> LSetXattr(const char* path, const char* name, std::string_view value,
                          XattrSetMode mode = XattrSetMode::kAny);

SysResult<bool> FRemoveXattr(int fd, const char* name);
SysResult<bool> LRemoveXattr(const char* path, const char* name);

// Names of all attributes of the file.
SysResult<std::vector<std::string>> FListXattr(int fd);
SysResult<std::vector<std::string>> LListXattr(const char* path);

}  // namespace sv
