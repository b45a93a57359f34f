/*
 * Checks each /proc, cgroup and statvfs parser against fixture text with exact expected figures,
 * then the readers against a FixtureRoot tree, then a few live readers against the running process
 * and the root file system. FixtureRoot gives each test, or each case, its own temporary
 * directory, so fixture trees never mix. Refusals are checked by ok() and, where the text matters,
 * by the exact error details. CpuSampler is driven with explicit clock and CPU values, so its
 * arithmetic can be traced by hand.
 */
#include "os/proc_stats.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sv::os {
namespace {

namespace fs = std::filesystem;

// A fixture tree standing in for "/": files written under a fresh temporary directory.
class FixtureRoot {
 public:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable local array rather
  // than a string literal; root_ copies the result before the array goes out of scope.
  FixtureRoot() {
    char tmpl[] = "/tmp/sv_proc_stats_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  // remove_all deletes the whole tree, including everything Write created, so no fixture outlives
  // its test.
  ~FixtureRoot() { fs::remove_all(root_); }
  // `rel` is joined under the root, and create_directories makes the parents (for example
  // proc/self/fd), so callers write deep paths in one call. The ofstream truncates, and an empty
  // `text` still creates the file, which is how fd entries are made.
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Sizes are in kB, so every expected byte figure is a multiple of 1024. The HugePages_* lines
// carry no unit. The same text also feeds the fixture-tree test.
constexpr char kMeminfo[] =
    "MemTotal:       16000000 kB\n"
    "MemFree:         2000000 kB\n"
    "MemAvailable:    9000000 kB\n"
    "Buffers:          500000 kB\n"
    "Cached:          6000000 kB\n"
    "SwapCached:         1000 kB\n"
    "Active:          7000000 kB\n"
    "Inactive:        4000000 kB\n"
    "SwapTotal:       4000000 kB\n"
    "SwapFree:        3000000 kB\n"
    "Dirty:               100 kB\n"
    "Writeback:            20 kB\n"
    "AnonPages:       5000000 kB\n"
    "Mapped:           800000 kB\n"
    "Shmem:            300000 kB\n"
    "Slab:             900000 kB\n"
    "SReclaimable:     700000 kB\n"
    "SUnreclaim:       200000 kB\n"
    "PageTables:        50000 kB\n"
    "WritebackTmp:          0 kB\n"
    "CommitLimit:    12000000 kB\n"
    "Committed_AS:   10000000 kB\n"
    "VmallocTotal:   34359738367 kB\n"
    "VmallocUsed:       60000 kB\n"
    "VmallocChunk:          0 kB\n"
    "AnonHugePages:     20480 kB\n"
    "HugePages_Total:       4\n"
    "HugePages_Free:        3\n"
    "HugePages_Rsvd:        1\n"
    "HugePages_Surp:        0\n"
    "Hugepagesize:       2048 kB\n";

// Traced: cached = 6000000 + 700000 = 6700000 kB; used = 16000000 - 2000000 - 500000 - 6700000 =
// 6800000 kB; used_percent = 6800000 / 16000000 * 100 = 42.5.
TEST(ProcStatsTest, MeminfoAndSwapToExactBytes) {
  auto m = ParseMeminfo(kMeminfo);
  ASSERT_TRUE(m.ok()) << m.error().details;
  const VirtualMemory& v = m.value();
  constexpr uint64_t K = 1024;
  EXPECT_EQ(v.total, 16000000 * K);
  EXPECT_EQ(v.free, 2000000 * K);
  EXPECT_EQ(v.available, 9000000 * K);
  EXPECT_EQ(v.buffers, 500000 * K);
  EXPECT_EQ(v.cached, (6000000 + 700000) * K);  // reclaimable slab counts as cache
  EXPECT_EQ(v.used, (16000000 - 2000000 - 500000 - 6700000) * K);
  EXPECT_DOUBLE_EQ(v.used_percent, 6800000.0 / 16000000.0 * 100.0);
  EXPECT_EQ(v.active, 7000000 * K);
  EXPECT_EQ(v.inactive, 4000000 * K);
  EXPECT_EQ(v.wired, 0u);
  EXPECT_EQ(v.laundry, 0u);
  EXPECT_EQ(v.write_back, 20 * K);
  EXPECT_EQ(v.dirty, 100 * K);
  EXPECT_EQ(v.shared, 300000 * K);
  EXPECT_EQ(v.slab, 900000 * K);
  EXPECT_EQ(v.sreclaimable, 700000 * K);
  EXPECT_EQ(v.sunreclaim, 200000 * K);
  EXPECT_EQ(v.page_tables, 50000 * K);
  EXPECT_EQ(v.swap_cached, 1000 * K);
  EXPECT_EQ(v.commit_limit, 12000000 * K);
  EXPECT_EQ(v.committed_as, 10000000 * K);
  EXPECT_EQ(v.vmalloc_total, 34359738367 * K);
  EXPECT_EQ(v.mapped, 800000 * K);
  // Huge-page counts have no unit and must not be scaled.
  EXPECT_EQ(v.huge_pages_total, 4u);
  EXPECT_EQ(v.huge_pages_free, 3u);
  EXPECT_EQ(v.huge_pages_rsvd, 1u);
  EXPECT_EQ(v.huge_page_size, 2048 * K);
  EXPECT_EQ(v.anon_huge_pages, 20480 * K);

  // Swap used = SwapTotal - SwapFree = 1000000 kB, which is 25% of 4000000. sin and sout are
  // pswpin and pswpout times the 4096 page size passed in, while pg_in and pg_out keep pgpgin and
  // pgpgout unscaled.
  SwapMemory s =
      ParseSwap(v, "pgpgin 11\npgpgout 22\npswpin 3\npswpout 4\npgfault 55\npgmajfault 6\n", 4096);
  EXPECT_EQ(s.total, 4000000 * K);
  EXPECT_EQ(s.free, 3000000 * K);
  EXPECT_EQ(s.used, 1000000 * K);
  EXPECT_DOUBLE_EQ(s.used_percent, 25.0);
  EXPECT_EQ(s.sin, 3u * 4096);
  EXPECT_EQ(s.sout, 4u * 4096);
  EXPECT_EQ(s.pg_in, 11u);
  EXPECT_EQ(s.pg_out, 22u);
  EXPECT_EQ(s.pg_fault, 55u);
  EXPECT_EQ(s.pg_maj_fault, 6u);
}

// Without MemAvailable, available = free + buffers + cached = 1600 kB, more than the 1000 kB
// total. used would be 1000 - 600 - 100 - 900 = -600 and must come out 0. With no swap lines, swap
// used and percent stay 0 rather than dividing by a zero total.
TEST(ProcStatsTest, MeminfoWithoutAvailableOrWithOversizedCacheStaysSane) {
  // Old kernels lack MemAvailable; containers can report more cache than memory.
  auto m = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 600 kB\nBuffers: 100 kB\nCached: 900 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().available, (600 + 100 + 900) * 1024u);
  EXPECT_EQ(m.value().used, 0u);  // no unsigned wrap-around
  EXPECT_DOUBLE_EQ(m.value().used_percent, 0.0);
  SwapMemory s = ParseSwap(m.value(), "", 4096);
  EXPECT_EQ(s.used, 0u);
  EXPECT_DOUBLE_EQ(s.used_percent, 0.0);
}

// loadavg needs three leading numbers; the trailing "1/467 12345" of a real file is accepted,
// while two numbers, words or empty text are refused.
TEST(ProcStatsTest, MalformedInputsAreErrorsNotCrashes) {
  const std::vector<std::pair<std::string, bool>> loadavg = {{"0.52 0.58 0.59 1/467 12345\n", true},
                                                             {"0.52 0.58\n", false},
                                                             {"a b c\n", false},
                                                             {"", false}};
  for (const auto& [text, ok] : loadavg) {
    SCOPED_TRACE("loadavg: " + text);
    EXPECT_EQ(ParseLoadAvg(text).ok(), ok);
  }
  // The refused "no rss field" line lacks the final "5 0" of the accepted line, leaving 21 words
  // after the name, below the 22 required. A non-numeric pid is refused even with a full field
  // list.
  const std::vector<std::pair<std::string, bool>> stat = {
      {"1 (x) S", false},
      {"no parens at all", false},
      {"12 (a) S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 3 0 99 1000", false},  // no rss field
      {"x (a) S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 3 0 99 1000 5 0", false},
      {"12 (a) S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 3 0 99 1000 5 0", true}};
  for (const auto& [text, ok] : stat) {
    SCOPED_TRACE("stat: " + text);
    EXPECT_EQ(ParseProcessStat(text).ok(), ok);
  }
  EXPECT_FALSE(ParseMeminfo("Garbage\n").ok());
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\n").ok());
  EXPECT_FALSE(ParseStatm("1 2 3", 4096).ok());
  EXPECT_FALSE(ParseProcessStatus("Name: x\n").ok());
  EXPECT_FALSE(ParseUptime("up\n").ok());
}

// The name runs from the first '(' to the last ')', giving "evil) S 1 2 (x". Counting resumes
// after that ')', so state is R, utime and stime are 250 and 125, threads 7, start time 123456,
// vsize 987654321 and rss 2048 pages.
TEST(ProcStatsTest, ProcessStatTakesFieldsAfterTheLastParenthesis) {
  // A command name can itself hold ") " and spaces.
  auto st = ParseProcessStat(
      "4242 (evil) S 1 2 (x) R 1 4242 4242 0 -1 4194560 1000 0 0 0 250 125 0 0 20 0 7 0 "
      "123456 987654321 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(st.ok()) << st.error().details;
  EXPECT_EQ(st.value().pid, 4242);
  EXPECT_EQ(st.value().comm, "evil) S 1 2 (x");
  EXPECT_EQ(st.value().state, 'R');
  EXPECT_EQ(st.value().utime_ticks, 250u);
  EXPECT_EQ(st.value().stime_ticks, 125u);
  EXPECT_EQ(st.value().num_threads, 7);
  EXPECT_EQ(st.value().start_time_ticks, 123456u);
  EXPECT_EQ(st.value().vsize_bytes, 987654321u);
  EXPECT_EQ(st.value().rss_pages, 2048);
}

// "()" is accepted with an empty name. "((((" has no ')' at all; "x) (y" puts the only '(' after
// the last ')'; "x)" has no '(' at all. A short line's details carry no pid, and a word that is
// not a number where utime belongs gives "stat: not a number".
TEST(ProcStatsTest, ProcessStatNamesAndErrorTexts) {
  const std::string tail =
      " S 321 4242 4242 0 -1 4194560 1000 0 0 0 250 125 0 0 20 0 7 0 123456 987654321 2048 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  struct Case {
    std::string text;
    std::string comm;   // when parsed
    std::string error;  // details when refused
  };
  const std::vector<Case> cases = {
      {"4242 (a) b (c)" + tail, "a) b (c", ""},
      {"4242 (name with  spaces)" + tail, "name with  spaces", ""},
      {"4242 ()" + tail, "", ""},
      {"4242 ((((" + tail, "", "bad /stat format"},
      {"4242 x) (y" + tail, "", "bad /stat comm"},
      {"4242 x)" + tail, "", "bad /stat comm"},
      {"4242 (x) S 1 2 3", "", "short /stat"},
      {"4242 (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 x 125 0 0 20 0 7 0 99 1 2", "",
       "stat: not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = ParseProcessStat(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().details;
      EXPECT_EQ(st.value().comm, c.comm);
      // Every accepted case shares `tail`, so the same ppid and start time prove the fields are
      // counted from the last ')' whatever the name holds.
      EXPECT_EQ(st.value().ppid, 321);
      EXPECT_EQ(st.value().start_time_ticks, 123456u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().details, c.error);
    }
  }
  // Through the reader, the same short line is refused with the pid added to the details text.
  FixtureRoot t;
  t.Write("proc/77/stat", "77 (x) S 1 2 3\n");
  EXPECT_EQ(ReadProcessStat(t.root(), 77).error().details, "short /stat for pid 77");
}

// Only the first Uid line counts, so the later "Uid: 0 ..." is ignored. In Gid, the word "x" is
// dropped. 99999999999 does not fit in uint32_t and is skipped, leaving the list empty.
TEST(ProcStatsTest, StatusIdsCmdlineAndChildren) {
  auto ids = ParseStatusIds(
      "Name:\tphp-fpm\nUid:\t1001\t1002\t1003\t1004\nGid:\t50\tx\t51\t52\n"
      "Uid:\t0\t0\t0\t0\nGroups:\t1 2\n");
  EXPECT_EQ(ids.uids, (std::vector<uint32_t>{1001, 1002, 1003, 1004}));  // first line only
  EXPECT_EQ(ids.gids, (std::vector<uint32_t>{50, 51, 52}));              // a bad word is skipped
  EXPECT_TRUE(ParseStatusIds("Name: x\nUid:\n").uids.empty());
  EXPECT_TRUE(ParseStatusIds("Uid: 99999999999\n").uids.empty());

  struct Case {
    std::string text;
    std::vector<std::string> args;
  };
  // std::string(ptr, len) keeps embedded zero bytes that a plain literal would cut off. Trailing
  // zeros are stripped before splitting, so "a\0\0b" keeps its inner empty argument, an all-zero
  // input yields no arguments, and text without zeros is one argument with its bytes unchanged.
  const std::vector<Case> cmdlines = {
      {std::string("php\0-r\0echo 1;\0", 15), {"php", "-r", "echo 1;"}},
      {std::string("nginx: master process\0\0\0", 24), {"nginx: master process"}},
      {std::string("a\0\0b", 4), {"a", "", "b"}},
      {std::string("\0\0", 2), {}},
      {"", {}},
      {"bad\n\xff\xfe", {"bad\n\xff\xfe"}},
  };
  for (const Case& c : cmdlines) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCmdline(c.text), c.args);
  }
  // "x", "-5" and "0" are skipped because only positive numbers are pids.
  EXPECT_EQ(ParseChildren("12 34 x -5 0 56\n"), (std::vector<int>{12, 34, 56}));
  EXPECT_TRUE(ParseChildren("").empty());
}

// Each Vm* value is kB times 1024, for example 10 kB gives 10240. Threads is unscaled. A VmPeak
// too large for 64 bits does not fail the parse, since no field takes it.
TEST(ProcStatsTest, InspectionFiguresToExactBytes) {
  auto status = ParseProcessStatus(
      "VmSize:\t  10 kB\nVmHWM:\t 3 kB\nVmRSS:\t 2 kB\nVmData:\t 4 kB\nVmStk:\t 5 kB\n"
      "VmLck:\t 6 kB\nVmSwap:\t 7 kB\nThreads:\t3\nVmPeak:\t99999999999999999999 kB\n");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().vm_size, 10240u);
  EXPECT_EQ(status.value().vm_hwm, 3072u);
  EXPECT_EQ(status.value().vm_rss, 2048u);
  EXPECT_EQ(status.value().vm_data, 4096u);
  EXPECT_EQ(status.value().vm_stack, 5120u);
  EXPECT_EQ(status.value().vm_locked, 6144u);
  EXPECT_EQ(status.value().vm_swap, 7168u);
  EXPECT_EQ(status.value().threads, 3);

  // cancelled_write_bytes has no field and is ignored.
  auto io = ParseProcessIo(
      "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
      "cancelled_write_bytes: 7\n");
  EXPECT_EQ(io.rchar, 1u);
  EXPECT_EQ(io.wchar, 2u);
  EXPECT_EQ(io.syscr, 3u);
  EXPECT_EQ(io.syscw, 4u);
  EXPECT_EQ(io.read_bytes, 5u);
  EXPECT_EQ(io.write_bytes, 6u);

  // The mapping header line and the unparsable "Bad: x kB" are ignored without an error; Rss 100
  // kB becomes 102400 bytes.
  auto maps = ParseSmapsRollup(
      "55d0-7ffd ---p 00000000 00:00 0    [rollup]\nRss:  100 kB\nPss:  50 kB\n"
      "Shared_Clean: 1 kB\nShared_Dirty: 2 kB\nPrivate_Clean: 3 kB\nPrivate_Dirty: 4 kB\n"
      "Referenced: 5 kB\nAnonymous: 6 kB\nSwap: 7 kB\nBad: x kB\n");
  EXPECT_EQ(maps.rss, 102400u);
  EXPECT_EQ(maps.pss, 51200u);
  EXPECT_EQ(maps.shared_clean, 1024u);
  EXPECT_EQ(maps.private_dirty, 4096u);
  EXPECT_EQ(maps.anonymous, 6144u);
  EXPECT_EQ(maps.swap, 7168u);

  // The header row and the one-word "short" row are dropped, leaving two rows. The resource name
  // spans several words, and "unlimited" becomes nullopt.
  auto limits = ParseLimits(
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n"
      "short\n");
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].resource, "Max cpu time");
  EXPECT_FALSE(limits[0].soft.has_value());
  EXPECT_EQ(limits[1].resource, "Max open files");
  EXPECT_EQ(limits[1].soft, std::optional<uint64_t>(1024));
  EXPECT_EQ(limits[1].hard, std::optional<uint64_t>(524288));
}

// The cpu line has ten numbers, but Total sums only the first eight: 1171. Busy subtracts idle
// 1000 and iowait 10, giving 161. cpu0 and cpu1 make logical_cpus 2.
TEST(ProcStatsTest, FixtureTreeReadsToExactFigures) {
  FixtureRoot t;
  t.Write("proc/loadavg", "1.50 0.75 0.25 2/300 999\n");
  t.Write("proc/uptime", "3600.25 7000.00\n");
  t.Write("proc/stat",
          "cpu  100 5 50 1000 10 1 2 3 0 0\ncpu0 50 2 25 500 5 1 1 1 0 0\n"
          "cpu1 50 3 25 500 5 0 1 2 0 0\nintr 1 2\nbtime 1700000000\nprocesses 9\n");
  t.Write("proc/meminfo", kMeminfo);
  t.Write("proc/vmstat", "pswpin 2\npswpout 1\n");
  t.Write("proc/self/status",
          "Name:\tsorvel\nVmSize:\t  204800 kB\nVmRSS:\t   10240 kB\nThreads:\t12\n");
  t.Write("proc/self/statm", "100 50 10 5 0 40 0\n");
  t.Write("proc/77/stat", "77 (agent) S 1 77 77 0 -1 0 0 0 0 0 30 20 0 0 20 0 4 0 500 4096 3 0\n");
  t.Write("proc/self/fd/0", "");
  t.Write("proc/self/fd/1", "");
  t.Write("proc/self/fd/7", "");
  t.Write("proc/self/mounts",
          "/dev/sda1 / ext4 rw,relatime 0 0\n/dev/loop3 /snap/x squashfs ro 0 0\n"
          "/dev/sdb1 /mnt/with\\040space xfs rw 0 0\n");
  t.Write("proc/diskstats",
          "   8       1 sda1 100 5 2000 40 200 10 4000 80 1 120 160 0 0 0 0\n"
          "   7       3 loop3 1 0 2 0 0 0 0 0 0 0 0\n");

  auto la = ReadLoadAvg(t.root());
  ASSERT_TRUE(la.ok());
  EXPECT_DOUBLE_EQ(la.value().load1, 1.5);
  EXPECT_DOUBLE_EQ(la.value().load5, 0.75);
  EXPECT_DOUBLE_EQ(la.value().load15, 0.25);
  auto up = ReadUptime(t.root());
  ASSERT_TRUE(up.ok());
  EXPECT_DOUBLE_EQ(up.value(), 3600.25);

  auto ps = ReadProcStat(t.root());
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps.value().logical_cpus, 2);
  EXPECT_EQ(ps.value().boot_time_s, 1700000000);
  EXPECT_EQ(ps.value().cpu.Total(), 100u + 5 + 50 + 1000 + 10 + 1 + 2 + 3);
  EXPECT_EQ(ps.value().cpu.Busy(), 100u + 5 + 50 + 1 + 2 + 3);

  auto mem = ReadMeminfo(t.root());
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem.value().total, 16000000ull * 1024);
  // ReadSwap takes no page size, so the expected bytes scale by this host's sysconf page size.
  EXPECT_EQ(ReadSwap(t.root(), mem.value()).sin, 2u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));

  // pid 0 reads the fixture's proc/self files.
  auto status = ReadProcessStatus(t.root(), 0);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().vm_size, 204800ull * 1024);
  EXPECT_EQ(status.value().vm_rss, 10240u * 1024);
  EXPECT_EQ(status.value().threads, 12);
  auto statm = ReadStatm(t.root(), 0);
  ASSERT_TRUE(statm.ok());
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(statm.value().size, 100 * page);
  EXPECT_EQ(statm.value().resident, 50 * page);
  EXPECT_EQ(statm.value().data, 40 * page);
  auto other = ReadProcessStat(t.root(), 77);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value().comm, "agent");
  EXPECT_EQ(other.value().utime_ticks, 30u);

  // The entries are 0, 1 and 7, and the gap does not matter: the count is 3.
  auto fds = CountOpenFds(t.root(), 0);
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(fds.value(), 3);

  auto mounts = ReadMounts(t.root());
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].device, "/dev/sda1");
  EXPECT_EQ(mounts[0].opts, "rw,relatime");
  // The escaped "\040" in the mount point is decoded to a space.
  EXPECT_EQ(mounts[2].mountpoint, "/mnt/with space");
  EXPECT_EQ(mounts[2].fstype, "xfs");

  auto io = ReadDiskstats(t.root());
  ASSERT_TRUE(io.contains("sda1"));
  // Sector counts become bytes at 512 each, so 2000 sectors read is 1024000 bytes. loop3 has only
  // eleven numbers and is still listed.
  const DiskIo& d = io["sda1"];
  EXPECT_EQ(d.read_count, 100u);
  EXPECT_EQ(d.merged_read_count, 5u);
  EXPECT_EQ(d.read_bytes, 2000u * 512);
  EXPECT_EQ(d.read_time, 40u);
  EXPECT_EQ(d.write_count, 200u);
  EXPECT_EQ(d.merged_write_count, 10u);
  EXPECT_EQ(d.write_bytes, 4000u * 512);
  EXPECT_EQ(d.write_time, 80u);
  EXPECT_EQ(d.iops_in_progress, 1u);
  EXPECT_EQ(d.io_time, 120u);
  EXPECT_EQ(d.weighted_io, 160u);
  EXPECT_TRUE(io.contains("loop3"));

  // A tree without the files is an error, not zeros passed off as figures.
  FixtureRoot empty;
  EXPECT_FALSE(ReadLoadAvg(empty.root()).ok());
  EXPECT_FALSE(ReadMeminfo(empty.root()).ok());
  // A missing mounts file gives an empty list rather than an error, and missing cgroup files give
  // version 0.
  EXPECT_TRUE(ReadMounts(empty.root()).empty());
  EXPECT_EQ(ReadCgroupLimits(empty.root()).version, 0);
}

TEST(ProcStatsTest, CgroupTreesV1AndV2) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    int version;
    std::optional<uint64_t> mem_limit;
    uint64_t mem_usage;
    std::optional<double> cpu_quota;
    int max_procs_of_8;
  };
  // v2 cpu.max "150000 100000" is 1.5 CPUs, which MaxProcs rounds up to 2 of 8. v1 300000 / 100000
  // is 3. "max", -1 and the very large v1 limit are treated as no limit, leaving 8. A 0.1-CPU
  // quota rounds up to 1. With only the cpu files present, the version is still 1 and usage stays
  // 0.
  const std::vector<Case> cases = {
      {"v2 limited",
       {{"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"sys/fs/cgroup/memory.max", "536870912\n"},
        {"sys/fs/cgroup/memory.current", "123456\n"},
        {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       2,
       536870912u,
       123456u,
       1.5,
       2},
      {"v2 unlimited",
       {{"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"sys/fs/cgroup/memory.max", "max\n"},
        {"sys/fs/cgroup/memory.current", "99\n"},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
       2,
       std::nullopt,
       99u,
       std::nullopt,
       8},
      {"v1 limited",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "2048\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1,
       1073741824u,
       2048u,
       3.0,
       3},
      {"v1 unlimited",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "7\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1,
       std::nullopt,
       7u,
       std::nullopt,
       8},
      {"v1 tiny quota",
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "10000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       1,
       std::nullopt,
       0u,
       0.1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot t;
    // A fresh tree per case keeps v1 and v2 files from the earlier cases from mixing.
    for (const auto& [rel, text] : c.files) t.Write(rel, text);
    CgroupLimits l = ReadCgroupLimits(t.root());
    EXPECT_EQ(l.version, c.version);
    EXPECT_EQ(l.memory_limit, c.mem_limit);
    EXPECT_EQ(l.memory_usage, c.mem_usage);
    ASSERT_EQ(l.cpu_quota.has_value(), c.cpu_quota.has_value());
    if (c.cpu_quota) {
      EXPECT_DOUBLE_EQ(*l.cpu_quota, *c.cpu_quota);
    }
    EXPECT_EQ(MaxProcs(8, l), c.max_procs_of_8);
  }
  // Even with no CPUs and no limits, MaxProcs returns at least 1.
  EXPECT_EQ(MaxProcs(0, CgroupLimits{}), 1);
}

// First sample: average = 2 / 10 = 20%, and with no previous sample, percent equals it. Second: (5
// - 2) / (110 - 100) = 30%, and the average is 5 / 20 = 25%. Repeating the same instant has a zero
// interval, so percent falls back to the 25% average.
TEST(ProcStatsTest, CpuSamplerPercentSincePreviousAndAverageSinceStart) {
  CpuSampler s;
  CpuUse first = s.Sample(/*cpu*/ 2.0, /*age*/ 10.0, /*now*/ 100.0);
  EXPECT_DOUBLE_EQ(first.average, 20.0);
  EXPECT_DOUBLE_EQ(first.percent, 20.0);
  CpuUse second = s.Sample(5.0, 20.0, 110.0);  // 3 s of CPU in 10 s
  EXPECT_DOUBLE_EQ(second.percent, 30.0);
  EXPECT_DOUBLE_EQ(second.average, 25.0);
  CpuUse same_instant = s.Sample(5.0, 20.0, 110.0);
  EXPECT_DOUBLE_EQ(same_instant.percent, 25.0);  // no division by a zero interval
}

// The live readers, checked against independent views of the same process and file system.
TEST(ProcStatsTest, LiveProcessAndDiskUsageAgreeWithOtherViews) {
  // The count must rise by exactly one for the extra descriptor, which assumes nothing else opens
  // or closes descriptors in between. The close comes before the following assertions, so a
  // failure does not leave the descriptor open.
  auto before = CountOpenFds("", 0);
  ASSERT_TRUE(before.ok());
  int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  auto after = CountOpenFds("", 0);
  close(extra);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), before.value() + 1);

  // pid 0 reads /proc/self, so the parsed pid must match getpid().
  auto st = ReadProcessStat("", 0);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value().pid, getpid());
  EXPECT_GE(st.value().num_threads, 1);

  struct stat root_st {};
  ASSERT_EQ(stat("/", &root_st), 0);
  // The fstype argument is arbitrary here. The check allows used + free to be below total instead
  // of requiring equality, and a path that does not exist must be refused.
  auto u = ReadDiskUsage("/", "any");
  ASSERT_TRUE(u.ok());
  EXPECT_GT(u.value().total, 0u);
  EXPECT_LE(u.value().used + u.value().free, u.value().total);
  EXPECT_EQ(u.value().path, "/");
  EXPECT_FALSE(ReadDiskUsage("/nonexistent/sv/path", "x").ok());
}

}  // namespace
}  // namespace sv::os
