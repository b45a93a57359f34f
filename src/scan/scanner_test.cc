/*
 * Tests the scan pipeline: how settings pick the steps of the per-file chain, which files the
 * ingress filter admits, and which targets are excluded. It then runs whole walks over real
 * temporary trees and checks the published items, the statistics counters and the metadata
 * attributes left on files. The parameterized cases use fixture members from scan_test_support.h:
 * root_, Write, Handle, Walk, publisher_, files_, hook_ and agent_. Handle builds a scan for the
 * given settings and Walk drives it over a directory. Each walk case runs once inline and once
 * with reader threads, and both runs must report the same thing.
 */
#include "scan/scanner.h"

#include <gmock/gmock.h>
#include <sys/xattr.h>

#include "base/base64.h"
#include "file/xattr_metadata.h"
#include "scan/scan_test_support.h"

namespace sv::scan {
namespace {

using testing::kClean;
using testing::kCleanSha;
using testing::kMalware;
using testing::kMalwareSha;
using testing::kPhp1;
using testing::kPhp1Sha;
using testing::kPhp22;
using testing::kPhp22Sha;

// Maps a chain to its step names, so the expectations read as names and a failing comparison
// prints both lists.
std::vector<std::string> Names(const FileOpChain& c) {
  std::vector<std::string> out;
  for (FileOp op : c) out.emplace_back(FileOpName(op));
  return out;
}

// Shows what each setting adds to the base chain and where. The strip setting adds removeXattrOnly
// after countFiles. Delta adds the ctime short-circuit before filterFiles and the sha256
// short-circuit after it. Attribute invalidation appears only when attributes are enabled, and
// assertDirectiveTarget appears only when directives are passed.
TEST(BuildChainTest, StepsComeInTheirFixedOrder) {
  SorvelSettings agent;
  struct Case {
    const char* name;
    std::function<void(ScanSettings&)> set;
    bool directives;
    bool xattr_disabled;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"full",
       [](ScanSettings&) {},
       false,
       false,
       {"throttleScan", "removeSymlinks", "countFiles", "filterFiles", "markScanned",
        "decorateFlags", "uploadToS3"}},
      {"strip",
       [](ScanSettings& s) { s.remove_xattrs_only = true; },
       false,
       false,
       {"throttleScan", "removeSymlinks", "countFiles", "removeXattrOnly", "filterFiles",
        "markScanned", "decorateFlags", "uploadToS3"}},
      {"delta with xattr read and directives",
       [](ScanSettings& s) {
         // Both flags are set together: delta_only alone is not what produces the attribute steps
         // checked here.
         s.delta_only = true;
         s.delta_read_xattr = true;
       },
       true,
       false,
       {"throttleScan", "removeSymlinks", "countFiles", "deltaXattrInvalidation",
        "deltaCtimeShortCircuit", "filterFiles", "deltaXattrSha256ShortCircuit",
        "assertDirectiveTarget", "markScanned", "decorateFlags", "uploadToS3"}},
      {"delta, attributes disabled",
       [](ScanSettings& s) {
         // Same settings as the previous case. Only the agent's xattr_disabled and the directives
         // flag differ, and deltaXattrInvalidation and assertDirectiveTarget drop out of the
         // expected chain.
         s.delta_only = true;
         s.delta_read_xattr = true;
       },
       false,
       true,
       {"throttleScan", "removeSymlinks", "countFiles", "deltaCtimeShortCircuit", "filterFiles",
        "deltaXattrSha256ShortCircuit", "markScanned", "decorateFlags", "uploadToS3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSettings s;
    c.set(s);
    // The agent object is shared across cases, so the flag is assigned on every iteration rather
    // than left over from the previous case.
    agent.xattr_disabled = c.xattr_disabled;
    // The third argument carries the case's directives flag; the fourth stays false in every case.
    EXPECT_EQ(Names(BuildChain(s, agent, c.directives, false)), c.want);
  }
}

TEST(IngressFilterTest, SizeExecuteBitAndExtension) {
  SorvelSettings agent;
  // With the defaults in place, the 3-byte tiny.php is rejected, so a minimum size is in effect.
  CheckSetDefault(agent);
  struct Case {
    const char* name;
    int64_t size;
    mode_t mode;
    int64_t max;
    bool admit;
  };
  // The cases show that a .php name is admitted and that an execute bit admits a file without an
  // extension. A max of 0 imposes no cap, while 2000 bytes against a max of 1000 is rejected.
  // .htaccess is admitted by name, and a.php.bak is not taken as PHP.
  const std::vector<Case> cases = {
      {"index.php", 100, 0644, 0, true},    {"readme.txt", 100, 0644, 0, false},
      {"tool", 100, 0755, 0, true},         {"tiny.php", 3, 0644, 0, false},
      {"big.php", 2000, 0644, 1000, false}, {".htaccess", 100, 0644, 0, true},
      {"a.php.bak", 100, 0644, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_size = c.size;
    // S_IFREG is OR'd in because the filter reads both the file type and the permission bits from
    // st_mode.
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(FileIngressFilterWithMax(agent, st, c.name, c.max), c.admit);
  }
}

TEST(TargetExclusionTest, SpecialTypesPatternAndVirtfs) {
  // The pattern is matched against directory paths that end in a slash, as the two directory
  // checks below show.
  RE2 re("/cache/");
  EXPECT_FALSE(isTargetExcluded("/home/u/www/", S_IFDIR, &re));
  EXPECT_TRUE(isTargetExcluded("/home/u/cache/", S_IFDIR, &re));
  // A virtfs path is excluded even with no pattern at all.
  EXPECT_TRUE(isTargetExcluded("/home/virtfs/u/", S_IFDIR, nullptr));
  // Links, FIFOs, sockets and device nodes are excluded whatever their path is; the streamed t
  // names the type that failed.
  for (mode_t t : {S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK}) {
    EXPECT_TRUE(isTargetExcluded("/home/u/x", t, nullptr)) << t;
  }
  EXPECT_FALSE(isTargetExcluded("/home/u/x.php", S_IFREG, nullptr));
}

// Every case runs twice: the scan reading each file itself, and with reader threads (the
// walk hands reads over and resumes the chain in order), which must not change what is reported.
class ScannerTest : public testing::ScanFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp runs first so the fixture is ready before readers exist. On the false parameter
  // readers_ stays empty.
  void SetUp() override {
    ScanFixture::SetUp();
    if (GetParam()) readers_ = std::make_unique<Executor>("scan-readers", 2, 8);
  }
};

// The name generator gives the two runs readable suffixes instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Readers, ScannerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithReaders" : "Inline"; });

TEST_P(ScannerTest, ReportsRegularFilesAndCountsEveryOtherKind) {
  const std::string a = Write("www/a.php", kPhp1);
  Write("www/notes.txt", "plain text file");
  // The name is not valid UTF-8, so it must come back exactly through the base64 encoded_path
  // field.
  const std::string odd = Write(std::string("www/\xff\xfe.php"), kPhp22);
  ASSERT_EQ(::symlink(a.c_str(), (root_ + "/www/link.php").c_str()), 0);
  // The hard link shares a's content and is reported under its own path with the same hash.
  ASSERT_EQ(::link(a.c_str(), (root_ + "/www/hard.php").c_str()), 0);
  // A FIFO named .php passes the extension check but fails the filter.
  ASSERT_EQ(::mkfifo((root_ + "/www/pipe.php").c_str(), 0644), 0);
  // Binding the socket creates a socket file in the tree, and closing the descriptor leaves that
  // file in place.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root_ + "/www/sock.php";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  auto h = Handle(ScanSettings{});
  ASSERT_TRUE(Walk(*h, root_).ok());

  auto items = ItemsByPath();
  // There are three reports: a.php, hard.php and the odd name. On failure the batch count is
  // printed.
  ASSERT_EQ(items.size(), 3u) << publisher_.batches.size();
  EXPECT_EQ(items[a]["file"]["hash"]["sha256"], kPhp1Sha);
  EXPECT_EQ(items[root_ + "/www/hard.php"]["file"]["hash"]["sha256"], kPhp1Sha);
  ASSERT_TRUE(items.contains(odd));
  EXPECT_EQ(items[odd]["file"]["hash"]["sha256"], kPhp22Sha);
  EXPECT_EQ(Base64Decode(items[odd]["file"]["encoded_path"].get<std::string>()).value(), odd);
  EXPECT_EQ(h->stats.file_type_dropped, 1);   // the link, never stated
  EXPECT_EQ(h->stats.file_failed_filter, 3);  // txt, FIFO and socket (too small)
  EXPECT_EQ(h->stats.total_files, 7);
  EXPECT_EQ(h->stats.files, 3);
  EXPECT_EQ(h->stats.delta_files, 3);
  EXPECT_EQ(h->stats.directories, 2);
  EXPECT_EQ(publisher_.namespaces.front(), "file_state");
  // The content read left a fresh attribute behind.
  char buf[256];
  // A positive length means the scan wrote the metadata attribute.
  EXPECT_GT(::getxattr(a.c_str(), file::kXattrMetadata, buf, sizeof buf), 0);
}

TEST_P(ScannerTest, UnchangedFileIsDroppedWithoutReadingItsContent) {
  const std::string a = Write("a.php", kPhp1);
  const std::string b = Write("b.php", kPhp1);
  {
    auto h = Handle(ScanSettings{});
    ASSERT_TRUE(Walk(*h, root_).ok());
    // The first full scan reads both files and leaves a record on each.
    ASSERT_EQ(files_->content_reads, 2);
  }
  ScanSettings delta;
  delta.delta_only = true;
  // Counters and batches are reset so the delta scan's numbers stand on their own.
  files_->content_reads = 0;
  publisher_.batches.clear();
  {
    auto h = Handle(delta);
    ASSERT_TRUE(Walk(*h, root_).ok());
    // Both files are answered from their records: no content read, two no-ops and two cache hits.
    EXPECT_EQ(files_->content_reads, 0);
    EXPECT_EQ(h->stats.file_delta_noop, 2);
    EXPECT_EQ(h->stats.state_cache_hits, 2);
    EXPECT_TRUE(publisher_.Items().empty());
  }
  // A changed file is read, hashed and reported with its new hash; the other stays quiet.
  Write("b.php", kPhp22);
  {
    auto h = Handle(delta);
    ASSERT_TRUE(Walk(*h, root_).ok());
    // Only the changed b.php is read again.
    EXPECT_EQ(files_->content_reads, 1);
    auto items = ItemsByPath();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[b]["file"]["hash"]["sha256"], kPhp22Sha);
    // The previous hash comes from the record the earlier scan left.
    EXPECT_EQ(items[b]["previous"]["hash"]["sha256"], kPhp1Sha);
  }
}

TEST_P(ScannerTest, DeltaScanSkipsFilesOlderThanTheLastScanStart) {
  Write("a.php", kPhp1);
  Write("d/b.php", kPhp22);
  // The last scan start is set a minute ahead, so every file looks older. The delta scan then
  // skips both before even reading attributes (attr_reads stays 0), yet still counts them in
  // files.
  record_.SetLastScanStartMs(SystemClock().WallNowMs() + 60'000);
  ScanSettings delta;
  delta.delta_only = true;
  auto h = Handle(delta);
  ASSERT_TRUE(Walk(*h, root_).ok());
  EXPECT_EQ(h->stats.file_delta_noop, 2);
  EXPECT_EQ(h->stats.files, 2);
  EXPECT_EQ(files_->attr_reads, 0);
  EXPECT_EQ(files_->content_reads, 0);
  EXPECT_TRUE(publisher_.Items().empty());

  // delta_from overrides the last scan start.
  ScanSettings from = delta;
  // A small delta_from lies before the files were written, so both are scanned and reported
  // despite the future last scan start.
  from.delta_from = 1000;
  auto h2 = Handle(from);
  ASSERT_TRUE(Walk(*h2, root_).ok());
  EXPECT_EQ(h2->stats.file_delta_noop, 0);
  EXPECT_EQ(publisher_.Items().size(), 2u);
}

TEST_P(ScannerTest, CountOnlyReadsTwentyThousandEntriesInFiveBatches) {
  const std::string big = root_ + "/big";
  ASSERT_EQ(::mkdir(big.c_str(), 0755), 0);
  int dfd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Files are created relative to the directory descriptor, so no full path is built 20,001 times.
  for (int i = 0; i < 20'001; ++i) {
    const std::string n = "f" + std::to_string(i);
    int fd = ::openat(dfd, n.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(dfd);
  ScanSettings s;
  s.count_only = true;
  auto h = Handle(s);
  ASSERT_TRUE(Walk(*h, big).ok());
  EXPECT_EQ(h->stats.files, 20'001);
  EXPECT_EQ(h->stats.total_files, 20'001);
  // Counting needs only the directory listing, with no stat per entry.
  EXPECT_EQ(h->stats.stat_calls, 0);
  // 20,001 entries read at most 5000 at a time make 4 full batches plus 1 batch of a single entry.
  EXPECT_EQ(h->directory_batches, 5);
  // Streamed: never more than one batch of the directory in memory.
  EXPECT_EQ(h->largest_directory_batch, 5000);
}

// Directories read a few entries at a time while the walk goes deeper than the descriptors it
// may hold: a directory whose descriptor was given up is reopened through ".." and its reading
// goes on where it stopped, so every file is reported exactly once, in both orders.
TEST_P(ScannerTest, BatchesResumeAcrossReopenedDirectories) {
  // The tree is six levels deeper than the descriptors the walk may hold, so some descriptors must
  // be given up and reopened.
  const int levels = kMaxHeldScanDirFds + 6;
  std::string rel;
  std::set<std::string> want;
  for (int l = 0; l < levels; ++l) {
    for (int i = 0; i < 5; ++i) {
      // The suffix l*10+i gives every file distinct content; level 3, file 2 gets "32".
      want.insert(Write(rel + "f" + std::to_string(i) + ".php",
                        std::string(kPhp1) + std::to_string(l * 10 + i)));
    }
    rel += "d/";
  }
  for (bool depth_first : {true, false}) {
    SCOPED_TRACE(depth_first ? "depth-first" : "breadth-first");
    agent_->scan_depth_first = depth_first;
    publisher_.batches.clear();
    // Removing the records makes the second traversal order start from the same state as the
    // first.
    for (const auto& p : want) ::removexattr(p.c_str(), file::kXattrMetadata);
    ScanSettings s;
    // A batch size of 2 splits each level's five files and one subdirectory into three reads, so
    // every directory is resumed twice.
    s.directory_batch_size = 2;
    auto h = Handle(s);
    ASSERT_TRUE(Walk(*h, root_).ok());
    std::multiset<std::string> reported;
    for (const auto& i : publisher_.Items()) reported.insert(i["file"]["path"].get<std::string>());
    // A multiset catches a file reported twice as well as one missed.
    EXPECT_EQ(reported, std::multiset<std::string>(want.begin(), want.end()));
    EXPECT_EQ(h->stats.directories, levels);
    EXPECT_EQ(h->largest_directory_batch, 2);
    // No directory may remain queued once the walk returns.
    EXPECT_EQ(h->stats.directories_pending, 0);
  }
}

// A stat that fails with a transient error (too many open files) is retried; the file is
// reported and the retries counted. One that keeps failing beyond the budget aborts the scan
// instead of dropping the file unreported.
TEST_P(ScannerTest, TransientStatFailuresAreRetriedWithinTheBudget) {
  struct Case {
    const char* name;
    int failures;       // EMFILE answers before the stat succeeds
    int64_t budget_ms;  // blocking_io_max_retry_ms (0: the 2-hour default)
    bool aborted;
    int retries;
  };
  // With the fake retry clock, the 30 ms budget allows three retries before the scan gives up, as
  // the second case expects.
  const std::vector<Case> cases = {
      {"two failures", 2, 0, false, 2},
      {"failing beyond the budget", 1'000'000, 30, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseFakeRetryClock(10);
    const std::string a = Write("a.php", kPhp1);
    const std::string b = Write("b.php", kPhp22);
    ::removexattr(a.c_str(), file::kXattrMetadata);
    ::removexattr(b.c_str(), file::kXattrMetadata);
    publisher_.batches.clear();
    agent_->blocking_io_max_retry_ms = c.budget_ms;
    std::atomic<int> failed{0};
    // Only b.php fails, and only until the case's failure count is reached. The counter is atomic
    // because reader threads may call this hook.
    files_->stat_errno = [&](const std::string& path) {
      return path == b && failed < c.failures ? (++failed, EMFILE) : 0;
    };
    auto h = Handle(ScanSettings{});
    Status st = Walk(*h, root_);
    EXPECT_EQ(h->stats.stat_call_retries, c.retries);
    if (c.aborted) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.code(), "task_aborted");
      // The abort must say the transient I/O budget was exhausted, and b.php counts as one read
      // error.
      EXPECT_TRUE(st.error().exhausted_transient_io);
      EXPECT_EQ(h->stats.file_read_errors, 1);
    } else {
      ASSERT_TRUE(st.ok());
      auto items = ItemsByPath();
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[b]["file"]["hash"]["sha256"], kPhp22Sha);
      // Each of the two files is stated once, plus one extra call per retry.
      EXPECT_EQ(h->stats.stat_calls, 2 + c.retries);
      EXPECT_EQ(h->stats.file_read_errors, 0);
    }
  }
}

TEST_P(ScannerTest, WalksAFifteenHundredLevelTreeInBothOrders) {
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each level is created and opened relative to the previous level's descriptor, which is then
  // closed, so only one stays open.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  int f = ::openat(fd, "deep.php", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  // One byte is subtracted to leave out the array's trailing NUL.
  ASSERT_EQ(::write(f, kPhp1, sizeof kPhp1 - 1), static_cast<ssize_t>(sizeof kPhp1 - 1));
  ::close(f);
  ::close(fd);
  for (bool depth_first : {false, true}) {
    SCOPED_TRACE(depth_first ? "depth-first" : "breadth-first");
    agent_->scan_depth_first = depth_first;
    publisher_.batches.clear();
    auto h = Handle(ScanSettings{});
    ASSERT_TRUE(Walk(*h, root_).ok());
    // 1501 directories are root_ plus the 1500 nested levels.
    EXPECT_EQ(h->stats.directories, 1501);
    EXPECT_EQ(h->stats.directories_pending, 0);
    auto items = publisher_.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["file"]["hash"]["sha256"], kPhp1Sha);
  }
}

TEST_P(ScannerTest, BreadthFirstScansAllFilesOfADirectoryBeforeItsSubdirectories) {
  Write("sub/inner.php", kPhp1);
  Write("top.php", kPhp22);
  for (bool depth_first : {false, true}) {
    agent_->scan_depth_first = depth_first;
    std::vector<std::string> order;
    // before_read records the order in which contents are read.
    files_->before_read = [&](const std::string& p) { order.push_back(p); };
    auto h = Handle(ScanSettings{});
    ASSERT_TRUE(Walk(*h, root_).ok());
    ASSERT_EQ(order.size(), 2u);
    // Only breadth-first order is asserted: top.php must be read before sub/inner.php.
    if (!depth_first) {
      EXPECT_EQ(order[0], root_ + "/top.php");
    }
    // Attributes written by the first round make the second a cache answer: clear them.
    for (const auto& p : order) ::removexattr(p.c_str(), file::kXattrMetadata);
  }
}

TEST_P(ScannerTest, CancellingMidDirectoryPublishesWhatWasCollected) {
  for (int i = 0; i < 6; ++i) Write("f" + std::to_string(i) + ".php", kPhp1);
  Context ctx = Context().WithCancel();
  hook_ = [&](int n) {
    // Cancels at the throttle call for the fourth file.
    if (n == 4) ctx.Cancel();
  };
  auto h = Handle(ScanSettings{}, ctx);
  Status s = Walk(*h, root_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), "task_aborted");
  EXPECT_THAT(s.error().details, ::testing::HasSubstr("sync stopped by the agent"));
  // Files 1-3 went through the chain, file 4 was being throttled when the stop came.
  EXPECT_EQ(publisher_.Items().size(), 4u);
  // The response holds no leftover items once the publish has taken them.
  EXPECT_TRUE(h->tr.items.empty());
}

// Reads finish out of order (the first of each directory is slow); the report keeps the walk's
// order, the same as a scan that reads every file itself.
TEST_P(ScannerTest, ReportsInWalkOrderWhateverOrderTheReadsFinishIn) {
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 12; ++i) {
      Write("d" + std::to_string(d) + "/f" + std::to_string(i) + ".php",
            std::string(kPhp1) + std::to_string(i));
    }
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Each read notes its thread. The first file of each directory sleeps 30 ms, so later reads
  // finish before it.
  files_->before_read = [&](const std::string& path) {
    {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (path.ends_with("/f0.php")) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  auto h = Handle(ScanSettings{});
  ASSERT_TRUE(Walk(*h, root_).ok());
  std::vector<std::string> reported;
  for (const auto& i : publisher_.Items()) reported.push_back(i["file"]["path"]);
  ASSERT_EQ(reported.size(), 36u);
  EXPECT_EQ(h->stats.files, 36);
  EXPECT_EQ(h->stats.delta_files, 36);
  EXPECT_EQ(h->stats.state_cache_writes, 36);
  if (GetParam()) {
    std::lock_guard l(mu);
    // With readers, the test thread itself never reads a file.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));  // read by the readers
  }
  // Inline, the order of the walk itself; with readers it must be the same.
  readers_.reset();
  publisher_.batches.clear();
  for (const auto& p : reported) ::removexattr(p.c_str(), file::kXattrMetadata);
  auto inline_scan = Handle(ScanSettings{});
  ASSERT_TRUE(Walk(*inline_scan, root_).ok());
  std::vector<std::string> expected;
  for (const auto& i : publisher_.Items()) expected.push_back(i["file"]["path"]);
  EXPECT_EQ(reported, expected);
}

// A read that fails for good (transient and exhausted) ends the scan with task_aborted while
// other reads are still running; they finish before the scan's items go away.
TEST_P(ScannerTest, AnExhaustedReadAbortsTheScanWithReadsInFlight) {
  for (int i = 0; i < 20; ++i) Write("f" + std::to_string(i) + ".php", kPhp1);
  // The 2 ms pause keeps several reads in flight when the failure comes.
  files_->before_read = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::atomic<int> reads{0};
  files_->read_error = [&](const std::string&) -> std::optional<IOError> {
    // Only the fifth read fails, with a transient error already marked exhausted.
    if (++reads != 5) return std::nullopt;
    IOError e(std::nullopt, "file_read_error", "device gone", /*transient=*/true, false);
    e.SetIsExhausted(true);
    return e;
  };
  auto h = Handle(ScanSettings{});
  Status s = Walk(*h, root_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), "task_aborted");
  EXPECT_LT(h->stats.delta_files, 20);
  // Every file whose record was rewritten was reported: a delta scan would trust the record.
  auto items = ItemsByPath();
  int recorded = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string p = root_ + "/f" + std::to_string(i) + ".php";
    char buf[256];
    // Files without a record were not reached or not rewritten before the abort, so they are
    // skipped.
    if (::getxattr(p.c_str(), file::kXattrMetadata, buf, sizeof buf) <= 0) continue;
    ++recorded;
    EXPECT_TRUE(items.contains(p)) << p;
  }
  // The count of recorded files must equal delta_files, so no record was written without a report.
  EXPECT_EQ(recorded, h->stats.delta_files);
}

TEST_P(ScannerTest, KnownFileFilters) {
  const std::string bad = Write("www/bad.php", kMalware);
  const std::string good = Write("www/good.php", kClean);
  // Known files are matched by content hash, one to the malicious set and one to the clean set.
  filters_.malicious.insert(kMalwareSha);
  filters_.clean.insert(kCleanSha);
  struct Case {
    const char* name;
    bool force_reporting;
    bool eligible;
    bool router_closed;
    bool quarantined;
    std::vector<std::string> reported;
  };
  // A quarantined bad file is not reported. Force reporting keeps the clean file in the report.
  // When the path is not eligible or the router is closed, the bad file is reported instead of
  // quarantined. The clean file is dropped unless force reporting is on.
  const std::vector<Case> cases = {
      {"quarantined, clean dropped", false, true, false, true, {}},
      {"force reporting keeps clean", true, true, false, true, {good}},
      {"not eligible", false, false, false, false, {bad}},
      {"router closed", false, true, true, false, {bad}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_.batches.clear();
    quarantine_.quarantined.clear();
    activity_.results.clear();
    // Eligibility is decided by path prefix, and "/nowhere" matches nothing under root_.
    quarantine_.eligible_prefix = c.eligible ? root_ : "/nowhere";
    activity_.closed = c.router_closed;
    ScanSettings s;
    s.force_reporting = c.force_reporting;
    auto h = Handle(s);
    ASSERT_TRUE(Walk(*h, root_).ok());
    std::vector<std::string> reported;
    for (const auto& [p, i] : ItemsByPath()) reported.push_back(p);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(h->stats.quarantined, c.quarantined ? 1 : 0);
    EXPECT_EQ(activity_.results.size(), c.quarantined ? 1u : 0u);
    if (c.quarantined) {
      EXPECT_EQ(activity_.results[0].first, "quarantine");
      EXPECT_EQ(quarantine_.quarantined, std::vector<std::string>{bad});
    }
    EXPECT_EQ(h->stats.known_clean_dropped, c.force_reporting ? 0 : 1);
  }
}

TEST_P(ScannerTest, ContentFlagsAreOnTheRecordsHandedOn) {
  const std::string a = Write("a.php", "<?php eval($_POST['x']); ?>");
  const std::string b = Write("b.php", kPhp1);
  // Two patterns, only one of which matches a.php's content. They take effect only after
  // CompileFileTests.
  agent_->regex = {{"eval", "eval\\("}, {"never", "zzzz"}};
  CompileFileTests(*agent_);
  const std::map<std::string, std::map<std::string, bool>> want = {
      {a, {{"eval", true}, {"never", false}}}, {b, {{"eval", false}, {"never", false}}}};
  // When collating, the records go to the activity collator instead of the response, and the same
  // flags must appear there.
  for (bool collate : {false, true}) {
    SCOPED_TRACE(collate ? "to the collator" : "in the response");
    publisher_.batches.clear();
    activity_.states.clear();
    ScanSettings s;
    s.collate_for_enrichment = collate;
    auto h = Handle(s);
    ASSERT_TRUE(Walk(*h, root_).ok());
    std::map<std::string, std::map<std::string, bool>> got;
    if (collate) {
      EXPECT_TRUE(publisher_.Items().empty());
      for (const auto& c : activity_.states) got[c.current.path] = c.current.context.file_flags;
    } else {
      for (const auto& [path, item] : ItemsByPath()) {
        got[path] = item["file"]["context"]["flags"].get<std::map<std::string, bool>>();
      }
    }
    EXPECT_EQ(got, want);
  }
  // Without patterns records carry no flags.
  agent_->regex.clear();
  CompileFileTests(*agent_);
  publisher_.batches.clear();
  auto h = Handle(ScanSettings{});
  ASSERT_TRUE(Walk(*h, root_).ok());
  for (const auto& [path, item] : ItemsByPath()) {
    EXPECT_FALSE(item["file"]["context"].contains("flags")) << path;
  }
}

TEST_P(ScannerTest, WithoutACollatorCollatedStatesStayInTheResponse) {
  const std::string a = Write("a.php", kPhp1);
  // When the collator refuses states, the scan keeps them in the response.
  activity_.collates = false;
  ScanSettings s;
  s.collate_for_enrichment = true;
  auto h = Handle(s);
  ASSERT_TRUE(Walk(*h, root_).ok());
  EXPECT_TRUE(activity_.states.empty());
  EXPECT_EQ(ItemsByPath().count(a), 1u);
}

TEST_P(ScannerTest, RemoveXattrsOnlyStripsAttributesAndReportsNothing) {
  const std::string a = Write("a.php", kPhp1);
  {
    auto h = Handle(ScanSettings{});
    ASSERT_TRUE(Walk(*h, root_).ok());
  }
  char buf[256];
  // The first scan left a record to strip.
  ASSERT_GT(::getxattr(a.c_str(), file::kXattrMetadata, buf, sizeof buf), 0);
  publisher_.batches.clear();
  ScanSettings s;
  s.remove_xattrs_only = true;
  auto h = Handle(s);
  ASSERT_TRUE(Walk(*h, root_).ok());
  EXPECT_LT(::getxattr(a.c_str(), file::kXattrMetadata, buf, sizeof buf), 0);
  // The strip scan removes the attribute, counted as one cache write, and publishes nothing.
  EXPECT_EQ(h->stats.state_cache_writes, 1);
  EXPECT_TRUE(publisher_.Items().empty());
}

TEST_P(ScannerTest, UnreadableDirectoriesVanishingFilesAndFifoSwapsAreCounted) {
  Write("a.php", kPhp1);
  const std::string gone = Write("b.php", kPhp1);
  const std::string swapped = Write("c.php", kPhp1);
  Write("locked/x.php", kPhp1);
  // Mode 0 makes listing the directory fail, counted as one directory read error.
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  // At the first file, the others change under the scan.
  hook_ = [&](int n) {
    if (n != 1) return;
    ::unlink(gone.c_str());
    ::unlink(swapped.c_str());
    ::mkfifo(swapped.c_str(), 0755);  // an executable bit passes the ingress filter
  };
  // A size floor of 0 keeps the empty FIFO from being rejected by size, so it must be dropped by
  // its type.
  agent_->min_file_size_bytes = 0;
  // Root bypasses permission checks, so the capabilities are dropped and the drop is asserted only
  // when running as root.
  testing::DropDacCapabilities drop;  // root would read the locked directory anyway
  if (::geteuid() == 0) {
    ASSERT_TRUE(drop.ok());
  }
  auto h = Handle(ScanSettings{});
  ASSERT_TRUE(Walk(*h, root_).ok());
  EXPECT_EQ(h->stats.dir_read_errors, 1);
  EXPECT_GE(h->stats.file_read_errors, 1);  // the vanished file
  auto items = ItemsByPath();
  EXPECT_EQ(items[root_ + "/a.php"]["success"], true);
  // The FIFO that took a file's place is dropped, not read.
  EXPECT_FALSE(items.contains(swapped));
  EXPECT_EQ(h->stats.file_type_dropped, 1);
  EXPECT_FALSE(items.contains(gone));
  ::chmod((root_ + "/locked").c_str(), 0755);
}

TEST_P(ScannerTest, FailedPublishesAreRetriedAndNothingIsLost) {
  for (int i = 0; i < 5; ++i) Write("f" + std::to_string(i) + ".php", kPhp1);
  // Five items with a limit of 2 per batch publish as 2, 2 and 1, which is three batches.
  agent_->truncate_limit = 2;
  // The first two publish attempts fail and are counted as upload timeouts. They are retried, so
  // none counts as a failed publish.
  publisher_.fail_remaining = 2;
  auto h = Handle(ScanSettings{});
  ASSERT_TRUE(Walk(*h, root_).ok());
  EXPECT_EQ(publisher_.Items().size(), 5u);
  EXPECT_EQ(publisher_.batches.size(), 3u);
  EXPECT_EQ(Counter("scanner_s3_upload_timeout"), 2);
  EXPECT_EQ(Counter("scan_publish_failed"), 0);
}

TEST_P(ScannerTest, AfterCancellationAFailedPublishEndsWithTimeoutExceeded) {
  Write("a.php", kPhp1);
  Context ctx = Context().WithCancel();
  auto h = Handle(ScanSettings{}, ctx);
  ASSERT_TRUE(Walk(*h, root_).ok());
  // An item is added after a successful walk so the upload has something to send once the context
  // is cancelled.
  commands::AddTaskResponseItem(h->tr, true, nullptr, nullptr, nullptr, "", nullptr, h->clock());
  ctx.Cancel();
  publisher_.fail_remaining = 100;
  Status s = BlockingFileOpUpload(*h);
  EXPECT_EQ(s.code(), "timeout_exceeded");
  // After cancellation only one attempt is made (100 drops to 99) and the upload ends with
  // timeout_exceeded instead of retrying.
  EXPECT_EQ(publisher_.fail_remaining, 99);
}

TEST_P(ScannerTest, ExclusionsAndReportingDepthProgress) {
  Write("keep/a.php", kPhp1);
  Write("cache/b.php", kPhp1);
  Write("done/c.php", kPhp1);
  ScanSettings s;
  s.directory_exclusion = "/cache/";
  // Both the raw expression and its compiled form are set.
  s.compiled_exclusion = CompileFilterExpression("/cache/");
  // Reporting depth 1 publishes progress as first-level directories finish. Only keep/ finishes,
  // because cache/ fails the filter and done/ is a scan-base exclusion.
  s.reporting_depth = 1;
  s.scan_base_excluded_dirs = {root_ + "/done/"};
  // A no-op hook still installs a throttle, which is why the progress statistics show one wait.
  hook_ = [](int) {};  // a throttle, whose state progress responses carry
  auto h = Handle(s);
  ASSERT_TRUE(Walk(*h, root_).ok());
  EXPECT_EQ(h->stats.dir_failed_filter, 1);
  EXPECT_EQ(h->stats.dir_scan_base_exclusion, 1);
  EXPECT_EQ(h->stats.incremental_progress_published, 1);
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].completed_directory, root_ + "/keep/");
  EXPECT_FALSE(progress_[0].complete);
  auto stats = nlohmann::json::parse(progress_[0].current_scan_statistics);
  EXPECT_EQ(stats["total_files"], 1);
  EXPECT_EQ(stats["throttling"], nlohmann::json::parse(R"({"waits":1})"));
  EXPECT_EQ(ItemsByPath().size(), 1u);
}

}  // namespace
}  // namespace sv::scan
