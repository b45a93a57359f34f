/*
 * Checks the link-target parser on accepted and rejected strings, and finds a freshly made socket
 * of this process among its socket inodes.
 */
#include "os/proc_socket_inodes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv {
namespace {

TEST(ProcSocketInodesTest, ParsesOnlySocketLinks) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // Covers zero, empty brackets, non-digits, another link kind, a path containing the pattern, a
  // missing bracket and a number too large for 64 bits.
  const Case cases[] = {
      {"socket:[12345]", 12345},   {"socket:[0]", 0},
      {"socket:[]", std::nullopt}, {"socket:[12a]", std::nullopt},
      {"pipe:[77]", std::nullopt}, {"/var/www/socket:[1]", std::nullopt},
      {"socket:[1", std::nullopt}, {"socket:[99999999999999999999999]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSocketLinkInode(c.text), c.want);
  }
}

TEST(ProcSocketInodesTest, FindsThisProcessSockets) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  struct stat st {};
  // The inode from fstat is the N in the socket's "socket:[N]" link.
  ASSERT_EQ(::fstat(fds[0], &st), 0);
  auto inodes = ProcessSocketInodes("/proc", ::getpid());
  ASSERT_TRUE(inodes.ok()) << inodes.error().Message();
  EXPECT_EQ(inodes.value().count(st.st_ino), 1u);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(ProcessSocketInodes("/proc", 0).ok());
}

}  // namespace
}  // namespace sv
