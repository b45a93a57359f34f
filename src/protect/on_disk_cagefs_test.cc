/*
 * Checks the CageFS status against a scratch root. It expects all flags false when nothing exists,
 * then runs mount-point cases for the hit and read-only flags with the tree in place, then expects
 * an error once the mount-points path is a directory.
 */
#include "protect/on_disk_cagefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_writer.h"
#include "protect/on_disk_test_support.h"

namespace sv::protect {
namespace {

TEST(OnDiskCageFSTest, ReadsTheMountPointsAndTheSkeleton) {
  testing::ScratchDir root;
  RaspOnDiskSettings s;
  s.parent_dir = root.path() + "/share";
  const RaspOnDiskLocation loc = LocateRaspOnDisk(s, "");
  const std::string& r = root.path();

  // Nothing exists yet, so every flag is false and the JSON carries no "error" member.
  RaspCageFSStatus none = RaspOnDiskCageFSStatus(RealFileSystem(), loc, r);
  JsonWriter w;
  none.ToJson(w);
  EXPECT_EQ(w.Take(),
            R"({"share_dir_exists":false,"share_rasp_dir_exists":false,)"
            R"("cagefs_mount_points_file_exists":false,"cagefs_mount_points_share_dir_hit":false,)"
            R"("cagefs_mount_points_share_dir_readonly":false,"cagefs_skeleton_exists":false,)"
            R"("cagefs_skeleton_share_dir_exists":false})");

  // The skeleton copy of the parent would be the skeleton path followed by the whole scratch path,
  // which is never made, so skeleton_share_dir_exists stays false.
  for (const char* d : {"/share", "/share/sorvel-protect", "/etc", "/etc/cagefs", "/usr",
                        "/usr/share", "/usr/share/cagefs-skeleton"}) {
    ::mkdir((r + d).c_str(), 0755);
  }
  // The cases cover a non-matching line, trimmed whitespace, a read-only "!" line, a later plain
  // line overriding "!", and near misses with a trailing slash or suffix.
  struct Case {
    std::string lines;
    bool hit, readonly;
  } cases[] = {
      {"/other\n", false, false},
      {"  " + loc.parent + "  \n", true, false},
      {"!" + loc.parent + "\n", true, true},
      {"!" + loc.parent + "\n" + loc.parent, true, false},  // the last line wins
      {loc.parent + "/\n!" + loc.parent + "x\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    testing::WriteRaw(r + "/etc/cagefs/cagefs.mp", c.lines);
    RaspCageFSStatus st = RaspOnDiskCageFSStatus(RealFileSystem(), loc, r);
    EXPECT_TRUE(st.share_dir_exists && st.share_rasp_dir_exists);
    EXPECT_TRUE(st.cagefs_mount_points_file_exists && st.cagefs_skeleton_exists);
    EXPECT_FALSE(st.cagefs_skeleton_share_dir_exists);
    EXPECT_EQ(st.cagefs_mount_points_share_dir_hit, c.hit);
    EXPECT_EQ(st.cagefs_mount_points_share_dir_readonly, c.readonly);
    EXPECT_EQ(st.error, "");
  }
  // A mount-points file that cannot be read as a file gives its error.
  ::unlink((r + "/etc/cagefs/cagefs.mp").c_str());
  ::mkdir((r + "/etc/cagefs/cagefs.mp").c_str(), 0755);
  EXPECT_NE(RaspOnDiskCageFSStatus(RealFileSystem(), loc, r).error, "");
}

}  // namespace
}  // namespace sv::protect
