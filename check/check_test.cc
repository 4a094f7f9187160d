#include "check/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check/arp.h"
#include "check/backlog.h"
#include "check/ticker.h"
#include "check/conntrack.h"
#include "check/ethtool.h"
#include "check/interface.h"
#include "check/iptables.h"
#include "check/route.h"
#include "check/sysctl.h"
#include "check/tc.h"
#include "check/tcpsyn.h"
#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using namespace std::chrono_literals;

TEST(Registry, TenChecksInTheirFixedOrder) {
  // The sysctl check loads its expected values when built; never the host's.
  testutil::TempDir etc;
  SetSysctlDefaultPath(etc.Write("sysctlDefault", "net.ipv4.tcp_tw_recycle = 0\n"));
  // Each check gets its own setting: the switched-off ones (0) sleep from
  // the start, the others have never run and are due.
  vt::Settings& settings = vt::Cfg();
  settings.interface = 300;
  settings.sysctl = 600;
  settings.ethtool = 0;
  settings.arp = 0;
  settings.route = 1800;
  settings.iptables = 0;
  settings.nf_conntrack = 10;
  settings.tcp_syn = 0;
  settings.netdev_max_backlog = 60;
  settings.tc = 0;
  const bool switchedOff[] = {false, false, true, true, false, true, false, true, false, true};
  Init();
  auto handlers = Registry();
  ASSERT_EQ(handlers.size(), kHandlerCount);
  const char* want[] = {"VtInterface", "VtSysctl", "VtEthtool", "Arp",   "VtRoute",
                        "Iptables",    "Conntrack", "TCPSyn",   "Backlog", "Tc"};
  for (size_t i = 0; i < kHandlerCount; i++) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(handlers[i]->IsSleep(), switchedOff[i]);
    if (i == 0) {
      EXPECT_EQ(handlers[i], &SingleInterface());
    } else if (i == 1) {
      EXPECT_EQ(handlers[i], &SingleSysctl());
      EXPECT_TRUE(IsSameConf("net.ipv4.tcp_tw_recycle ", " 0"));
    } else if (std::string(want[i]) == "Conntrack") {
      EXPECT_NE(dynamic_cast<Conntrack*>(handlers[i]), nullptr);
    } else if (std::string(want[i]) == "Arp") {
      EXPECT_NE(dynamic_cast<Arp*>(handlers[i]), nullptr);
    } else if (std::string(want[i]) == "VtRoute") {
      EXPECT_EQ(handlers[i], &SingleRoute()) << "the instance path detection reaches";
    } else if (std::string(want[i]) == "Iptables") {
      EXPECT_EQ(handlers[i], &SingleIptables()) << "the instance path detection reaches";
    } else if (std::string(want[i]) == "VtEthtool") {
      EXPECT_NE(dynamic_cast<VtEthtool*>(handlers[i]), nullptr);
    } else if (std::string(want[i]) == "TCPSyn") {
      EXPECT_NE(dynamic_cast<TCPSyn*>(handlers[i]), nullptr);
    } else if (std::string(want[i]) == "Tc") {
      EXPECT_NE(dynamic_cast<Tc*>(handlers[i]), nullptr);
    } else {
      EXPECT_EQ(std::string(want[i]), "Backlog");
      EXPECT_NE(dynamic_cast<Backlog*>(handlers[i]), nullptr);
    }
  }
  std::vector<Handler*> before(handlers.begin(), handlers.end());
  Init();
  EXPECT_EQ(std::vector<Handler*>(Registry().begin(), Registry().end()), before)
      << "a second Init builds nothing new";
  EXPECT_EQ(StatsOf("route"), &handlers[4]->Stats());
  EXPECT_EQ(StatsOf("tc"), &handlers[9]->Stats());
  EXPECT_EQ(StatsOf("rpfilter"), nullptr);
}

// A Periodic whose pass takes the time the test says and may end early.
// A pass reads `host` as it begins and makes it `reading` as it ends.
class CountingCheck final : public Periodic {
 public:
  explicit CountingCheck(int64_t seconds) : Periodic(seconds) {}
  void Check(vt::Reply&) override {}
  void Init() override {}
  std::atomic<int> passes{0};
  std::chrono::seconds takes{0};
  bool endEarly = false;
  std::atomic<int> host{0};
  std::atomic<int> reading{-1};
  std::atomic<int> mostAtOnce{0};  // passes under way together, at most

 private:
  void pass() override {
    passes++;
    if (endEarly) return;
    int seen = host;
    int now = ++underWay_;
    for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
    }
    support::GetClock().SleepFor(takes);
    underWay_--;
    reading = seen;
  }
  std::atomic<int> underWay_{0};
};

TEST(Periodic, IntervalRunsOnTheSteadyClockFromTheEndOfEveryPass) {
  support::FakeClock clock(std::chrono::system_clock::from_time_t(1780000000));
  support::SetClock(&clock);
  CountingCheck c(10);
  EXPECT_FALSE(c.IsSleep()) << "never ran";
  c.endEarly = true;  // a pass that returns at its first failure still counts
  c.Perform();
  EXPECT_EQ(c.passes, 1);
  EXPECT_TRUE(c.IsSleep());
  clock.Advance(10s - 1ns);
  EXPECT_TRUE(c.IsSleep());
  clock.Advance(1ns);
  EXPECT_FALSE(c.IsSleep());

  // A pass of 3 s: the interval counts from its end.
  c.endEarly = false;
  c.takes = 3s;
  std::thread run([&] { c.Perform(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3s);
  run.join();
  clock.Advance(9s);
  EXPECT_TRUE(c.IsSleep());
  clock.Advance(1s);
  EXPECT_FALSE(c.IsSleep());

  // The wall clock stepped either way changes nothing: a step back of an
  // hour does not silence the check, a step forward does not make it due.
  c.takes = 0s;
  c.Perform();
  clock.StepWall(-1h);
  EXPECT_TRUE(c.IsSleep());
  clock.Advance(10s);
  EXPECT_FALSE(c.IsSleep());
  c.Perform();
  clock.StepWall(2h);
  EXPECT_TRUE(c.IsSleep());
  support::SetClock(nullptr);
}

// Waits (in real time, a bounded while) until n callers of c.PerformFresh
// are waiting for a pass to end.
bool WaitForCallers(Periodic& c, size_t n) {
  for (int i = 0; i < 6000; i++) {
    if (c.Waiting() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A call never takes its answer from a pass that began before it: a value
// changed on the host just before the call is in what the check holds when
// the call returns. Calls that came while a pass was under way wait for it,
// then share one new pass; passes run for calls never overlap.
TEST(Periodic, PerformFreshAnswersWithAPassBegunAfterTheCall) {
  support::FakeClock clock(std::chrono::system_clock::from_time_t(1780000000));
  support::SetClock(&clock);
  CountingCheck c(10);
  c.takes = 5s;

  // The scheduler's pass reads the host; then an operator changes it and
  // three calls come.
  std::thread scheduler([&] { c.Perform(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  c.host = 1;
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; i++) {
    calls.emplace_back([&] {
      c.PerformFresh();
      answered++;
    });
  }
  ASSERT_TRUE(WaitForCallers(c, 3));
  clock.Advance(5s);
  scheduler.join();
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s)) << "no new pass after the one under way";
  EXPECT_EQ(c.reading, 0);
  EXPECT_EQ(answered, 0) << "answered with the pass begun before the calls";
  clock.Advance(5s);
  for (std::thread& t : calls) t.join();
  EXPECT_EQ(c.passes, 2) << "the three calls share one pass";
  EXPECT_EQ(c.reading, 1);

  // A call's own pass under way: a later call waits for it and runs the
  // next one.
  std::thread first([&] { c.PerformFresh(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  c.host = 2;
  std::atomic<bool> secondAnswered{false};
  std::thread second([&] {
    c.PerformFresh();
    secondAnswered = true;
  });
  ASSERT_TRUE(WaitForCallers(c, 1));
  clock.Advance(5s);
  first.join();
  EXPECT_EQ(c.reading, 1);
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_FALSE(secondAnswered);
  clock.Advance(5s);
  second.join();
  EXPECT_EQ(c.passes, 4);
  EXPECT_EQ(c.reading, 2);
  EXPECT_EQ(c.mostAtOnce, 1);

  // With nothing under way, a call runs a pass at once.
  c.takes = 0s;
  c.PerformFresh();
  EXPECT_EQ(c.passes, 5);
  support::SetClock(nullptr);
}

TEST(Periodic, SwitchedOffNeverRunsAndRecordsNothing) {
  CountingCheck off(0);
  EXPECT_TRUE(off.IsSleep());
  off.Perform();
  EXPECT_EQ(off.passes, 0);
  EXPECT_TRUE(off.IsSleep());
  EXPECT_EQ(off.Stats().lastEnd.load(), 0);
  EXPECT_EQ(off.Stats().interval.load(), 0);
  EXPECT_EQ(off.Stats().Found(), FindingCounts{});
}

// A check whose Check sends what its passes left: `down` interfaces down
// and one MTU finding (info), read from the state the last pass stored.
class StateCheck final : public Periodic {
 public:
  explicit StateCheck(int64_t seconds) : Periodic(seconds) {}
  void Check(vt::Reply& reply) override {
    checks++;
    for (int i = 0; i < stored.load(); i++) reply.Send(vt::ModIfDown, "down");
    reply.Send(vt::ModIfMtu, "mtu");
  }
  void Init() override {}
  std::atomic<int> host{0};    // what the next pass reads
  std::atomic<int> stored{0};  // what the last pass read
  std::atomic<int> checks{0};

 private:
  void pass() override { stored.store(host.load()); }
};

// Each pass publishes what a Check with every level sends from the state
// it left; that stays until the next pass, whatever Checks or the host do
// meanwhile.
TEST(Periodic, EachPassPublishesWhatCheckWouldSendFromItsState) {
  StateCheck c(600);
  EXPECT_EQ(c.Stats().interval.load(), 600);
  EXPECT_EQ(c.Stats().Found(), FindingCounts{}) << "nothing before the first pass";
  c.host = 2;
  c.Perform();
  FindingCounts want{};
  want[vt::ModIfDown] = 2;
  want[vt::ModIfMtu] = 1;
  EXPECT_EQ(c.Stats().Found(), want);
  EXPECT_EQ(c.checks, 1);

  c.host = 0;
  vt::Reply errorsOnly{0, vt::LevelError, nullptr};
  c.Check(errorsOnly);
  EXPECT_EQ(c.Stats().Found(), want) << "read from the last pass only";
  c.Perform();
  want[vt::ModIfDown] = 0;
  EXPECT_EQ(c.Stats().Found(), want);
}

// A check whose pass and Check each run a command that fails.
class FailingCommandCheck final : public Periodic {
 public:
  FailingCommandCheck() : Periodic(10) {}
  void Check(vt::Reply&) override { (void)TickerCommand(5s, "false", {}); }
  void Init() override {}

 private:
  void pass() override {
    (void)TickerCommand(5s, "false", {});
    (void)TickerCommand(5s, "true", {});
    support::GetClock().SleepFor(3s);
  }
};

std::atomic<int> observedPasses{0};

// What the export reads: the wall-clock end and the length of the last
// pass, and the failed commands of the check's passes and Checks (not of
// other code on the same thread); the observer hears of each pass.
TEST(Periodic, PassesAndChecksLeaveTheirStats) {
  support::FakeClock clock(std::chrono::system_clock::from_time_t(1780000000));
  support::SetClock(&clock);
  observedPasses = 0;
  SetPassObserver([] { observedPasses++; });
  FailingCommandCheck c;
  std::thread run([&] { c.Perform(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3s);
  run.join();
  EXPECT_EQ(c.Stats().lastEnd.load(), 1780000003 * 1000000000LL);
  EXPECT_EQ(c.Stats().duration.load(), 3000000000LL);
  EXPECT_EQ(c.Stats().commandFailures.load(), 1u);
  EXPECT_EQ(observedPasses.load(), 1);

  vt::Reply reply;
  RunCheck(c, reply);
  (void)TickerCommand(5s, "false", {});  // not the check's
  EXPECT_EQ(c.Stats().commandFailures.load(), 2u);
  SetPassObserver(nullptr);
  support::SetClock(nullptr);
}

}  // namespace
}  // namespace check
