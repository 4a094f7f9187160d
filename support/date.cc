/*
 * Converts between time points and local calendar dates using localtime_r, strftime and mktime, so
 * every result follows the process's TZ setting. ParseDate checks the text's shape with
 * IsDateShape, then the month and day ranges, and hands the date to LocalMidnight.
 * NextLocalMidnight and AddLocalDays split t into local fields, move the day of the month and let
 * mktime normalise the result.
 */
#include "support/date.h"

#include <ctime>
#include <string_view>

#include "support/number.h"

namespace support {
namespace {

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string FormatLocal(std::chrono::system_clock::time_point t, const char* layout) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result would not fit in 64 bytes, so that case yields an empty
  // string.
  size_t n = ::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

bool IsDateShape(std::string_view text) {
  // '9' marks a position that must be a digit; every other character must match exactly.
  constexpr std::string_view shape = "9999-99-99";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

Result<time_t> ParseDate(const std::string& text) {
  auto fail = [&](const std::string& why) {
    return Fail("parsing time \"" + text + "\"" + why);
  };
  std::string_view view(text);
  // Only the first ten bytes are checked, so "2020-01-01x" reaches the extra-text error, while a
  // shorter text fails the shape check.
  if (!IsDateShape(view.substr(0, 10))) {
    return fail(" as \"2006-01-02\": cannot parse \"" + text + "\" as a date");
  }
  if (text.size() != 10) return fail(": extra text: \"" + text.substr(10) + "\"");
  // Digits only, so each reads.
  int year = static_cast<int>(*ParseUint32(view.substr(0, 4)));
  int month = static_cast<int>(*ParseUint32(view.substr(5, 2)));
  int day = static_cast<int>(*ParseUint32(view.substr(8, 2)));
  if (month < 1 || month > 12) return fail(": month out of range");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets 29 days in a leap year: 2024-02-29 is accepted, 2023-02-29 fails with day out of
  // range.
  int maxDay = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day < 1 || day > maxDay) return fail(": day out of range");
  return LocalMidnight(year, month, day);
}

time_t LocalMidnight(int year, int month, int day) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A value of -1 lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::localtime_r(&secs, &tm);
  // mktime rolls a day past the end of the month into the next.
  return std::chrono::system_clock::from_time_t(LocalMidnight(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + 1));
}

std::chrono::system_clock::time_point AddLocalDays(std::chrono::system_clock::time_point t, int days) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::localtime_r(&secs, &tm);
  // mday may go below 1 or past the month's end; mktime normalises it, and the reset isdst keeps
  // the clock time across a daylight-saving change.
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

std::string FormatDate(std::chrono::system_clock::time_point t) { return FormatLocal(t, "%Y-%m-%d"); }

}  // namespace support
