#include "remediation/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "base/fake_clock.h"
#include "remediation/task_quarantine.h"
#include "remediation/test_env.h"

namespace sv::remediation {
namespace {

using namespace std::chrono_literals;
using testing::RunOk;
using testing::TempDir;
using testing::TestUser;
using testing::WriteFile;

// The listing's hash is over what the program wrote to both streams, in the order written.
TEST(CronTabTest, ListingHashCoversOutputAndErrorAsWritten) {
  TempDir tmp;
  const std::string program = tmp / "crontab";
  WriteFile(program,
            "#!/bin/sh\n"
            "case \"$3\" in\n"
            "  -l) if [ \"$2\" = nobody-tab ]; then echo \"no crontab for $2\" >&2; exit 1; fi\n"
            "      printf '0 1 * * * /bin/a\\n'; printf 'warning: odd line\\n' >&2;\n"
            "      printf '0 2 * * * /bin/b\\n' ;;\n"
            "  *) echo \"broken: $3\" >&2; exit 2 ;;\n"
            "esac\n",
            0755);
  CronTab cron(SystemProcessRunner(), "", program);

  auto hash = cron.existingCronHash(Context(), "alice");
  ASSERT_TRUE(hash.ok()) << hash.error().details;
  // The same bytes through the shell's own redirection, hashed by sha256sum.
  const std::string combined = tmp / "combined";
  WriteFile(combined, RunOk({"sh", "-c", "\"$0\" -u alice -l 2>&1", program}));
  EXPECT_EQ(hash.value(), testing::Sha256Oracle(combined));
  EXPECT_EQ(RunOk({"cat", combined}), "0 1 * * * /bin/a\nwarning: odd line\n0 2 * * * /bin/b\n");

  auto none = cron.existingCronHash(Context(), "nobody-tab");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, "file_not_found");
  Status cleared = cron.clearCron(Context(), "alice");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().code, "cron_error");
  EXPECT_THAT(cleared.error().details, ::testing::HasSubstr("broken: -r"));
}

TEST(CronEligibility, UidMinFromLoginDefs) {
  TempDir tmp;
  const struct {
    const char* name;
    const char* text;
    uint32_t want;
  } cases[] = {
      {"set", "# comment\nUID_MIN\t\t 500\nUID_MAX 60000\n", 500},
      {"commented out", "#UID_MIN 500\n", 1000},
      {"three words skipped", "UID_MIN 500 x\nUID_MIN 700\n", 700},
      {"not a number skipped", "UID_MIN lots\n", 1000},
      {"negative skipped", "UID_MIN -5\n", 1000},
      {"empty", "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp / "login.defs", c.text);
    EXPECT_EQ(ReadUidMin(tmp / "login.defs"), c.want);
  }
  EXPECT_EQ(ReadUidMin(tmp / "absent"), 1000u);
}

class CountingDb final : public UserDb {
 public:
  Answer<std::string> UserNameByUid(uint32_t) override { return Failure{}; }
  Answer<std::string> GroupNameByGid(uint32_t) override { return Failure{}; }
  Answer<uint32_t> UidByUserName(const std::string& name) override {
    {
      std::lock_guard lock(mu);
      ++calls[name];
    }
    if (name == "hangs") gate.get_future().wait();
    auto it = uids.find(name);
    if (it == uids.end()) return Failure{ErrorKind::kUnknownUser, ""};
    return it->second;
  }
  std::map<std::string, uint32_t> uids{{"alice", 1500}, {"daemon", 2}, {"nobody", 65534}};
  int Calls(const std::string& name) {
    std::lock_guard lock(mu);
    return calls[name];
  }
  std::mutex mu;
  std::map<std::string, int> calls;  // guarded by mu
  std::promise<void> gate;
};

// Eligibility asks the cached, time-limited lookup: one database call per user while the answer
// is fresh, and a database that hangs costs 2 seconds and makes the user ineligible.
TEST(CronEligibility, UsesTheCachedTimeLimitedLookup) {
  FakeClock clock;
  auto db = std::make_shared<CountingDb>();
  {
    UserLookup users(clock, db);
    EXPECT_TRUE(isCronUserEligible("alice", 1000, users));
    EXPECT_FALSE(isCronUserEligible("alice", 2000, users));
    EXPECT_EQ(db->Calls("alice"), 1);
    EXPECT_FALSE(isCronUserEligible("daemon", 1000, users));
    EXPECT_FALSE(isCronUserEligible("nobody", 1000, users));
    EXPECT_FALSE(isCronUserEligible("unknown", 0, users));
    EXPECT_FALSE(isCronUserEligible("", 0, users));

    auto pending =
        std::async(std::launch::async, [&] { return isCronUserEligible("hangs", 0, users); });
    clock.AwaitWaiters(1);
    clock.Advance(UserLookup::kLimit);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    db->gate.set_value();  // the hung helper finishes before the pool is joined
  }
}

// The crontab commands take the first regular uid from the host's /etc/login.defs. The check
// runs in a child process with its own mount namespace in which a test file is bound over
// /etc/login.defs (the value is read once per process).
TEST(CronEligibility, CommandsFollowTheHostsLoginDefs) {
  if (const char* user = std::getenv("SV_CRON_TEST_USER")) {
    FakeClock clock;
    RemediationEnv env;
    env.clock = &clock;
    EXPECT_EQ(env.uid_min, 60001u);
    CronTab cron(SystemProcessRunner(), "");
    env.cron = &cron;
    commands::Directive d;
    d.target.type = "cron";
    d.target.user = user;
    d.target.path = std::string("/var/spool/cron/crontabs/") + user;
    d.target.sha256 = std::string(64, 'a');
    auto r = quarantineCron(Context(), env, d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "target_user_rejected");
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a user and a mount namespace";
  TempDir tmp;
  TestUser user("ld");  // a uid between 20000 and 50000
  ASSERT_GE(user.uid(), 1000u);
  WriteFile(tmp / "login.defs", "UID_MIN 60001\n");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ProcessSpec child;
  child.argv = {"unshare",
                "-m",
                "sh",
                "-c",
                "mount --make-rprivate / && mount --bind \"$1\" /etc/login.defs && exec \"$0\" "
                "--gtest_filter=CronEligibility.CommandsFollowTheHostsLoginDefs",
                self,
                tmp / "login.defs"};
  child.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SV_CRON_TEST_USER=" + user.name()};
  child.timeout = 60s;
  child.stderr_to_stdout = true;
  auto r = SystemProcessRunner().Run(child, Context());
  ASSERT_TRUE(r.ok()) << r.error().details;
  if (r.value().stdout_data.find("[==========]") == std::string::npos) {
    // The test program never started: no mount namespace or bind mount here.
    GTEST_SKIP() << "cannot make a mount namespace here: " << r.value().stdout_data;
  }
  EXPECT_EQ(r.value().exit_code, 0) << r.value().stdout_data;
  EXPECT_THAT(r.value().stdout_data, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace sv::remediation
