/*
 * Tests ReadAdmittedFileContent against a table of paths and admitted identities in a temporary
 * directory, and tests gzipFile by a round trip through zlib's inflate. Identities come from stat,
 * which follows links, so the link case is admitted with its target's identity and must still be
 * refused for being a link.
 */
#include "upload/admitted_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "remediation/test_env.h"

namespace sv::upload {
namespace {

using remediation::testing::Sha256Oracle;
using remediation::testing::TempDir;
using remediation::testing::WriteFile;

FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st {};
  // stat follows a final link, so a link yields its target's device and inode.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return IdentityOf(st);
}

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // 15 + 16 makes inflate expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // inflate is called until it stops returning Z_OK. Only Z_STREAM_END counts as a complete
  // stream.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(AdmittedReadTest, ReadsOnlyTheAdmittedRegularFileWithinTheLimit) {
  TempDir tmp;
  const std::string file = tmp / "f.php";
  const std::string other = tmp / "other.php";
  const std::string link = tmp / "link.php";
  const std::string fifo = tmp / "fifo";
  const std::string empty = tmp / "empty.php";
  // This content is 14 bytes long, so a limit of 14 passes and 13 is refused.
  WriteFile(file, "<?php echo 1;\n");
  WriteFile(other, "<?php echo 2;\n");
  WriteFile(empty, "");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    const char* name;
    std::string path;
    FileIdentity identity;
    int64_t limit;
    std::string want_error;  // empty: read
  };
  // "another inode" admits other.php's identity for f.php. "gone" names a missing path with a
  // valid identity.
  const Case cases[] = {
      {"the admitted file", file, IdentityOfPath(file), 100, ""},
      {"exactly at the limit", file, IdentityOfPath(file), 14, ""},
      {"an empty file", empty, IdentityOfPath(empty), 100, ""},
      {"larger than the limit", file, IdentityOfPath(file), 13, "bad_file"},
      {"another inode under the name", file, IdentityOfPath(other), 100, "file_race_detected"},
      {"no identity was admitted", file, FileIdentity{}, 100, "file_race_detected"},
      {"a link to the admitted file", link, IdentityOfPath(file), 100, "file_is_symlink"},
      {"a FIFO", fifo, IdentityOfPath(fifo), 100, "file_not_regular"},
      {"a character device", "/dev/zero", IdentityOfPath("/dev/zero"), 100, "file_not_regular"},
      {"a directory", tmp.path(), IdentityOfPath(tmp.path()), 100, "file_not_regular"},
      {"gone", tmp / "gone.php", IdentityOfPath(file), 100, "file_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmittedFile f{c.path, c.identity, c.limit, FileOptions{}};
    auto r = ReadAdmittedFileContent(f);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().details;
      // The digest is compared with an independent hash of the same path, and the size with the
      // bytes the sink received.
      EXPECT_EQ(r.value().digest.sha256, Sha256Oracle(c.path));
      EXPECT_EQ(r.value().digest.size, static_cast<int64_t>(r.value().content.size()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.want_error) << r.error().details;
    }
  }
}

TEST(AdmittedReadTest, GzipRoundTripsAndHashesTheUncompressedBytes) {
  TempDir tmp;
  const std::string file = tmp / "big.bin";
  std::string content;
  // 200000 bytes is more than three 64 KiB chunks, so the read loop and pump run several rounds.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 7919) % 251);
  WriteFile(file, content);
  std::string gz;
  // The limit, 1 << 20 = 1048576, is well above the file size, so only compression and hashing are
  // tested.
  auto r = gzipFile(AdmittedFile{file, IdentityOfPath(file), 1 << 20, FileOptions{}}, gz);
  ASSERT_TRUE(r.ok()) << r.error().details;
  EXPECT_EQ(r.value().sha256, Sha256Oracle(file));
  EXPECT_EQ(r.value().size, 200000);
  ASSERT_GE(gz.size(), 2u);
  // A gzip stream starts with the bytes 0x1f 0x8b.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(Gunzip(gz), content);
}

}  // namespace
}  // namespace sv::upload
