// Whether CageFS (which gives each hosting account its own view of the file system) lets the
// extension see the on-disk directory: the parent and runtime-protection directories, the
// mount-points file "/etc/cagefs/cagefs.mp" and whether it shares the parent directory (a line
// equal to it) read-only (the same line preceded by "!"; the last such line wins), and the
// skeleton "/usr/share/cagefs-skeleton/" with the parent directory below it. For the debug
// report.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "os/file_system.h"
#include "protect/on_disk_files.h"

namespace sv {
class JsonWriter;
}

namespace sv::protect {

struct RaspCageFSStatus {
  bool share_dir_exists = false;
  bool share_rasp_dir_exists = false;
  bool cagefs_mount_points_file_exists = false;
  bool cagefs_mount_points_share_dir_hit = false;
  bool cagefs_mount_points_share_dir_readonly = false;
  bool cagefs_skeleton_exists = false;
  bool cagefs_skeleton_share_dir_exists = false;
  std::string error;  // a read error of the mount-points file
  void ToJson(JsonWriter& w) const;
};

// `root` prefixes the system paths (tests); empty on a host.
RaspCageFSStatus RaspOnDiskCageFSStatus(FileSystem& fs, const RaspOnDiskLocation& loc,
                                        const std::string& root = "");

}  // namespace sv::protect
