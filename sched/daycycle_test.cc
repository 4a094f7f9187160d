#include "sched/daycycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/testing.h"
#include "support/clock.h"
#include "vt/conf.h"
#include "vt/log.h"

namespace sched {
namespace {

using namespace std::chrono_literals;

// Runs every second and writes one error line per run.
class LoggingCheck final : public check::Periodic {
 public:
  LoggingCheck() : Periodic(1) {}
  void Check(vt::Reply&) override {}
  void Init() override { inits++; }
  std::atomic<int> inits{0};

 private:
  void pass() override { vt::Log(vt::ModIfDown, "run"); }
};

class DayCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    if (old != nullptr) oldZone_ = old;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    support::SetClock(nullptr);
    if (oldZone_) setenv("TZ", oldZone_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  static support::TimePoint Local(const char* text) {
    struct tm tm = {};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  }

  // The lines of a daily log, empty when it does not exist.
  std::vector<std::string> Lines(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool Exists(const std::string& name) {
    return std::filesystem::exists(dir_.path() + "/" + name);
  }

  std::optional<std::string> oldZone_;
  support::testutil::TempDir dir_;
};

TEST_F(DayCycleTest, StartedJustBeforeMidnightRollsOverIntoTheNewDatesLogs) {
  vt::Cfg().logpath = dir_.path() + "/";
  vt::Cfg().number_of_days = 30;
  dir_.Write("error_2026-01-01.log", "expired\n");
  dir_.Write("error_2026-03-01.log", "kept\n");

  // What start-up does: the day begins at 23:59:50 with that date's logs.
  support::TimePoint dayStart = Local("2026-03-28 23:59:50");
  support::FakeClock clock(dayStart);
  support::SetClock(&clock);
  vt::LogInit(dayStart);

  LoggingCheck c;
  check::Handler* handlers[] = {&c};
  DayCycle cycle(handlers, dayStart);
  cycle.Init();
  EXPECT_EQ(c.inits.load(), 1);
  std::thread run([&] { cycle.Run(); });

  // A second at a time, each once the check's thread sleeps again; during
  // the rollover it has none, and waiting holds until the new day's sleeps.
  while (clock.Now() < Local("2026-03-29 00:00:05")) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cycle.Stop();
  clock.Advance(72h);
  run.join();
  vt::LogClose();

  // Runs from 23:59:50 to the deadline itself went into the old day's log.
  auto old = Lines("error_2026-03-28.log");
  ASSERT_EQ(old.size(), 11u);
  EXPECT_EQ(old.front().substr(0, 6), "   1. ");
  // The day ended at 00:00:01, the first second past midnight: the new
  // date's logs were opened, numbered from 1, and the check was initialised
  // again and refreshed (00:00:01) before it ran on (00:00:02 to 00:00:05).
  auto fresh = Lines("error_2026-03-29.log");
  ASSERT_EQ(fresh.size(), 5u);
  EXPECT_EQ(fresh.front().substr(0, 6), "   1. ");
  EXPECT_TRUE(Exists("warning_2026-03-29.log"));
  EXPECT_TRUE(Exists("info_2026-03-29.log"));
  EXPECT_EQ(c.inits.load(), 2);
  // Expired logs were deleted counting from the new day.
  EXPECT_FALSE(Exists("error_2026-01-01.log"));
  EXPECT_TRUE(Exists("error_2026-03-01.log"));
}

}  // namespace
}  // namespace sched
