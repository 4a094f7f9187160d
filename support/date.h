// Local calendar dates: "YYYY-MM-DD" text and local midnights, for the
// daily logs' names and the scheduler's deadline.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// "2006-01-02" of t in local time.
std::string FormatDate(std::chrono::system_clock::time_point t);

// t in local time as strftime's layout prints it.
std::string FormatLocal(std::chrono::system_clock::time_point t, const char* layout);

// Local midnight at the start of the given calendar date. A day past the
// end of the month rolls into the next (mktime normalises it), and the
// offset is the one in force that night. Where the clocks jump over
// midnight, glibc gives the first instant of the date (01:00 after the jump).
time_t LocalMidnight(int year, int month, int day);

// The local midnight that starts the calendar date after t's local date. A
// day is one calendar day, so on the day the clocks change it is 23 or 25
// hours after the previous midnight; where the clocks jump over midnight,
// the date begins when they jump (see LocalMidnight).
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point t);

// The same local clock time `days` calendar days after t (before it, for a
// negative count). mktime settles a clock time that the day reached skips
// or has twice, and a day past the end of a month rolls into the next.
std::chrono::system_clock::time_point AddLocalDays(std::chrono::system_clock::time_point t, int days);

// Whether text has the shape of "2006-01-02": four digits, '-', two
// digits, '-', two digits, and nothing else. Whether that date exists is
// not asked.
bool IsDateShape(std::string_view text);

// Reads "2006-01-02" strictly (four, two and two digits, a real calendar
// date) as local midnight of that date. The error reads like
// `parsing time "2020-13-01": month out of range`.
Result<time_t> ParseDate(const std::string& text);

}  // namespace support
