#include "sched/scheduler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"
#include "sched/handoff.h"
#include "support/thread.h"
#include "support/clock.h"

namespace sched {
namespace {

using namespace std::chrono_literals;
using check::Handler;
using check::SteadyNanos;
using support::TimePoint;

// Runs the test in a fixed local time zone and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
    UseZone("Europe/Berlin");
  }
  void TearDown() override {
    if (hadZone_) setenv("TZ", oldZone_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  // "2026-03-29 00:00:20" in the local zone; an hour that comes twice is
  // taken in summer time, the way mktime picks it.
  static TimePoint Local(const char* text) {
    struct tm tm = {};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  }
  static std::string Show(TimePoint t) {
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct tm tm;
    localtime_r(&secs, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
  }
  static std::vector<std::string> Show(const std::vector<TimePoint>& ts) {
    std::vector<std::string> out;
    for (TimePoint t : ts) out.push_back(Show(t));
    return out;
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

// What the fake checks did, in order, shared by all of a test's checks.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

// A check that keeps the Handler contract on the process's clock and
// records when its Perform was called. Run i takes durations[i] on the
// clock (later runs take no time). With kAlwaysDue for seconds it breaks the
// contract on purpose: IsSleep is false whenever the scheduler asks, except
// when asked twice at one instant (so a scheduler that asks again at once
// does not spin), to show that the scheduler itself keeps a second between
// runs.
inline constexpr int64_t kAlwaysDue = -1;

// The Handler contract's IsSleep, on the process's steady clock.
bool Sleeping(int64_t interval, int64_t last) {
  if (interval == 0) return true;
  return last != 0 && SteadyNanos() - last < interval;
}

class FakeCheck final : public Handler {
 public:
  FakeCheck(std::string name, int64_t seconds, Journal* journal,
            std::vector<std::chrono::seconds> durations = {})
      : name_(std::move(name)),
        interval_(seconds < 0 ? -1 : seconds * 1000000000),
        journal_(journal),
        durations_(std::move(durations)) {}

  void Check(vt::Reply& reply) override { reply.Send(vt::ModIfDown, name_); }
  void Init() override { journal_->Add("init " + name_); }
  bool IsSleep() override {
    if (interval_ >= 0) return Sleeping(interval_, last_.load());
    std::lock_guard lock(mu_);
    TimePoint now = support::GetClock().Now();
    bool again = !polls_.empty() && polls_.back() == now;
    polls_.push_back(now);
    return again;
  }
  void Perform() override {
    std::chrono::seconds took{0};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(support::GetClock().Now());
      if (runs_ < durations_.size()) took = durations_[runs_];
      runs_++;
    }
    if (interval_ == 0) return;
    support::GetClock().SleepFor(took);
    last_.store(SteadyNanos());
  }

  // When Perform was called, from any thread.
  std::vector<TimePoint> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // When IsSleep was asked (kAlwaysDue only).
  std::vector<TimePoint> Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

 private:
  const std::string name_;
  const int64_t interval_;
  Journal* const journal_;
  const std::vector<std::chrono::seconds> durations_;
  std::atomic<int64_t> last_{0};
  std::mutex mu_;
  std::vector<TimePoint> calls_;  // guarded by mu_
  std::vector<TimePoint> polls_;  // guarded by mu_
  size_t runs_ = 0;               // guarded by mu_
};

TEST(HandlerInit, CallsEveryInitInOrder) {
  Journal journal;
  FakeCheck a("a", 10, &journal), b("b", 0, &journal), c("c", 1, &journal);
  Handler* handlers[] = {&a, &b, &c};
  HandlerInit(handlers);
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"init a", "init b", "init c"}));
}

// Perform blocks until all of them have started, so Refresh passes only if
// it runs them at once; it fails (rather than hang) if they never meet.
class MeetingCheck final : public Handler {
 public:
  MeetingCheck(std::mutex& mu, std::condition_variable& cv, int& arrived, int total)
      : mu_(mu), cv_(cv), arrived_(arrived), total_(total) {}
  void Check(vt::Reply&) override {}
  void Init() override {}
  bool IsSleep() override { return true; }  // Refresh does not ask
  void Perform() override {
    std::unique_lock lock(mu_);
    arrived_++;
    cv_.notify_all();
    met = cv_.wait_for(lock, 60s, [&] { return arrived_ == total_; });
    done = true;
  }
  bool met = false;
  bool done = false;

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& arrived_;
  const int total_;
};

TEST(Refresh, RunsEveryPerformAtOnceAndWaitsForAll) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::unique_ptr<MeetingCheck>> checks;
  std::vector<Handler*> handlers;
  for (size_t i = 0; i < check::kHandlerCount; i++) {
    checks.push_back(std::make_unique<MeetingCheck>(mu, cv, arrived, check::kHandlerCount));
    handlers.push_back(checks.back().get());
  }
  ASSERT_TRUE(Refresh(handlers));
  for (auto& c : checks) {
    EXPECT_TRUE(c->done);
    EXPECT_TRUE(c->met);
  }
}

// A host out of threads: the fourth thread cannot be made.
std::atomic<int> threadsLeft{0};
support::Result<std::thread> ScarceThreads(std::function<void()> fn) {
  if (threadsLeft.fetch_sub(1) <= 0) return support::Fail("cannot start a thread: Resource temporarily unavailable");
  return std::thread(std::move(fn));
}

class RunCounter final : public Handler {
 public:
  void Check(vt::Reply&) override {}
  void Init() override {}
  bool IsSleep() override { return true; }
  void Perform() override { runs++; }
  std::atomic<int> runs{0};
};

// A thread that cannot be made fails the Refresh with a self-log line; the
// checks that got a thread have run and been joined, and nothing aborts.
TEST(Refresh, ThreadThatCannotBeMadeFailsTheRefreshNotTheProcess) {
  support::testutil::CapturedSelfLog::Get().Clear();
  std::vector<std::unique_ptr<RunCounter>> checks;
  std::vector<Handler*> handlers;
  for (size_t i = 0; i < check::kHandlerCount; i++) {
    checks.push_back(std::make_unique<RunCounter>());
    handlers.push_back(checks.back().get());
  }
  threadsLeft = 3;
  support::SetThreadStarter(ScarceThreads);
  support::Status status = Refresh(handlers);
  support::SetThreadStarter(nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "cannot start a thread: Resource temporarily unavailable");
  for (size_t i = 0; i < check::kHandlerCount; i++) EXPECT_EQ(checks[i]->runs.load(), i < 3 ? 1 : 0) << i;
  auto texts = support::testutil::CapturedSelfLog::Get().Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "cannot start a thread: Resource temporarily unavailable\n"),
            texts.end());

  EXPECT_TRUE(Refresh(handlers));
  for (auto& c : checks) EXPECT_GE(c->runs.load(), 1);
}

// Runs the scheduler over a few fake checks on a fake clock, with a test
// day cycle that records each rollover.
class SchedulerTest : public ZoneTest {
 protected:
  void TearDown() override {
    support::SetClock(nullptr);
    ZoneTest::TearDown();
  }

  // Starts the scheduler at start. atRollover runs in the day cycle after
  // each dayEnded, before HandlerInit and goOn.
  void Start(TimePoint start, std::vector<FakeCheck*> checks,
             std::function<void(int)> atRollover = nullptr) {
    clock_ = std::make_unique<support::FakeClock>(start);
    support::SetClock(clock_.get());
    for (FakeCheck* c : checks) handlers_.push_back(c);
    scheduler_ = std::thread([this, start] { HandlerPerform(handlers_, start, dayEnded_, goOn_); });
    dayCycle_ = std::thread([this, atRollover] {
      for (int n = 0; dayEnded_.Receive(); n++) {
        {
          std::lock_guard lock(mu_);
          rollovers_.push_back(clock_->Now());
        }
        if (atRollover) atRollover(n);
        HandlerInit(handlers_);
        if (!goOn_.Send()) return;
      }
    });
  }

  // Moves the clock a second at a time until it shows until, each time once
  // asleep threads are asleep in it: the per-check threads between passes
  // and inside runs that take time. A per-check thread that has seen the
  // deadline pass only ends, so it need not be waited for.
  void RunUntil(TimePoint until, size_t asleep) {
    for (;;) {
      if (!clock_->WaitForSleepers(asleep)) {
        ADD_FAILURE() << "fewer than " << asleep << " threads asleep at " << Show(clock_->Now());
        return;
      }
      if (clock_->Now() >= until) return;
      clock_->Advance(1s);
    }
  }

  // Stops the scheduler at the end of the day under way.
  void Stop() {
    dayEnded_.Close();
    goOn_.Close();
    clock_->Advance(72h);
    scheduler_.join();
    dayCycle_.join();
  }

  std::vector<TimePoint> Rollovers() {
    std::lock_guard lock(mu_);
    return rollovers_;
  }

  // Every second from first to last, both included.
  static std::vector<std::string> Seconds(const char* first, const char* last) {
    std::vector<std::string> out;
    for (TimePoint t = Local(first); t <= Local(last); t += 1s) out.push_back(Show(t));
    return out;
  }
  static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  Journal journal_;
  std::unique_ptr<support::FakeClock> clock_;
  std::vector<Handler*> handlers_;
  Handoff dayEnded_, goOn_;
  std::thread scheduler_, dayCycle_;
  std::mutex mu_;
  std::vector<TimePoint> rollovers_;  // guarded by mu_
};

// A check whose thread cannot be made is reported and tried again each
// second; the others run meanwhile, and it runs once it has a thread.
TEST_F(SchedulerTest, CheckWithoutAThreadIsTriedAgainEverySecond) {
  support::testutil::CapturedSelfLog::Get().Clear();
  FakeCheck first("first", 1, &journal_);
  FakeCheck second("second", 1, &journal_);
  threadsLeft = 1;
  support::SetThreadStarter(ScarceThreads);
  Start(Local("2026-06-10 10:00:00"), {&first, &second});
  // first's thread and the scheduler, waiting to try again.
  RunUntil(Local("2026-06-10 10:00:02"), 2);
  threadsLeft = 100;
  RunUntil(Local("2026-06-10 10:00:05"), 2);
  Stop();
  support::SetThreadStarter(nullptr);

  EXPECT_EQ(Show(first.Calls()), Seconds("2026-06-10 10:00:00", "2026-06-10 10:00:05"));
  EXPECT_EQ(Show(second.Calls()), Seconds("2026-06-10 10:00:03", "2026-06-10 10:00:05"));
  auto texts = support::testutil::CapturedSelfLog::Get().Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "cannot start a thread: Resource temporarily unavailable\n"),
            3);
}

TEST_F(SchedulerTest, IntervalCountsFromTheEndOfTheRunAndPollsOnceASecond) {
  FakeCheck slow("slow", 10, &journal_, {3s, 3s, 3s, 3s});  // every run takes 3 s
  FakeCheck fast("fast", 1, &journal_);
  FakeCheck off("off", 0, &journal_);
  FakeCheck eager("eager", kAlwaysDue, &journal_);
  Start(Local("2026-06-10 10:00:00"), {&slow, &fast, &off, &eager});
  RunUntil(Local("2026-06-10 10:00:40"), 4);
  Stop();

  // Due at once; then 10 s after the end of each 3 s run.
  EXPECT_EQ(Show(slow.Calls()), (std::vector<std::string>{
                                    "2026-06-10 10:00:00 CEST", "2026-06-10 10:00:13 CEST",
                                    "2026-06-10 10:00:26 CEST", "2026-06-10 10:00:39 CEST"}));
  // Due every second, and never run twice within one.
  EXPECT_EQ(Show(fast.Calls()), Seconds("2026-06-10 10:00:00", "2026-06-10 10:00:40"));
  EXPECT_TRUE(off.Calls().empty());
  // A check that is always due still runs only once a second, and the
  // thread comes back to it once a second.
  EXPECT_EQ(Show(eager.Calls()), Seconds("2026-06-10 10:00:00", "2026-06-10 10:00:40"));
  EXPECT_EQ(Show(eager.Polls()), Seconds("2026-06-10 10:00:00", "2026-06-10 10:00:40"));
  EXPECT_TRUE(Rollovers().empty());
}

TEST_F(SchedulerTest, RolloverWaitsForARunUnderWayAtMidnight) {
  // The night summer time begins: the next day has 23 hours.
  FakeCheck slow("slow", 10, &journal_, {30s});  // a run that hangs into its time-out
  FakeCheck fast("fast", 1, &journal_);
  FakeCheck off("off", 0, &journal_);
  Start(Local("2026-03-28 23:59:50"), {&slow, &fast, &off});
  // Until midnight three threads sleep (one inside its run); then only the
  // run does until it ends at 00:00:20, and after the rollover all three.
  RunUntil(Local("2026-03-29 00:00:00"), 3);
  RunUntil(Local("2026-03-29 00:00:20"), 1);
  RunUntil(Local("2026-03-29 00:00:40"), 3);

  // The deadline is midnight; the run begun at 23:59:50 ends at 00:00:20
  // and only then can the day end.
  EXPECT_EQ(Show(Rollovers()), (std::vector<std::string>{"2026-03-29 00:00:20 CET"}));
  // After the rollover every check runs once through Refresh (the switched
  // off one returns at once), and the next scheduled run waits a full
  // interval from there.
  EXPECT_EQ(Show(slow.Calls()),
            (std::vector<std::string>{"2026-03-28 23:59:50 CET", "2026-03-29 00:00:20 CET",
                                      "2026-03-29 00:00:30 CET", "2026-03-29 00:00:40 CET"}));
  EXPECT_EQ(Show(fast.Calls()), Join(Seconds("2026-03-28 23:59:50", "2026-03-29 00:00:00"),
                                     Seconds("2026-03-29 00:00:20", "2026-03-29 00:00:40")));
  EXPECT_EQ(Show(off.Calls()), (std::vector<std::string>{"2026-03-29 00:00:20 CET"}));
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"init slow", "init fast", "init off"}));

  // The next day ends at the next midnight by the calendar, 23 hours on.
  clock_->SetWall(Local("2026-03-29 23:59:58"));
  RunUntil(Local("2026-03-30 00:00:03"), 3);
  EXPECT_EQ(Show(Rollovers()), (std::vector<std::string>{"2026-03-29 00:00:20 CET",
                                                          "2026-03-30 00:00:01 CEST"}));
  Stop();
}

TEST_F(SchedulerTest, AWallClockStepNeitherStallsNorRushesTheChecks) {
  FakeCheck slow("slow", 10, &journal_);
  FakeCheck fast("fast", 1, &journal_);
  Start(Local("2026-06-10 10:00:00"), {&slow, &fast});
  RunUntil(Local("2026-06-10 10:00:05"), 2);
  // An operator sets the clock back an hour: the checks go on at their
  // intervals from their last runs, in steady time.
  clock_->StepWall(-1h);
  RunUntil(Local("2026-06-10 09:00:10"), 2);
  // And forward by half an hour: nothing runs early.
  clock_->StepWall(30min);
  RunUntil(Local("2026-06-10 09:30:15"), 2);
  Stop();

  EXPECT_EQ(Show(slow.Calls()),
            (std::vector<std::string>{"2026-06-10 10:00:00 CEST", "2026-06-10 09:00:10 CEST"}));
  EXPECT_EQ(fast.Calls().size(), 16u);  // one a second, 10:00:00 to 10:00:15 of steady time
  EXPECT_TRUE(Rollovers().empty());
}

TEST_F(SchedulerTest, DeadlinePastAtTheStartEndsTheDayAtOnce) {
  FakeCheck fast("fast", 1, &journal_);
  FakeCheck off("off", 0, &journal_);
  // The first rollover takes longer than a day (say the host slept).
  Start(Local("2026-06-10 23:59:58"), {&fast, &off}, [this](int n) {
    if (n == 0) clock_->Advance(25h);
  });
  RunUntil(Local("2026-06-12 01:00:04"), 2);
  Stop();

  // The new day's deadline (06-12 00:00) had passed when its threads
  // started: they ended in their first pass and the next rollover came at
  // once, without a scheduled run between.
  EXPECT_EQ(Show(Rollovers()), (std::vector<std::string>{"2026-06-11 00:00:01 CEST",
                                                          "2026-06-12 01:00:01 CEST"}));
  EXPECT_EQ(Show(fast.Calls()),
            Join(Join(Seconds("2026-06-10 23:59:58", "2026-06-11 00:00:00"),
                      {"2026-06-12 01:00:01 CEST", "2026-06-12 01:00:01 CEST"}),
                 Seconds("2026-06-12 01:00:02", "2026-06-12 01:00:04")));
}

}  // namespace
}  // namespace sched
