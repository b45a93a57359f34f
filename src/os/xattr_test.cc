/*
 * Exercises the extended-attribute wrappers against a real file in a fresh temporary directory:
 * the descriptor forms (F*), the path forms that do not follow a final link (L*), and LGetXattrAt,
 * which reads relative to a directory descriptor and also takes the full path. Each test creates
 * its file, and sometimes a symlink, then checks both the returned values and the error helpers:
 * IsXattrNotFound, IsXattrUnsupported and the raw ERANGE. Cleanup unlinks the link and the file
 * before rmdir, which needs an empty directory. Every attribute is in the "user." namespace, which
 * regular files accept and symlinks refuse.
 */
#include "os/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "os/fs.h"

namespace sv {
namespace {

TEST(XattrTest, RoundTripOnDescriptorsAndPaths) {
  std::string tmpl = "/tmp/sv_xattr_XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX of the template in place, so the string's own buffer is
  // passed in.
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string file = dir + "/f";
  std::ofstream(file) << "x";
  auto fd = OpenAt(AT_FDCWD, file.c_str(), O_RDONLY);
  ASSERT_TRUE(fd.ok());
  const int f = fd.value().get();

  auto missing = FGetXattr(f, "user.none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsXattrNotFound(missing.error()));
  EXPECT_FALSE(IsXattrUnsupported(missing.error()));

  // Nine bytes, including a zero byte and a high byte, so the round trip cannot pass if the value
  // is handled as a C string.
  const std::string value("\x00\x01binary\xff", 9);
  ASSERT_TRUE(FSetXattr(f, "user.a", value).ok());
  // kCreate fails because user.a now exists, and kReplace fails because user.b does not.
  EXPECT_FALSE(FSetXattr(f, "user.a", "v", XattrSetMode::kCreate).ok());
  EXPECT_FALSE(FSetXattr(f, "user.b", "v", XattrSetMode::kReplace).ok());
  auto got = FGetXattr(f, "user.a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), value);
  // Four bytes cannot hold the nine-byte value, so the fixed-buffer read reports ERANGE instead of
  // returning a truncated value.
  std::array<char, 4> small{};
  auto too_small = FGetXattr(f, "user.a", small);
  ASSERT_FALSE(too_small.ok());
  EXPECT_EQ(too_small.error().err, ERANGE);
  std::array<char, 64> buf{};
  auto n = LGetXattr(file.c_str(), "user.a", buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.data(), n.value()), value);
  // A zero-length value is a real attribute and is distinct from a missing one.
  ASSERT_TRUE(LSetXattr(file.c_str(), "user.empty", "").ok());
  auto empty = LGetXattr(file.c_str(), "user.empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  auto names = FListXattr(f);
  ASSERT_TRUE(names.ok());
  EXPECT_NE(std::find(names.value().begin(), names.value().end(), "user.a"), names.value().end());
  ASSERT_TRUE(FRemoveXattr(f, "user.a").ok());
  ASSERT_TRUE(LRemoveXattr(file.c_str(), "user.empty").ok());
  // Both removals took effect, so reading user.a afterwards reports not-found.
  EXPECT_TRUE(IsXattrNotFound(LGetXattr(file.c_str(), "user.a").error()));

  // L* forms act on the link itself: user attributes on links are refused by the kernel.
  const std::string link = dir + "/l";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  auto on_link = LSetXattr(link.c_str(), "user.a", "v");
  ASSERT_FALSE(on_link.ok());
  // The refused set on the link must not have reached the target file either.
  EXPECT_TRUE(IsXattrNotFound(LGetXattr(file.c_str(), "user.a").error()));

  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// A name inside an open directory: read without following a final link, with the system call
// where the kernel has it, and with lgetxattr on the full path, which older kernels use instead.
TEST(XattrTest, ReadsANameInsideAnOpenDirectory) {
  std::string tmpl = "/tmp/sv_xattr_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string file = dir + "/f";
  std::ofstream(file) << "x";
  ASSERT_TRUE(LSetXattr(file.c_str(), "user.a", "value").ok());
  ASSERT_EQ(symlink(file.c_str(), (dir + "/l").c_str()), 0);
  auto dfd = OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dfd.ok());
  const int dir_fd = dfd.value().get();
  using Read = std::function<SysResult<size_t>(const char*, const char*, std::span<char>)>;
  // Each entry pairs a trace label with a reader, so one loop body checks the dirfd-based call and
  // the full-path call against the same expectations.
  const std::pair<const char*, Read> reads[] = {
      {"in the directory",
       [&](const char* name_in_dir, const char* name, std::span<char> buf) {
         // LGetXattrAt gets the directory descriptor with the name inside it, and also the full
         // path built from dir.
         return LGetXattrAt(dir_fd, name_in_dir, (dir + "/" + name_in_dir).c_str(), name, buf);
       }},
      {"by full path",
       [&](const char* name_in_dir, const char* name, std::span<char> buf) {
         return LGetXattr((dir + "/" + name_in_dir).c_str(), name, buf);
       }},
  };
  for (const auto& [how, read] : reads) {
    SCOPED_TRACE(how);
    std::array<char, 64> buf{};
    auto n = read("f", "user.a", buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(std::string(buf.data(), n.value()), "value");
    auto missing = read("f", "user.none", buf);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(IsXattrNotFound(missing.error()));
    // The link is not followed to the file that has the attribute.
    auto on_link = read("l", "user.a", buf);
    ASSERT_FALSE(on_link.ok());
    EXPECT_TRUE(IsXattrNotFound(on_link.error()));
    // Two bytes are fewer than the five of "value", so both readers must report ERANGE.
    std::array<char, 2> small{};
    auto too_small = read("f", "user.a", small);
    ASSERT_FALSE(too_small.ok());
    EXPECT_EQ(too_small.error().err, ERANGE);
  }
  unlink((dir + "/l").c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace sv
