#include "support/date.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

namespace support {
namespace {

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

}  // namespace
}  // namespace support
