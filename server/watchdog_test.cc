#include "server/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sched/handoff.h"
#include "sched/scheduler.h"
#include "support/clock.h"
#include "support/fd.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Always due; each Perform takes the next of durations on the process's
// clock (a fake one here), the last one for every later run.
class TimedCheck final : public check::Handler {
 public:
  explicit TimedCheck(std::vector<std::chrono::seconds> durations) : durations_(std::move(durations)) {}
  void Check(vt::Reply&) override {}
  void Init() override {}
  bool IsSleep() override { return false; }
  void Perform() override {
    size_t run = runs_++;
    support::GetClock().SleepFor(durations_[std::min(run, durations_.size() - 1)]);
  }

 private:
  const std::vector<std::chrono::seconds> durations_;
  std::atomic<size_t> runs_{0};
};

// The scheduler over one check on a fake clock, and a watchdog whose
// keep-alives are counted. The watchdog wakes on real time (every 10 ms
// here) but judges the scheduler's stamps by the fake clock, so the test
// moves a pass through minutes of its time in a moment.
class WatchdogTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::chrono::seconds> durations) {
    // Noon UTC: the next local midnight is hours away in every zone.
    support::TimePoint start = std::chrono::system_clock::from_time_t(1781092800);  // 2026-06-10 12:00 UTC
    clock_ = std::make_unique<support::FakeClock>(start);
    support::SetClock(clock_.get());
    live_ = std::make_unique<sched::Liveness>(1);
    check_ = std::make_unique<TimedCheck>(std::move(durations));
    handlers_ = {check_.get()};
    scheduler_ = std::thread([this, start] { sched::HandlerPerform(handlers_, start, dayEnded_, goOn_, *live_); });
    watchdog_ = std::make_unique<Watchdog>(*live_, kStuckAfter, 20ms, [this](const char* state) {
      if (std::string_view(state) == "WATCHDOG=1") sent_++;
    });
  }

  void TearDown() override {
    if (scheduler_.joinable()) {
      watchdog_.reset();
      dayEnded_.Close();
      goOn_.Close();
      clock_->Advance(72h);
      scheduler_.join();
    }
    support::SetClock(nullptr);
  }

  // Whether keep-alives go out now: none may come in a quiet half second
  // when they should not, and several do when they should.
  bool Flowing() {
    std::this_thread::sleep_for(50ms);  // a keep-alive decided before the clock moved
    int before = sent_.load();
    std::this_thread::sleep_for(500ms);
    return sent_.load() > before;
  }

  // Waits until the check is asleep in its next run, then moves the clock.
  void InRunAdvance(std::chrono::nanoseconds d) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(d);
  }

  std::unique_ptr<support::FakeClock> clock_;
  std::unique_ptr<sched::Liveness> live_;
  std::unique_ptr<TimedCheck> check_;
  std::vector<check::Handler*> handlers_;
  sched::Handoff dayEnded_, goOn_;
  std::thread scheduler_;
  std::atomic<int> sent_{0};
  std::unique_ptr<Watchdog> watchdog_;
};

TEST_F(WatchdogTest, ALongPassKeepsTheKeepAlivesButAStuckOneStopsThem) {
  // A pass of 90 s, far longer than usual but within its commands'
  // time-outs; then one that never ends in any time that matters.
  Start({90s, 48h});
  EXPECT_TRUE(Flowing());
  InRunAdvance(89s);
  EXPECT_TRUE(Flowing()) << "89 s into a pass";
  clock_->Advance(1s);  // the pass ends, the next (stuck) one begins
  InRunAdvance(kStuckAfter - 2s);
  EXPECT_TRUE(Flowing()) << "just short of the bound";
  clock_->Advance(3s);
  EXPECT_FALSE(Flowing()) << "past the bound";
  clock_->Advance(1h);
  EXPECT_FALSE(Flowing()) << "an hour later";
}

TEST(WatchdogBoundTest, ASchedulerThatNeverBeganGetsNoKeepAlive) {
  // A scheduler that has not begun counts from when its signs of life were
  // made: with a bound already passed, nothing is ever sent.
  sched::Liveness live;
  std::this_thread::sleep_for(1ms);
  std::atomic<int> sent{0};
  {
    Watchdog w(live, 1ns, 10ms, [&](const char*) { sent++; });
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sent.load(), 0);
}

// A service manager's notify socket that reads only when asked.
class ManagerSocket {
 public:
  ManagerSocket() {
    char dir[] = "/tmp/vt_notify_XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/notify";
    sock_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    bound_ = ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  bool bound() const { return bound_; }

  // The next message waiting, or "" when none is.
  std::string Read() {
    char buf[256];
    ssize_t got = ::recv(sock_.get(), buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
  }

 private:
  std::string dir_, path_;
  support::Fd sock_;
  bool bound_ = false;
};

TEST(NotifyTest, AManagerThatStopsReadingCannotHoldUpTheStop) {
  ManagerSocket manager;
  ASSERT_TRUE(manager.bound());
  Notify("READY=1");
  EXPECT_EQ(manager.Read(), "READY=1");

  // Far more keep-alives than the socket's queue holds, then the stop.
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread sender([&] {
    for (int i = 0; i < 5000; ++i) Notify("WATCHDOG=1");
    Notify("STOPPING=1");
    done.set_value();
  });
  const bool stopped = ended.wait_for(10s) == std::future_status::ready;
  // A sender stuck on the full queue is let go, so the test can end.
  while (ended.wait_for(1ms) != std::future_status::ready) manager.Read();
  sender.join();
  EXPECT_TRUE(stopped) << "Notify waited for the manager to read";

  // Drained, the socket takes messages again; after STOPPING=1 it gets no
  // keep-alive.
  while (!manager.Read().empty()) {
  }
  Notify("WATCHDOG=1");
  Notify("STOPPING=1");
  EXPECT_EQ(manager.Read(), "STOPPING=1");
  EXPECT_EQ(manager.Read(), "");
}

}  // namespace
}  // namespace server
