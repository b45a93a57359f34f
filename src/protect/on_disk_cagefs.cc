/*
 * Builds a RaspCageFSStatus by stat-ing, under `root`, the parent directory, the
 * runtime-protection directory, the CageFS mount-points file, the skeleton, and the skeleton's
 * copy of the parent. It then scans the mount-points file line by line for the parent path, plain
 * or prefixed with "!". ToJson writes every flag and writes the error only when it is not empty.
 */
#include "protect/on_disk_cagefs.h"

#include <fcntl.h>

#include "base/json_writer.h"
#include "os/file_util.h"

namespace sv::protect {
namespace {

// The mount-points file is read only up to 1 MiB.
constexpr size_t kMaxMountPointsBytes = 1 << 20;

// Any stat failure counts as absent. Flag 0 follows links.
bool Exists(FileSystem& fs, const std::string& path) { return fs.FstatAt(AT_FDCWD, path, 0).ok(); }

// Strips surrounding whitespace, so "  /share  \r" becomes "/share". A line of only whitespace
// becomes empty.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

void RaspCageFSStatus::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("share_dir_exists", share_dir_exists);
  w.Member("share_rasp_dir_exists", share_rasp_dir_exists);
  w.Member("cagefs_mount_points_file_exists", cagefs_mount_points_file_exists);
  w.Member("cagefs_mount_points_share_dir_hit", cagefs_mount_points_share_dir_hit);
  w.Member("cagefs_mount_points_share_dir_readonly", cagefs_mount_points_share_dir_readonly);
  w.Member("cagefs_skeleton_exists", cagefs_skeleton_exists);
  w.Member("cagefs_skeleton_share_dir_exists", cagefs_skeleton_share_dir_exists);
  w.StringOmitEmpty("error", error);
  w.EndObject();
}

RaspCageFSStatus RaspOnDiskCageFSStatus(FileSystem& fs, const RaspOnDiskLocation& loc,
                                        const std::string& root) {
  RaspCageFSStatus st;
  st.share_dir_exists = Exists(fs, loc.parent);
  st.share_rasp_dir_exists = Exists(fs, loc.full);
  const std::string mount_points = root + "/etc/cagefs/cagefs.mp";
  const std::string skeleton = root + "/usr/share/cagefs-skeleton/";
  st.cagefs_mount_points_file_exists = Exists(fs, mount_points);
  st.cagefs_skeleton_exists = Exists(fs, skeleton);
  st.cagefs_skeleton_share_dir_exists =
      Exists(fs, root + "/usr/share/cagefs-skeleton" + loc.parent);
  auto text = ReadWholeFile(fs, mount_points, kMaxMountPointsBytes);
  if (!text.ok()) {
    // A missing file is not an error, since the exists flag already reports it. Any other read
    // failure is recorded. Either way the hit and read-only flags stay false.
    if (text.error().err != ENOENT) st.error = text.error().Message();
    return st;
  }
  std::string_view rest = text.value();
  while (!rest.empty()) {
    // A final line with no newline is still checked: npos takes the whole remainder, and rest
    // becomes empty.
    const size_t nl = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Each matching line overwrites both flags, so the last matching line decides.
    if (line == loc.parent) {
      st.cagefs_mount_points_share_dir_hit = true;
      st.cagefs_mount_points_share_dir_readonly = false;
    } else if (line.size() == loc.parent.size() + 1 && line.front() == '!' &&
               line.substr(1) == loc.parent) {
      st.cagefs_mount_points_share_dir_hit = true;
      st.cagefs_mount_points_share_dir_readonly = true;
    }
  }
  return st;
}

}  // namespace sv::protect
