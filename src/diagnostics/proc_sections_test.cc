/*
 * Tests the parsers on literal texts and the two walks on real data. PhpProcesses runs on a
 * fixture /proc tree in a temporary directory. Descriptors runs on this test process's own entry,
 * comparing counts before and after opening one descriptor of each kind.
 */
#include "diagnostics/proc_sections.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

TEST(ProcSectionsTest, PhpLibrariesComeFromTheSixthFieldOnce) {
  struct Case {
    const char* name;
    std::string maps;
    std::vector<std::string> want;
  };
  // The same path mapped twice with different permissions gives one entry. A five-field line with
  // "php" in the permissions is not a path. Tabs separate fields, and a last line without a line
  // end is still read.
  for (const Case& c : std::vector<Case>{
           {"none", "7f00-7f01 r-xp 00000000 08:01 1 /usr/lib/libc.so.6\n", {}},
           {"distinct in order",
            "1-2 r-xp 0 08:01 1   /usr/lib/php/20220829/opcache.so\n"
            "2-3 r--p 0 08:01 1   /usr/lib/php/20220829/opcache.so\n"
            "3-4 r-xp 0 08:01 2 /usr/sbin/php-fpm8.2\n"
            "4-5 rw-p 0 00:00 0\n",
            {"/usr/lib/php/20220829/opcache.so", "/usr/sbin/php-fpm8.2"}},
           {"php only in the permissions column is not a path", "1-2 php 0 0 0\n", {}},
           {"tabs and no final line end",
            "1-2\tr-xp\t0\t0\t0\t/opt/php/lib.so",
            {"/opt/php/lib.so"}},
           {"empty", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhpLibrariesFromMaps(c.maps), c.want);
  }
}

TEST(ProcSectionsTest, CmdlineSplitsAtZeroBytes) {
  using V = std::vector<std::string>;
  // Lengths are given explicitly because a literal containing zero bytes would otherwise be cut at
  // the first one.
  EXPECT_EQ(SplitCmdline(std::string("php-fpm: pool www\0\0\0", 21)), V{"php-fpm: pool www"});
  EXPECT_EQ(SplitCmdline(std::string("php\0-f\0x.php\0", 13)), (V{"php", "-f", "x.php"}));
  EXPECT_EQ(SplitCmdline(std::string("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_EQ(SplitCmdline(""), V{});
}

TEST(ProcSectionsTest, PhpProcessesFromAFixtureTree) {
  std::string tmpl = ::testing::TempDir() + "proc_XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the directory it names.
  const std::string root = ::mkdtemp(tmpl.data());
  auto write = [&](const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root + "/proc/" + rel).parent_path());
    std::ofstream(root + "/proc/" + rel, std::ios::binary) << content;
  };
  write("101/maps", "1-2 r-xp 0 08:01 1 /usr/sbin/php-fpm8.2\n");
  write("101/cmdline", std::string("php-fpm: master\0", 16));
  write("202/maps", "1-2 r-xp 0 08:01 1 /usr/sbin/nginx\n");
  write("202/cmdline", std::string("nginx\0", 6));
  // 303 has a directory but no maps, so its read fails and it is skipped. 202 has maps but no php
  // path, so it is skipped too.
  std::filesystem::create_directories(root + "/proc/303");  // ended: no maps
  os::ProcReader proc(SystemClock(), root);
  // now is 100 s past the wall clock, and the fixture directory's time is about the moment it was
  // written. runtime_s should therefore be close to 100; the bounds leave slack for a slow run.
  const int64_t now = SystemClock().WallNowMs() / 1000 + 100;
  auto got = PhpProcesses(proc, now, Context::Background(SystemClock()));
  ASSERT_TRUE(got.ok()) << got.error().code;
  ASSERT_EQ(got.value().size(), 1u);
  const PhpProcess& p = got.value().at(101);
  EXPECT_EQ(p.cmdline, std::vector<std::string>{"php-fpm: master"});
  EXPECT_EQ(p.lib, std::vector<std::string>{"/usr/sbin/php-fpm8.2"});
  EXPECT_GE(p.runtime_s, 99);
  EXPECT_LE(p.runtime_s, 110);
  std::filesystem::remove_all(root);
}

TEST(ProcSectionsTest, DescriptorsOfTheProcessAreCountedByKind) {
  // An empty root reads the real /proc.
  os::ProcReader proc(SystemClock(), "");
  auto before = Descriptors(proc);
  ASSERT_TRUE(before.ok());
  int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int memfd = ::memfd_create("diag-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  ASSERT_GE(memfd, 0);
  auto after = Descriptors(proc);
  ASSERT_TRUE(after.ok());
  // Each new descriptor must raise total by one and exactly one kind count by one, so the memfd
  // must not also be counted as a file.
  EXPECT_EQ(after.value().total, before.value().total + 3);
  EXPECT_EQ(after.value().sockets, before.value().sockets + 1);
  EXPECT_EQ(after.value().files, before.value().files + 1);
  EXPECT_EQ(after.value().memfds, before.value().memfds + 1);
  const auto& open = after.value().open_files;
  // The kernel resolves "self" in the opened path, so the link target names the numeric pid.
  EXPECT_NE(std::find(open.begin(), open.end(), "/proc/" + std::to_string(::getpid()) + "/status"),
            open.end());
  ::close(file);
  ::close(sock);
  ::close(memfd);
}

}  // namespace
}  // namespace sv::diagnostics
