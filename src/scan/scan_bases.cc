/*
 * Decides whether a directory lies inside a configured scan base, and expands a scan-base pattern
 * into real directories. Paths are split into non-empty "/" segments. CleanPath resolves "." and
 * ".." over those segments without touching the disk, and DirInScanBase matches the cleaned
 * directory against the base's pieces, one segment per piece, before applying user and directory
 * exclusions. Expand walks a pattern one segment at a time: it lists a directory for a regex
 * piece, stats a literal piece, and recurses below each match. GetAllValidDirs starts that walk
 * from a prefix.
 */
#include "scan/scan_bases.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <utility>

#include "os/fs.h"
#include "os/unique_fd.h"

namespace sv::scan {
namespace {

// Empty segments are dropped, so "/a//b/" yields {"a","b"}; the views point into `path`, which
// must outlive the result.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool Matches(const std::shared_ptr<const RE2>& re, std::string_view text) {
  // A null regex never matches; PartialMatch finds the pattern anywhere in the text unless the
  // pattern itself is anchored.
  return re != nullptr && RE2::PartialMatch(text, *re);
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Without following links, a symlink to a directory is not a directory here.
bool IsPlainDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view seg : Segments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // ".." at the root is dropped, so "/../.." cleans to "/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string CleanDirPath(std::string_view path) {
  std::string c = CleanPath(path);
  // The trailing slash is restored only when the input had one and the result is not "/", which
  // avoids producing "//".
  if (!path.empty() && path.back() == '/' && c != "/") c += '/';
  return c;
}

const SorvelConfig* DirInScanBase(const SorvelConfig& base, std::string_view dir) {
  const std::string cleaned = CleanDirPath(dir);
  const std::vector<std::string_view> segs = Segments(cleaned);
  const std::vector<SorvelConfig::PathPiece> pieces = base.PathPieces();
  // A directory with fewer segments than the base has pieces cannot lie inside it.
  if (segs.size() < pieces.size()) return nullptr;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    // An empty final piece accepts the directory at once, before the remaining segments or any
    // exclusion list is checked.
    if (piece.text.empty() && i + 1 == pieces.size()) return &base;
    const bool ok =
        piece.text.starts_with('(') ? Matches(piece.regex, segs[i]) : piece.text == segs[i];
    if (!ok) return nullptr;
    // User exclusions are tested on every segment that matched a piece, whether that piece is
    // literal or a regex.
    for (const auto& u : base.exclude_users) {
      if (Matches(u.regex, segs[i])) return nullptr;
    }
  }
  // Exclusions on segments deeper than the base are checked only when the base has
  // exclude_dirs_old entries.
  if (segs.size() > pieces.size() && !base.exclude_dirs_old.empty()) {
    for (const auto& old : base.exclude_dirs_old) {
      // Anchored old exclusions are tested only against the first segment below the base.
      if (old.comp_string.starts_with('^') && Matches(old.regex, segs[pieces.size()])) {
        return nullptr;
      }
    }
    for (const auto& ex : base.exclude_dirs) {
      // Unanchored exclude_dirs entries are tested against every segment below the base.
      if (ex.comp_string.starts_with('^')) continue;
      for (size_t i = pieces.size(); i < segs.size(); ++i) {
        if (Matches(ex.regex, segs[i])) return nullptr;
      }
    }
  }
  // Every exclude_dirs regex is also tested against the whole cleaned path.
  for (const auto& ex : base.exclude_dirs) {
    if (Matches(ex.regex, cleaned)) return nullptr;
  }
  return &base;
}

const SorvelConfig* FindScanBase(const std::vector<SorvelConfig>& bases, std::string_view dir) {
  // Bases are tried in order, and the first one that contains the directory wins.
  for (const auto& b : bases) {
    if (const SorvelConfig* found = DirInScanBase(b, dir)) return found;
  }
  return nullptr;
}

namespace {

void Expand(const std::string& prefix, std::span<const std::string> segs, bool follow,
            std::vector<ScanBaseDirectory>& out) {
  if (segs.empty()) return;
  const std::string& first = segs.front();
  const bool last = segs.size() == 1;
  if (first.starts_with('(')) {
    // Quiet keeps RE2 from logging; a piece that does not compile expands to nothing.
    RE2 re(first, RE2::Quiet);
    if (!re.ok()) return;
    auto opened =
        OpenAt(AT_FDCWD, prefix.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
    if (!opened.ok()) return;
    UniqueFd fd = std::move(opened.value());
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return;
    // The DIR now owns the descriptor, and closedir closes it, so the UniqueFd gives it up to
    // avoid a second close.
    const int dfd = fd.release();
    // Matching names are gathered first and the directory is closed before recursing, so only one
    // listing is open at a time.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      auto st = FstatAt(dfd, e->d_name, follow ? 0 : AT_SYMLINK_NOFOLLOW);
      if (!st.ok() || !IsPlainDirectory(st.value()) || !RE2::PartialMatch(name, re)) continue;
      names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      if (last) {
        // A directory matched by a regex as the last piece gets base_depth 1; a literal last piece
        // gives 0.
        out.push_back({prefix + name + "/", 1});
      } else {
        Expand(prefix + name + "/", segs.subspan(1), follow, out);
      }
    }
    return;
  }
  const std::string path = prefix + first;
  auto st = FstatAt(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW);
  // A literal piece that is missing, or is not a directory, adds nothing.
  if (!st.ok() || !IsPlainDirectory(st.value())) return;
  if (last) {
    out.push_back({path + "/", 0});
  } else {
    Expand(path + "/", segs.subspan(1), follow, out);
  }
}

}  // namespace

std::vector<ScanBaseDirectory> GetAllValidDirs(std::string_view prefix, std::string_view pattern,
                                               bool follow_links) {
  // When the prefix is the pattern itself, that one directory is returned with depth 0, without
  // checking the file system.
  if (prefix == pattern) return {{WithSlash(std::string(prefix)), 0}};
  std::vector<std::string> segs = SplitConfigPath(pattern);
  std::vector<ScanBaseDirectory> out;
  // WithSlash makes sure that prefix plus segment forms a path.
  Expand(WithSlash(std::string(prefix)), segs, follow_links, out);
  return out;
}

}  // namespace sv::scan
