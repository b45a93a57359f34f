#include "os/proc_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fake_clock.h"

namespace sv::os {
namespace {

namespace fs = std::filesystem;

class ReaderRoot {
 public:
  ReaderRoot() {
    char tmpl[] = "/tmp/sv_proc_reader_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/proc/42");
    fs::create_directories(root_ + "/proc/7");
    fs::create_directories(root_ + "/proc/self");
    fs::create_directories(root_ + "/proc/sys");
  }
  ~ReaderRoot() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(ProcReaderTest, ReadsFilesLinksAndPidsUnderTheRoot) {
  ReaderRoot t;
  std::ofstream(t.root() + "/proc/42/cmdline") << std::string("php\0-r\0x\0", 9);
  ASSERT_EQ(::symlink("/usr/bin/php (deleted)", (t.root() + "/proc/42/exe").c_str()), 0);
  ProcReader reader(SystemClock(), t.root());
  auto text = reader.ReadFile("42/cmdline", 4);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), std::string("php\0", 4));  // one read of at most the size
  EXPECT_EQ(reader.ReadLink("42/exe").value(), "/usr/bin/php (deleted)");
  EXPECT_TRUE(reader.Stat("42", true).ok());
  EXPECT_EQ(reader.ReadFile("43/stat", 100).error().code, "proc_read_error");
  auto files = reader.ReadProcessFiles(42, {.stat = 2048, .status = 10, .cmdline = 6});
  ASSERT_TRUE(files.ok());
  EXPECT_FALSE(files.value().stat.has_value());  // absent files are left out
  EXPECT_EQ(files.value().cmdline, std::string("php\0-r", 6));
  EXPECT_EQ(files.value().exe, "/usr/bin/php (deleted)");
  EXPECT_EQ(reader.ReadProcessFiles(43, {}).error().code, "proc_read_error");
  auto pids = reader.ListPids();
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(pids.value(), (std::vector<int>{7, 42}));
}

// A read that never returns (here a FIFO without a writer) costs the caller the limit, not
// forever, and the reader keeps serving other reads meanwhile.
TEST(ProcReaderTest, HungReadEndsAtTheLimit) {
  ReaderRoot t;
  const std::string fifo = t.root() + "/proc/42/cmdline";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(t.root() + "/proc/7/stat") << "7 (x) S";
  FakeClock clock;
  ProcReader reader(clock, t.root(), std::chrono::seconds(5), 2);
  Result<std::string> hung = MakeAgentError("unset", "");
  std::thread caller([&] { hung = reader.ReadFile("42/cmdline", 100); });
  clock.AwaitWaiters(1);
  // Another caller is served by the second helper while the first hangs.
  std::thread other([&] { EXPECT_EQ(reader.ReadFile("7/stat", 100).value(), "7 (x) S"); });
  other.join();
  clock.Advance(std::chrono::seconds(5));
  caller.join();
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().code, "proc_read_timeout");
  // Let the stuck helper finish so the reader can be joined.
  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::close(w);
}

}  // namespace
}  // namespace sv::os
