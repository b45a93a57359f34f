// The PHP files the extension includes on every request to learn visitor and user state:
//
//   svvisitors.php  <?php $__svvisitors = array('id1'=>true,'id2'=>true);
//   svusers.php     <?php $__svusers = array(123=>array('r'=>2),456=>array('r'=>1));
//
// No line breaks, no trailing newline. Visitor ids are written in ascending byte order as PHP
// single-quoted literals (a backslash before every quote and backslash); users are keyed by the
// CRC-32 (IEEE) of the owner name in ascending numeric order. The checksum of a file is the
// xxHash64 (seed 0) of its content.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv::visitors {

inline constexpr char kVisitorStateFileName[] = "svvisitors.php";
inline constexpr char kUserStateFileName[] = "svusers.php";

std::string PhpSingleQuoted(std::string_view text);

// REQUIRES: nothing; the ids are sorted here.
std::string FormatVisitorStateFile(std::vector<std::string> ids);
// Pairs of (key, counter); sorted here.
std::string FormatUserStateFile(std::vector<std::pair<uint32_t, int64_t>> users);

uint32_t OwnerKey(std::string_view owner);
uint64_t StateFileChecksum(std::string_view content);

}  // namespace sv::visitors
