/*
 * Tests the URL and digest checks and the TaskUpgrade handler against a real temporary directory
 * tree. The fixture points the handler's deps at a fake clock, a fake downloader, a recording
 * publisher and lambdas that read fixture fields, so each test sets those fields and then calls
 * Run. Run drives one Handle call and drains whatever the handler put on its response queue.
 * request_upgrade and the publisher both append to the shared events_ list, so a test can check
 * the order of the hand-off and the upload. Failure cases are checked with ExpectRefused; success
 * cases expect an empty queue and one published response.
 */
#include "commands/task_upgrade.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/fake_clock.h"
#include "os/remove_tree.h"
#include "testing/faulty_file_system.h"

namespace sv::commands {
namespace {

// SHA-256 of "abc" (FIPS 180-2 test vector).
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Both hosts are lower case, as TaskUpgradeDeps::allowed_hosts requires, and the cases below use
// each of them.
const std::vector<std::string> kHosts = {"packages.sorvel.io", "repo.sorvel.io"};

// The table accepts upper-case schemes and hosts and a query after the path. It refuses any port
// (even an empty one), a missing path, a query before the path, userinfo, the allowed host used as
// a path or suffix, a trailing dot, a backslash, blanks, an IPv6 literal, percent-encoding and an
// empty host.
TEST(SourceUrlTest, OnlyHttpsOnAnAllowedHostWithAPath) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://packages.sorvel.io/agent/4.3.90/sorvel-agent", true},
      {"HTTPS://Repo.Sorvel.IO/a", true},
      {"https://packages.sorvel.io/", true},
      {"https://packages.sorvel.io/a?sig=x", true},
      {"http://packages.sorvel.io/a", false},
      {"ftp://packages.sorvel.io/a", false},
      {"file:///usr/bin/sorvel-agent", false},
      {"https://packages.sorvel.io:443/a", false},
      {"https://packages.sorvel.io:/a", false},
      {"https://packages.sorvel.io", false},
      {"https://packages.sorvel.io?x=/a", false},
      {"https://user:pw@packages.sorvel.io/a", false},
      {"https://packages.sorvel.io@evil.example/a", false},
      {"https://evil.example/packages.sorvel.io/a", false},
      {"https://packages.sorvel.io.evil.example/a", false},
      {"https://packages.sorvel.io./a", false},
      {"https://packages.sorvel.io\\@evil.example/a", false},
      {"https://packages.sorvel.io/a b", false},
      {"https://packages.sorvel.io/a\n", false},
      {"https://[::1]/a", false},
      {"https://packages%2esorvel.io/a", false},
      {"https:///a", false},
      {"", false},
  };
  // SCOPED_TRACE names the URL of a failing case, since all cases share one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isValidSourceUrl(c.url, kHosts), c.ok);
  }
  // With an empty allow list even a well-formed URL is refused: no host can match.
  EXPECT_FALSE(isValidSourceUrl("https://packages.sorvel.io/a", {}));
}

// Dropping the first digit leaves 63 characters and appending one gives 65, so both fail on length
// alone. The upper-case case keeps 64 characters and fails only on case. The path-like string is
// 16 + 49 = 65 characters.
TEST(SourceUrlTest, DigestMustBeSixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(IsSourceSha256(kAbcSha));
  EXPECT_FALSE(IsSourceSha256(std::string(kAbcSha).substr(1)));
  EXPECT_FALSE(IsSourceSha256(std::string(kAbcSha) + "0"));
  std::string upper = kAbcSha;
  upper[0] = 'B';
  EXPECT_FALSE(IsSourceSha256(upper));
  EXPECT_FALSE(IsSourceSha256("../../../../etc/" + std::string(49, 'a')));
}

// Writes a set body into the descriptor and reports a set digest (or fails), as the real
// downloader would.
class FakeDownloader : public FileDownloader {
 public:
  // Records the URL and the limit, then returns the injected error before touching the descriptor.
  // Otherwise it writes `body` and reports its length with `digest`, which need not match the
  // body; that gap lets a test check that the handler hashes the bytes itself.
  Result<DownloadOutcome> Fetch(const Context&, const std::string& url, int fd,
                                int64_t limit) override {
    std::lock_guard lock(mu);
    urls.push_back(url);
    last_limit = limit;
    if (error) return *error;
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    return DownloadOutcome{static_cast<int64_t>(body.size()), digest};
  }
  // Taken in Fetch around every field it reads or writes.
  std::mutex mu;
  std::vector<std::string> urls;
  int64_t last_limit = 0;
  std::string body = "abc";
  // The default body and digest agree, so an unconfigured test gets a valid download.
  std::string digest = kAbcSha;
  std::optional<AgentError> error;
};

// Pushes "published" into the same events list that request_upgrade writes to, so the order of
// reservation and upload is observable.
class RecordingPublisher : public TaskResponsePublisher {
 public:
  explicit RecordingPublisher(std::vector<std::string>& events) : events_(events) {}
  Status PublishTaskResponse(const TaskResponse& r, std::string_view trace_id,
                             const Context& ctx) override {
    events_.push_back("published");
    published.push_back(r);
    trace_ids.emplace_back(trace_id);
    // The upload must run under a deadline (kUpgradeResponseDeadline in the handler), not the
    // background context unbounded.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return Status::Ok();
  }
  std::vector<TaskResponse> published;
  std::vector<std::string> trace_ids;

 private:
  std::vector<std::string>& events_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// chmod after the write fixes the mode regardless of the process umask.
void WriteFile(const std::string& path, const std::string& body, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << body;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sorted so that comparisons do not depend on readdir order. A directory that cannot be opened
// lists as empty, which is what the "nothing left behind" checks compare against.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TaskUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp gives each test its own tree, removed in TearDown.
    char tmpl[] = "/tmp/sv_upgrade_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The trailing slash matters: the handler and VersionDir join base and prefix with no
    // separator, e.g. "<root>/cache/sorvel-agent-<sha>".
    base_ = root_ + "/cache/";
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  }
  void TearDown() override { (void)RemoveTree(root_); }

  std::string VersionDir(const std::string& sha) const { return base_ + "sorvel-agent-" + sha; }
  std::string VersionFile(const std::string& sha) const {
    return VersionDir(sha) + "/sorvel-agent";
  }

  // The trace id "t-upgrade" is what the success test expects the publisher to receive.
  TaskObj Command(std::vector<Directive> directives) {
    TaskObj t;
    t.task = "upgrade";
    t.raw_trace = R"({"id":"t-upgrade"})";
    t.trace = ParseTrace(t.raw_trace);
    t.directives = std::move(directives);
    return t;
  }
  static Directive Build(std::string url, std::string sha) {
    Directive d;
    d.source_url = std::move(url);
    d.source_sha256 = std::move(sha);
    return d;
  }

  // Runs the handler; returns the responses it put on its queue.
  std::vector<TaskResponse> Run(TaskObj task, FileSystem* fs = nullptr) {
    TaskUpgradeDeps d;
    d.clock = &clock_;
    // Tests that inject disk faults pass a FaultyFileSystem. All others use the real file system.
    d.fs = fs != nullptr ? fs : &RealFileSystem();
    d.downloader = &downloader_;
    d.publisher = &publisher_;
    d.base_directory = [this] { return base_; };
    d.allowed_hosts = [] { return kHosts; };
    d.temp_directory = [this] { return tmp_; };
    d.running_executable = [this] { return running_; };
    // Records the target path and answers with allow_upgrade_, so a test can simulate a stop that
    // came first.
    d.request_upgrade = [this](const std::string& target) {
      events_.push_back("upgrade " + target);
      return allow_upgrade_;
    };
    TaskUpgrade handler(std::move(d));
    // Capacity 8 is ample: a refusal puts one response on the queue.
    Channel<TaskResponse> responses(8);
    handler.Handle(Context::Background(clock_), task, responses);
    // Closing before draining lets TryReceive end the loop once the queue is empty.
    responses.Close();
    std::vector<TaskResponse> out;
    while (auto r = responses.TryReceive()) out.push_back(std::move(*r));
    return out;
  }

  // Exactly one failure response with `code`, and the running version kept.
  void ExpectRefused(const std::vector<TaskResponse>& got, const std::string& code) {
    ASSERT_EQ(got.size(), 1u);
    const TaskResponse& r = got[0];
    EXPECT_TRUE(r.complete);  // the command is over: nothing more will come
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_FALSE(r.items[0].success);
    EXPECT_EQ(r.items[0].error, code);
    ASSERT_TRUE(r.context.has_value());
    EXPECT_EQ((*r.context)["error"], code);
    // A refusal must not upload directly, must never reserve the upgrade and must remove the
    // staged download from tmp_.
    EXPECT_TRUE(publisher_.published.empty());
    // rfind with position 0 finds only a prefix, so npos means no event starts with "upgrade ".
    for (const std::string& e : events_) EXPECT_EQ(e.rfind("upgrade ", 0), std::string::npos);
    EXPECT_EQ(List(tmp_), std::vector<std::string>{}) << "a staged download was left behind";
  }

  FakeClock clock_;
  FakeDownloader downloader_;
  std::vector<std::string> events_;
  RecordingPublisher publisher_{events_};
  std::string root_, base_, tmp_, running_;
  bool allow_upgrade_ = true;
};

// Every case must fail validation before any fetch or any directory is made under base_.
TEST_F(TaskUpgradeTest, BadCommandsAreRefusedBeforeAnyDownload) {
  const std::string url = "https://packages.sorvel.io/agent/sorvel-agent";
  const struct {
    std::string name;
    std::vector<Directive> directives;
    std::string code;
  } cases[] = {
      {"no directive", {}, "invalid_directives"},
      {"two directives", {Build(url, kAbcSha), Build(url, kAbcSha)}, "invalid_directives"},
      {"no url", {Build("", kAbcSha)}, "missing_source_url"},
      {"http", {Build("http://packages.sorvel.io/a", kAbcSha)}, "missing_source_url"},
      {"port", {Build("https://packages.sorvel.io:8443/a", kAbcSha)}, "missing_source_url"},
      {"empty path", {Build("https://packages.sorvel.io", kAbcSha)}, "missing_source_url"},
      {"credentials", {Build("https://u:p@packages.sorvel.io/a", kAbcSha)}, "missing_source_url"},
      {"other host", {Build("https://127.0.0.1/a", kAbcSha)}, "missing_source_url"},
      {"odd scheme", {Build("gopher://packages.sorvel.io/a", kAbcSha)}, "missing_source_url"},
      {"no digest", {Build(url, "")}, "missing_source_sha256"},
      {"upper-case digest", {Build(url, std::string(64, 'A'))}, "missing_source_sha256"},
      {"short digest", {Build(url, "abc")}, "missing_source_sha256"},
      {"path in digest",
       {Build(url, "../../../tmp/x" + std::string(50, 'a'))},
       "missing_source_sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // events_ is reset per case. publisher_.published needs no reset because a refusal never
    // publishes.
    events_.clear();
    std::vector<TaskResponse> got = Run(Command(c.directives));
    ExpectRefused(got, c.code);
    // With a directive count other than one there is no single directive to echo. Otherwise the
    // refused directive is returned in the item.
    if (c.code == "invalid_directives") {
      EXPECT_FALSE(got[0].items[0].directive.has_value());
    } else {
      ASSERT_TRUE(got[0].items[0].directive.has_value());
      EXPECT_EQ(got[0].items[0].directive->source_url, c.directives[0].source_url);
    }
    EXPECT_TRUE(downloader_.urls.empty());
    EXPECT_EQ(List(base_), std::vector<std::string>{});
  }
}

TEST_F(TaskUpgradeTest, InstallsTheVerifiedBuildAndUploadsSuccessBeforeReturning) {
  // Two version directories are made, one standing for an old build and one for the running build.
  // Alongside them sit a plain directory and a "sorvel-agent-" name that is not 64 hex digits;
  // only the old version matches the removal pattern.
  const std::string old_sha(64, '1'), running_sha(64, '2');
  for (const std::string& sha : {old_sha, running_sha}) {
    ASSERT_EQ(::mkdir(VersionDir(sha).c_str(), 0700), 0);
    WriteFile(VersionFile(sha), "old build", 0700);
  }
  ASSERT_EQ(::mkdir((base_ + "quarantine").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base_ + "sorvel-agent-notaversion").c_str(), 0700), 0);
  // The running executable lies in running_sha's directory, so that directory is kept.
  running_ = VersionFile(running_sha);

  const std::string url = "https://repo.sorvel.io/builds/sorvel-agent";
  std::vector<TaskResponse> got = Run(Command({Build(url, kAbcSha)}));

  // On success the handler answers through the publisher, not the queue.
  EXPECT_TRUE(got.empty()) << "the success response goes to the store directly";
  EXPECT_EQ(downloader_.urls, std::vector<std::string>{url});
  // The handler passes kUpgradeSizeLimit to the downloader as the byte limit.
  EXPECT_EQ(downloader_.last_limit, kUpgradeSizeLimit);
  EXPECT_EQ(ReadFile(VersionFile(kAbcSha)), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(VersionFile(kAbcSha).c_str(), &st), 0);
  // The installed file and its directory both end up 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(VersionDir(kAbcSha).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only the final name remains: the temporary copy was renamed, not left beside it.
  EXPECT_EQ(List(VersionDir(kAbcSha)), std::vector<std::string>{"sorvel-agent"});
  // The old version went; the running one, the new one and other directories stay.
  EXPECT_EQ(List(base_), (std::vector<std::string>{"quarantine", "sorvel-agent-" + running_sha,
                                                   "sorvel-agent-" + std::string(kAbcSha),
                                                   "sorvel-agent-notaversion"}));
  EXPECT_EQ(List(tmp_), std::vector<std::string>{});
  // The hand-off is reserved first, then the answer is uploaded, all before the handler returns.
  EXPECT_EQ(events_, (std::vector<std::string>{"upgrade " + VersionFile(kAbcSha), "published"}));
  ASSERT_EQ(publisher_.published.size(), 1u);
  EXPECT_TRUE(publisher_.published[0].complete);
  EXPECT_TRUE(publisher_.published[0].items.empty());
  EXPECT_EQ(publisher_.trace_ids, std::vector<std::string>{"t-upgrade"});
}

TEST_F(TaskUpgradeTest, StoredVersionWithTheDigestIsReusedWithoutDownloading) {
  ASSERT_EQ(::mkdir(VersionDir(kAbcSha).c_str(), 0700), 0);
  // The stored copy starts at mode 0600. The check below shows the reused copy still ends up
  // executable, with no fetch.
  WriteFile(VersionFile(kAbcSha), "abc", 0600);
  std::vector<TaskResponse> got =
      Run(Command({Build("https://packages.sorvel.io/sorvel-agent", kAbcSha)}));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(downloader_.urls.empty());
  struct stat st {};
  ASSERT_EQ(::stat(VersionFile(kAbcSha).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(events_, (std::vector<std::string>{"upgrade " + VersionFile(kAbcSha), "published"}));
}

// The stored file has the right name but other bytes, so its digest fails. It is downloaded again
// and replaced, with no temporary name left in the directory.
TEST_F(TaskUpgradeTest, StoredVersionWithOtherContentIsReplacedWhole) {
  ASSERT_EQ(::mkdir(VersionDir(kAbcSha).c_str(), 0700), 0);
  WriteFile(VersionFile(kAbcSha), "a damaged copy of the build", 0700);
  std::vector<TaskResponse> got =
      Run(Command({Build("https://packages.sorvel.io/sorvel-agent", kAbcSha)}));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(downloader_.urls.size(), 1u);
  EXPECT_EQ(ReadFile(VersionFile(kAbcSha)), "abc");
  EXPECT_EQ(List(VersionDir(kAbcSha)), std::vector<std::string>{"sorvel-agent"});
}

TEST_F(TaskUpgradeTest, FailedDownloadsKeepTheRunningVersion) {
  const std::string url = "https://packages.sorvel.io/sorvel-agent";
  AgentError redirect = NewAgentError("http_download_failed", "non 2xx status code: 302");
  AgentError transport = NewAgentError("http_download_failed", "Couldn't connect to server");
  transport.transient = true;
  const struct {
    std::string name;
    std::string body;
    std::string digest;  // what the download reports
    std::optional<AgentError> error;
    std::string code;
  } cases[] = {
      {"wrong digest", "evil", std::string(64, 'e'), std::nullopt, "mismatched_sha256"},
      // The copy into the version directory is digested again, and refused when it differs.
      {"digest that lies", "evil", kAbcSha, std::nullopt, "mismatched_sha256"},
      {"redirect", "", "", redirect, "invalid_source_url"},
      {"transport", "", "", transport, "http_download_failed"},
      {"too large", "", "", NewAgentError("file_too_large", "over"), "file_too_large"},
  };
  // The directory is made once. Each case rewrites the stored file so it can be checked as
  // untouched.
  ASSERT_EQ(::mkdir(VersionDir(kAbcSha).c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // A damaged stored copy is what a failed download must not touch either.
    WriteFile(VersionFile(kAbcSha), "damaged", 0700);
    downloader_.body = c.body;
    downloader_.digest = c.digest;
    downloader_.error = c.error;
    ExpectRefused(Run(Command({Build(url, kAbcSha)})), c.code);
    EXPECT_EQ(ReadFile(VersionFile(kAbcSha)), "damaged");
    EXPECT_EQ(List(VersionDir(kAbcSha)), std::vector<std::string>{"sorvel-agent"});
  }
}

// Open faults hit the staging file in tmp_. Write, sync, chmod and rename faults hit the temporary
// file beside the target, and the mkdir fault hits the version directory.
TEST_F(TaskUpgradeTest, DiskFailuresLeaveNoPartialImage) {
  using testing::FsFault;
  using testing::FsOp;
  const struct {
    std::string name;
    FsFault fault;
    std::string code;
  } cases[] = {
      {"staging file", FsFault::Error(FsOp::kOpen, "sorvel-agent-upgrade-", EACCES),
       "file_write_error"},
      {"disk full", FsFault::Error(FsOp::kWrite, ".sorvel-agent.tmp-", ENOSPC), "file_write_error"},
      {"short writes", FsFault::Short(FsOp::kWrite, 3), ""},
      {"sync", FsFault::Error(FsOp::kFsync, ".sorvel-agent.tmp-", EIO), "file_write_error"},
      {"chmod", FsFault::Error(FsOp::kFchmod, ".sorvel-agent.tmp-", EPERM), "file_write_error"},
      {"rename", FsFault::Error(FsOp::kRename, ".sorvel-agent.tmp-", EXDEV), "file_write_error"},
      {"version directory", FsFault::Error(FsOp::kMkdir, "sorvel-agent-", EROFS),
       "file_write_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    publisher_.published.clear();
    (void)RemoveTree(VersionDir(kAbcSha));
    testing::FaultyFileSystem fs(RealFileSystem());
    fs.Inject(c.fault);
    std::vector<TaskResponse> got =
        Run(Command({Build("https://packages.sorvel.io/sorvel-agent", kAbcSha)}), &fs);
    if (c.code.empty()) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(ReadFile(VersionFile(kAbcSha)), "abc");
      continue;
    }
    ExpectRefused(got, c.code);
    // fired() above zero proves the injected fault was actually reached.
    EXPECT_GT(fs.fired(), 0);
    // No version file, and no staged copy that could be taken for one.
    EXPECT_EQ(List(VersionDir(kAbcSha)), std::vector<std::string>{});
  }
}

TEST_F(TaskUpgradeTest, AStopThatCameFirstWinsOverTheUpgrade) {
  // request_upgrade returns false, as when the run mode already left "running".
  allow_upgrade_ = false;
  std::vector<TaskResponse> got =
      Run(Command({Build("https://packages.sorvel.io/sorvel-agent", kAbcSha)}));
  // The refusal goes to the queue as "upgrade_interrupted", and the success response is never
  // uploaded.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].items[0].error, "upgrade_interrupted");
  EXPECT_TRUE(publisher_.published.empty());
}

}  // namespace
}  // namespace sv::commands
