#include "file/location.h"

#include <gtest/gtest.h>

#include <string>

#include "file/testing_oracle.h"

namespace sv::file {
namespace {

const std::string kLayer(64, 'a');

TEST(NormalizedPathLocation, StripsContainerPrefixes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/var/lib/docker/overlay2/" + kLayer + "/diff/var/www/html/index.php",
       "/var/www/html/index.php"},
      {"/var/lib/docker/overlay2/" + kLayer + "/merged/etc/passwd", "/etc/passwd"},
      {"/var/lib/docker/overlay2/" + kLayer + "/other/x", "/other/x"},
      {"/home/u/agent/12345/file.php", "/file.php"},
      {"/home/u/agent/abc/file.php", "/home/u/agent/abc/file.php"},
      {"/home/u/public_html/index.php", "/home/u/public_html/index.php"},
      // Two anchors must be consecutive.
      {"/var/lib/docker/vfs/dir/" + kLayer + "/app/a.php", "/app/a.php"},
      {"/var/lib/docker/vfs/x/dir/" + kLayer + "/a.php",
       "/var/lib/docker/vfs/x/dir/" + kLayer + "/a.php"},
      // Prefix anchor.
      {"/mnt/pvc-0a1b2c3d-1111-2222-3333-444455556666/12345/data/f.php", "/data/f.php"},
      // csi wants two dynamic segments.
      {"/k/csi/123456/7890/app.php", "/app.php"},
      {"/k/csi/123456/app/x.php", "/k/csi/123456/app/x.php"},
      // The latest cut wins.
      {"/pods/0a1b2c3d-1111-2222-3333-444455556666/volumes/1234/www/x.php", "/www/x.php"},
      // Raft snapshot directory names (length 11+, digits and two dashes).
      {"/snapshots/12-3456-78901/f", "/f"},
      // Anchor with the dynamic segment last: nothing after it to keep.
      {"/var/lib/docker/overlay2/" + kLayer, "/var/lib/docker/overlay2/" + kLayer},
      {"relative/agent/1234/x", "/x"},
      {"", ""},
      {"//agent//98765//f.php", "/f.php"},  // the cut is the slash just before the segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizedPathLocation(c.in), c.want);
  }
}

TEST(NormalizedPathLocation, EmptyListKeepsThePath) {
  std::string p = "/var/lib/docker/overlay2/" + kLayer + "/diff/x";
  EXPECT_EQ(NormalizedPathLocation(p, {}), p);
}

TEST(NormalizedPathLocation, OnlyTheFirst64SegmentsCount) {
  std::string deep;
  for (int i = 0; i < 62; ++i) deep += "/d";
  // Anchor at segment 62, dynamic at 63: both considered, the cut falls before segment 64.
  EXPECT_EQ(NormalizedPathLocation(deep + "/agent/12345/f.php"), "/f.php");
  // Anchor at segment 63 needs its dynamic segment at 64, which is not considered.
  std::string deeper = deep + "/d/agent/12345/f.php";
  EXPECT_EQ(NormalizedPathLocation(deeper), deeper);
  std::string deepest = deep + "/d/d/d/agent/12345/f.php";
  EXPECT_EQ(NormalizedPathLocation(deepest), deepest);
}

TEST(IsLikelyDynamicSegment, Rules) {
  struct Case {
    std::string seg;
    bool want;
  } cases[] = {
      {"0a1b2c3d-1111-2222-3333-444455556666", true},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true},  // only the dashes are checked
      {std::string(32, 'f'), true},
      {std::string(31, 'f'), true},  // too short for the hex rule, passes the word rule
      {std::string(65, 'f'), true},  // hex rule has no upper bound
      {std::string(65, '.'), false},
      {"abcdefghijkl", true},   // 12 word characters
      {"abc.def.ghi.", false},  // 12, only 9 word characters: 9 > 9 is false
      {"abc.def.ghij", true},   // 10 > 9
      {"123", true},
      {"12", false},
      {"1234567890", true},
      {"12345a", false},
      {"12-34-5678", false},  // 3..10 long and not all digits: false without the raft test
      {"1-2-3", false},
      {"12-3456-78901", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seg);
    EXPECT_EQ(IsLikelyDynamicSegment(c.seg), c.want);
  }
}

TEST(IsRaftSnapshotDir, Rules) {
  struct Case {
    const char* seg;
    bool want;
  } cases[] = {
      {"1-2-3", true}, {"12-3456-78901", true}, {"-2-3", false},  {"1--3", false}, {"1-2-", false},
      {"1-2", false},  {"1-2-3-4", false},      {"1-a-3", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seg);
    EXPECT_EQ(IsRaftSnapshotDir(c.seg), c.want);
  }
}

TEST(IsVolatileXattrPath, Rules) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/var/lib/docker/overlay2/" + kLayer + "/merged/var/www/x.php", true},
      {"/var/lib/docker/overlay2/" + kLayer + "/diff/var/www/x.php", false},
      {"/var/lib/docker/overlay2/" + kLayer + "/merged", false},  // no terminating '/'
      {"/var/lib/docker/overlay2/" + kLayer, false},
      {"/var/lib/containers/storage/overlay/" + kLayer + "/merged/x", true},
      {"/var/lib/containers/storage/overlay/" + kLayer + "/diff/x", false},
      {"/run/containerd/io.containerd.snapshotter.v1.overlayfs/snapshots/1/fs/x", true},
      {"/home/u/overlay/x.php", false},
      {"/home/u/public_html/x.php", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsVolatileXattrPath(c.path), c.want);
  }
}

TEST(LocationHashValue, MatchesZlibAndXxhashOracles) {
  const std::string paths[] = {
      "",
      "/",
      "/var/www/html/index.php",
      std::string("/home/u/caf\xe9/\xff\xfe.php"),  // not UTF-8
      std::string("/a\0b", 4),
      "/" + std::string(5000, 'x'),
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(oracle::ToHex(p));
    LocationHashValue v(p);
    std::string want =
        oracle::RunChild({"/usr/bin/python3", oracle::LayoutOracle(), "loc", oracle::ToHex(p)});
    ASSERT_FALSE(want.empty()) << "oracle did not run";
    EXPECT_EQ(std::to_string(v.Hash32()) + " " + std::to_string(v.Hash64()), want);
    EXPECT_EQ(v.NormalizedPath(), p);
  }
}

TEST(LocationHashValue, HashesTheNormalisedLocation) {
  auto a = LocationHashValue::ForPath("/var/lib/docker/overlay2/" + kLayer + "/diff/var/www/x.php",
                                      DefaultVolatilePathComponents());
  auto b = LocationHashValue::ForPath(
      "/var/lib/docker/overlay2/" + std::string(64, 'b') + "/merged/var/www/x.php",
      DefaultVolatilePathComponents());
  EXPECT_EQ(a.NormalizedPath(), "/var/www/x.php");
  EXPECT_EQ(a.Hash64(), b.Hash64());
  EXPECT_EQ(a.Hash32(), b.Hash32());
  EXPECT_EQ(a.Hash64(), LocationXxh3("/var/www/x.php"));
}

}  // namespace
}  // namespace sv::file
