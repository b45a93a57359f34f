/*
 * Exercises the hardened file helpers against real filesystem objects in a fresh directory under
 * /tmp. The tests cover FIFOs, sockets, directories, symbolic and hard links, renamed-over files,
 * and ownership changes. Each test asserts both the returned error code and the state left on
 * disk, such as file size, mode and owner. Tests that change owners skip themselves unless the
 * process runs as root.
 */
#include "file/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace sv {
namespace {

// Creates a unique directory per test and removes it on destruction. Removal is done by spawning
// rm, which keeps recursive deletion out of the test code.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/sv_sf_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    pid_t pid;
    // --one-file-system keeps the recursive removal from crossing into anything mounted below the
    // directory.
    const char* argv[] = {"rm", "-rf", "--one-file-system", path_.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, nullptr, 0);
    }
  }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

struct stat Lstat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0);
  return st;
}

TEST(SafeFileTest, OpenRefusesEverythingButARegularFileQuickly) {
  TempDir dir;
  const std::string file = dir.Join("f");
  WriteFile(file, "data");
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string sock = dir.Join("sock");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket is bound so the path exists as a socket node. It stays open until the case loop
  // ends.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string link = dir.Join("link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char* code;
    const char* details;
  };
  // The 300-character name exceeds the usual per-component limit. open fails with an errno that is
  // neither a link, a type mismatch nor a missing file, so it falls through to file_read_error.
  const std::vector<Case> cases = {
      {fifo, "file_not_regular", "refusing to operate on a non-regular file"},
      {sock, "file_not_regular", "refusing to operate on a non-regular file"},
      {dir.path(), "file_not_regular", "refusing to operate on a non-regular file"},
      {link, "file_is_symlink", nullptr},
      {dir.Join("none"), "file_not_found", nullptr},
      {dir.Join(std::string(300, 'x')), "file_read_error", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    auto r = openRegularFileNoFollow(c.path);
    // A one-second bound shows that opening a FIFO with no writer did not wait for one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (c.details) {
      EXPECT_NE(r.error().details.find(c.details), std::string::npos);
    }
  }
  close(s);
  auto ok = openRegularFileNoFollow(file);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(fcntl(ok.value().get(), F_GETFL) & O_NONBLOCK, 0);  // blocking restored
  // The test requires the returned descriptor to be close-on-exec.
  EXPECT_NE(fcntl(ok.value().get(), F_GETFD) & FD_CLOEXEC, 0);
  auto st = statRegularFileNoFollow(file);
  ASSERT_TRUE(st.ok());
  // "data" is four bytes, which confirms the stat came from the intended file.
  EXPECT_EQ(st.value().st_size, 4);
}

TEST(SafeFileTest, IdentityChecksCatchASwap) {
  TempDir dir;
  const std::string file = dir.Join("f");
  WriteFile(file, "one");
  const FileIdentity admitted = IdentityOf(Lstat(file));
  EXPECT_TRUE(assertSameFileIdentity(file, admitted).ok());
  EXPECT_TRUE(assertSameFileIdentity(file, std::nullopt).ok());
  // An identity with inode 0 counts as unknown, so even a device value of 1 is not compared.
  EXPECT_TRUE(assertSameFileIdentity(file, FileIdentity{1, 0}).ok());  // inode 0: nothing known
  auto fd = openRegularFileNoFollow(file, admitted);
  ASSERT_TRUE(fd.ok());

  const std::string other = dir.Join("g");
  WriteFile(other, "two");
  // rename replaces the directory entry with a different inode at the same path. This simulates a
  // file swapped after admission.
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  auto swapped = openRegularFileNoFollow(file, admitted);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().code, "file_race_detected");
  EXPECT_NE(swapped.error().details.find(kRaceDetails), std::string::npos);
  Status s = assertSameFileIdentity(file, admitted);
  EXPECT_EQ(s.code(), "file_race_detected");
  // The descriptor opened before the swap still refers to the admitted inode.
  EXPECT_TRUE(assertSameFileIdentityOn(fd.value().get(), admitted).ok());
  EXPECT_EQ(assertSameFileIdentityOn(-1, admitted).code(), "file_read_error");
  // A symbolic link planted in place is refused as a link.
  ASSERT_EQ(unlink(file.c_str()), 0);
  // The link target only needs to exist. The link is refused by the no-follow open before any
  // identity comparison happens.
  ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
  EXPECT_EQ(assertSameFileIdentity(file, admitted).code(), "file_is_symlink");
}

TEST(SafeFileTest, OwnershipAndModeNeverWidenOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  TempDir dir;
  struct Case {
    mode_t from;
    mode_t to;
    uid_t uid;
  };
  // The cases cover narrowing, widening, and a mix of both (0640 to 0604). The last case starts
  // with the set-uid bit and expects it to be absent afterwards, with uid 0 as the owner.
  const std::vector<Case> cases = {
      {0644, 0600, 1234}, {0600, 0644, 1234}, {0640, 0604, 4321}, {04755, 0755, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    const std::string f = dir.Join("m");
    WriteFile(f, "x");
    ASSERT_EQ(chmod(f.c_str(), c.from), 0);
    // The sticky bit ORed into the request must not reach the file, because only permission bits
    // are applied.
    ASSERT_TRUE(setOwnershipModeNoFollow(f, c.uid, c.uid, c.to | 01000).ok());
    struct stat st = Lstat(f);
    EXPECT_EQ(st.st_mode & 07777, c.to);  // sticky/set-id bits of the request are dropped
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.uid);
    ASSERT_EQ(unlink(f.c_str()), 0);
  }
  // Through a link: refused, the target untouched.
  const std::string target = dir.Join("t");
  WriteFile(target, "x");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string link = dir.Join("l");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(setOwnershipModeNoFollow(link, 1, 1, 0777).code(), "file_is_symlink");
  EXPECT_EQ(setOwnershipNoFollow(link, 1, 1).code(), "file_is_symlink");
  // The test runs as root, so an untouched target still has owner 0 and mode 0600.
  EXPECT_EQ(Lstat(target).st_mode & 0777, 0600u);
  EXPECT_EQ(Lstat(target).st_uid, 0u);
  const std::string sub = dir.Join("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string sublink = dir.Join("sublink");
  ASSERT_EQ(symlink(sub.c_str(), sublink.c_str()), 0);
  EXPECT_EQ(setDirectoryOwnershipNoFollow(sublink, 7, 7).code(), "directory_is_symlink");
  // A regular file opened as a directory fails with ENOTDIR. It is not a link, so it is reported
  // as a missing directory.
  EXPECT_EQ(setDirectoryOwnershipNoFollow(target, 7, 7).code(), "directory_not_found");
  EXPECT_TRUE(setDirectoryOwnershipNoFollow(sub, 7, 8).ok());
  EXPECT_EQ(Lstat(sub).st_uid, 7u);
  EXPECT_EQ(Lstat(sub).st_gid, 8u);
}

TEST(SafeFileTest, ParentAttributesFollowTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  TempDir dir;
  const std::string sub = dir.Join("home");
  ASSERT_EQ(mkdir(sub.c_str(), 0775), 0);
  ASSERT_EQ(chown(sub.c_str(), 1500, 1600), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0775), 0);
  const std::string f = sub + "/file";
  WriteFile(f, "x");
  auto attrs = ParentAttributes(f);
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs.value().uid, 1500u);
  EXPECT_EQ(attrs.value().gid, 1600u);
  // From the 0775 parent: 0775 & 0664 = 0664, and 0664 | 0640 = 0664.
  EXPECT_EQ(attrs.value().mode, 0664u);
  ASSERT_TRUE(AssertParentOwnership(f).ok());
  EXPECT_EQ(Lstat(f).st_uid, 1500u);
  EXPECT_EQ(Lstat(f).st_mode & 0777, 0664u);
  const std::string linkdir = dir.Join("linkdir");
  ASSERT_EQ(symlink(sub.c_str(), linkdir.c_str()), 0);
  // The parent of linkdir/file is linkdir itself, a link, so the no-follow directory open refuses
  // it.
  EXPECT_EQ(ParentAttributes(linkdir + "/file").status().code(), "parent_is_symlink");
  EXPECT_EQ(ParentAttributes(dir.Join("nope/file")).status().code(), "directory_not_found");
}

TEST(SafeFileTest, CreateRefusesLinksAndHardLinkedTargets) {
  TempDir dir;
  const std::string victim = dir.Join("victim");
  WriteFile(victim, "precious");
  const std::string link = dir.Join("sym");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(openOrCreateRegularFileNoFollow(link, 0600).status().code(), "file_is_symlink");
  const std::string hard = dir.Join("hard");
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  // victim and hard share one inode with a link count of 2. The open is refused before truncation
  // could empty victim.
  EXPECT_EQ(openOrCreateRegularFileNoFollow(hard, 0600).status().code(), "file_write_error");
  // "precious" is eight bytes, so the size confirms nothing was cut.
  EXPECT_EQ(Lstat(victim).st_size, 8);  // never truncated
  const std::string fresh = dir.Join("fresh");
  auto fd = openOrCreateRegularFileNoFollow(fresh, 0640);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(Lstat(fresh).st_mode & 0777, 0640u & ~static_cast<mode_t>(0));
  ASSERT_EQ(write(fd.value().get(), "abc", 3), 3);
  auto again = openOrCreateRegularFileNoFollow(fresh, 0640);
  ASSERT_TRUE(again.ok());
  // A second open of the now single-linked file passes the link check and truncates the three
  // bytes written earlier.
  EXPECT_EQ(Lstat(fresh).st_size, 0);  // truncated
}

}  // namespace
}  // namespace sv
