#include "cloud/auth_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "base/fake_clock.h"

namespace sv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AuthBackoffTest, DoublesFromFiveSecondsUpToTenMinutes) {
  const struct {
    int64_t attempt;
    seconds want;
  } cases[] = {
      {-3, seconds(5)},  {0, seconds(5)},    {1, seconds(10)},
      {2, seconds(20)},  {3, seconds(40)},   {4, seconds(80)},
      {5, seconds(160)}, {6, seconds(320)},  {7, seconds(600)},
      {8, seconds(600)}, {63, seconds(600)}, {std::numeric_limits<int64_t>::max(), seconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(AuthBackoffDelay(c.attempt), c.want);
  }
}

// The retry loop on a fake clock. Attempts fail (or succeed from a given number on); the waits
// are timed waits on the fake clock that also end on events the test posts (a reload, another
// signal, the end of the run), as the agent's main line of control waits.
class AuthRetryLoopTest : public ::testing::Test {
 protected:
  AuthRetryLoopTest() : start_(clock_.MonotonicNow()) {
    hooks_.attempt = [this] {
      std::lock_guard lock(mu_);
      attempts_.push_back(Elapsed());
      cv_.notify_all();
      AuthAttempt a;
      a.ok = static_cast<int>(attempts_.size()) >= succeed_at_;
      a.give_up = static_cast<int>(attempts_.size()) == give_up_at_;
      return a;
    };
    hooks_.on_retry = [this] {
      std::lock_guard lock(mu_);
      ++retries_;
    };
    hooks_.wait = [this](MonoTime until) {
      std::unique_lock lock(mu_);
      ++waits_;
      cv_.notify_all();
      if (!clock_.WaitUntil(lock, events_cv_, until, {}, [this] { return !events_.empty(); })) {
        return AuthWaitEnd::kDelayPassed;
      }
      AuthWaitEnd e = events_.front();
      events_.pop_front();
      return e;
    };
    hooks_.on_delay_passed = [this] {
      std::lock_guard lock(mu_);
      config_reads_.push_back(Elapsed());
    };
    hooks_.on_reload = [this] {
      std::lock_guard lock(mu_);
      reloads_.push_back(Elapsed());
    };
  }

  seconds Elapsed() const {
    return std::chrono::duration_cast<seconds>(clock_.MonotonicNow() - start_);
  }
  std::future<AuthAttempt> Start() {
    return std::async(std::launch::async, [this] { return RetryWithAuthBackoff(clock_, hooks_); });
  }
  // Blocks (for real, briefly) until the loop sits in its n-th wait.
  void AwaitWait(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(10), [&] { return waits_ >= n; }));
    lock.unlock();
    clock_.AwaitWaiters(1);
  }
  void Post(AuthWaitEnd e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    events_cv_.notify_all();
  }
  size_t Attempts() {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

  FakeClock clock_;
  const MonoTime start_;
  AuthRetryHooks hooks_;
  int succeed_at_ = std::numeric_limits<int>::max();
  int give_up_at_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any events_cv_;
  std::deque<AuthWaitEnd> events_;
  int waits_ = 0;
  int retries_ = 0;
  std::vector<seconds> attempts_;
  std::vector<seconds> config_reads_;
  std::vector<seconds> reloads_;
};

TEST_F(AuthRetryLoopTest, ScheduleConfigurationReReadAndReloadReset) {
  succeed_at_ = 6;
  auto done = Start();
  AwaitWait(1);  // attempt 1 at 0 s failed
  clock_.Advance(milliseconds(4999));
  AwaitWait(1);
  EXPECT_EQ(Attempts(), 1u) << "retried before the first delay passed";
  clock_.Advance(milliseconds(1));
  AwaitWait(2);  // attempt 2 at 5 s
  clock_.Advance(seconds(10));
  AwaitWait(3);  // attempt 3 at 15 s
  // Another signal 3 s into the 20 s wait: handled, and the next wait is the 40 s one.
  clock_.Advance(seconds(3));
  Post(AuthWaitEnd::kOther);
  AwaitWait(4);
  EXPECT_EQ(Attempts(), 3u);
  clock_.Advance(seconds(40));
  AwaitWait(5);  // attempt 4 at 58 s
  // A reload registers again at once and starts the back-off over at 5 s.
  Post(AuthWaitEnd::kReload);
  AwaitWait(6);  // attempt 5 at 58 s
  clock_.Advance(seconds(5));
  ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok);

  std::lock_guard lock(mu_);
  EXPECT_EQ(attempts_, (std::vector<seconds>{seconds(0), seconds(5), seconds(15), seconds(58),
                                             seconds(58), seconds(63)}));
  EXPECT_EQ(config_reads_,
            (std::vector<seconds>{seconds(5), seconds(15), seconds(58), seconds(63)}));
  EXPECT_EQ(reloads_, (std::vector<seconds>{seconds(58)}));
  EXPECT_EQ(retries_, 5);
}

TEST_F(AuthRetryLoopTest, GivingUpOrTheEndOfTheRunStopsTheLoop) {
  {
    SCOPED_TRACE("give up");
    give_up_at_ = 2;
    auto done = Start();
    AwaitWait(1);
    clock_.Advance(seconds(5));
    ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
    AuthAttempt a = done.get();
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.give_up);
    EXPECT_EQ(Attempts(), 2u);
  }
  {
    SCOPED_TRACE("run ended");
    give_up_at_ = 0;
    const size_t before = Attempts();
    auto done = Start();
    AwaitWait(2);
    Post(AuthWaitEnd::kStopped);
    ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(done.get().ok);
    EXPECT_EQ(Attempts(), before + 1);
    std::lock_guard lock(mu_);
    EXPECT_EQ(config_reads_.size(), 1u);  // only the one of the first run
  }
}

}  // namespace
}  // namespace sv
