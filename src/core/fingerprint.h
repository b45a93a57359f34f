// The installation fingerprint: 16 characters from "a".."h" and "0".."8", kept in the file
// ".sorvelfp" of the state directory. A file holding exactly 16 bytes is used as it stands; a
// missing file or one of another length is replaced by a fresh fingerprint; a file that cannot
// be read is left as it is and this run gets a fresh fingerprint. Storing it is best effort: a
// fingerprint that cannot be written is still returned, so registration never depends on the disk.
//
// Thread safety: the functions hold no state; concurrent calls on one path race on the file.
#pragma once

#include <cstddef>
#include <string>

#include "os/file_system.h"

namespace sv {

inline constexpr char kFingerprintFileName[] = ".sorvelfp";
inline constexpr size_t kFingerprintLength = 16;
inline constexpr char kFingerprintAlphabet[] = "abcdefgh012345678";

// A new fingerprint of `length` characters drawn uniformly from the alphabet with the kernel's
// cryptographic random source.
std::string GenerateFingerprint(size_t length);

// Reads the fingerprint at `path` (a final link is not followed), or makes, stores (mode 0644,
// replacing the file whole) and returns a new one.
std::string GetFingerprint(FileSystem& fs, const std::string& path);

}  // namespace sv
