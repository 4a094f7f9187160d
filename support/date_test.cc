#include "support/date.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <string>

namespace support {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TEST(FormatDate, LocalCalendarDate) {
  // 2021-03-04 23:30 UTC; in UTC-5 it is still the 4th, in UTC+9 the 5th.
  const std::time_t t = 1614900600;
  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatDate(std::chrono::system_clock::from_time_t(t)), "2021-03-04");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatDate(std::chrono::system_clock::from_time_t(t)), "2021-03-04");
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(FormatDate(std::chrono::system_clock::from_time_t(t)), "2021-03-05");
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Runs the test in a fixed local time zone and puts the old one back.
class LocalCalendarTest : public ::testing::Test {
 protected:
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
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
    return FormatLocal(t, "%Y-%m-%d %H:%M:%S %Z");
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

TEST_F(LocalCalendarTest, NextLocalMidnightIsTheNextDateByTheCalendar) {
  // The scheduler's first deadline: the midnight that ends the day it starts in.
  struct Row {
    const char* name;
    const char* zone;
    const char* start;
    const char* want;
  };
  const Row rows[] = {
      {"ordinary day", "Europe/Berlin", "2026-06-10 10:00:00", "2026-06-11 00:00:00 CEST"},
      {"started at midnight", "Europe/Berlin", "2026-06-10 00:00:00", "2026-06-11 00:00:00 CEST"},
      {"started a second before midnight", "Europe/Berlin", "2026-06-10 23:59:59",
       "2026-06-11 00:00:00 CEST"},
      {"eve of spring forward", "Europe/Berlin", "2026-03-28 23:59:50", "2026-03-29 00:00:00 CET"},
      {"spring forward day: 23 hours", "Europe/Berlin", "2026-03-29 12:00:00",
       "2026-03-30 00:00:00 CEST"},
      {"fall back day: 25 hours", "Europe/Berlin", "2026-10-25 12:00:00",
       "2026-10-26 00:00:00 CET"},
      {"end of year", "Europe/Berlin", "2026-12-31 18:00:00", "2027-01-01 00:00:00 CET"},
      {"leap day", "Europe/Berlin", "2028-02-28 18:00:00", "2028-02-29 00:00:00 CET"},
      // Santiago skips midnight when summer time begins: that date starts at
      // 01:00.
      {"midnight skipped", "America/Santiago", "2024-09-07 12:00:00", "2024-09-08 01:00:00 -03"},
      {"day after a skipped midnight", "America/Santiago", "2024-09-08 12:00:00",
       "2024-09-09 00:00:00 -03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseZone(row.zone);
    TimePoint got = NextLocalMidnight(Local(row.start));
    EXPECT_EQ(Show(got), row.want);
  }
}

TEST_F(LocalCalendarTest, NextLocalMidnightFromAMidnightIsOneCalendarDayOn) {
  // Each later deadline of the scheduler: from one midnight to the next.
  struct Row {
    const char* name;
    const char* zone;
    const char* deadline;
    const char* want;
    std::chrono::hours length;
  };
  const Row rows[] = {
      {"ordinary", "Europe/Berlin", "2026-06-11 00:00:00", "2026-06-12 00:00:00 CEST", 24h},
      {"into summer time", "Europe/Berlin", "2026-03-29 00:00:00", "2026-03-30 00:00:00 CEST", 23h},
      {"out of summer time", "Europe/Berlin", "2026-10-25 00:00:00", "2026-10-26 00:00:00 CET", 25h},
      {"back onto midnight after a skipped one", "America/Santiago", "2024-09-08 01:00:00",
       "2024-09-09 00:00:00 -03", 23h},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseZone(row.zone);
    TimePoint from = Local(row.deadline);
    TimePoint got = NextLocalMidnight(from);
    EXPECT_EQ(Show(got), row.want);
    EXPECT_EQ(got - from, row.length);
  }
}

// The daily logs' retention counts calendar days back from now at the same
// clock time, whatever the clocks did meanwhile.
TEST_F(LocalCalendarTest, AddLocalDaysKeepsTheClockTime) {
  struct Row {
    const char* name;
    const char* from;
    int days;
    const char* want;
  };
  const Row rows[] = {
      {"back across the spring change", "2026-03-31 10:00:00", -30, "2026-03-01 10:00:00 CET"},
      {"forward over a month's end", "2026-01-31 23:30:00", 1, "2026-02-01 23:30:00 CET"},
      {"none", "2026-06-10 10:00:00", 0, "2026-06-10 10:00:00 CEST"},
      {"onto an hour the clocks skip", "2026-03-28 02:30:00", 1, "2026-03-29 03:30:00 CEST"},
  };
  UseZone("Europe/Berlin");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Show(AddLocalDays(Local(row.from), row.days)), row.want);
  }
}

}  // namespace
}  // namespace support
