// The daily logs: error_DATE.log, warning_DATE.log and info_DATE.log in the
// "logpath" directory, one numbered line per finding:
//
//    1. [2021-03-04 17:05:09] message
//
// Each log has its own lock and line counter; a line is counted and written
// under that lock with one write call, so lines are numbered in file order
// and never torn. Files stop growing past 8 MiB until the next day's set.
// A log file removed (or its directory) or renamed away while open is
// opened again at its path, within a second, before the next line; its
// numbering then starts again at 1, as for a newly opened set, and the 8 MiB
// count is that of the new file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/date.h"
#include "support/format.h"
#include "vt/module.h"
#include "vt/reply.h"

namespace vt {

using TimePoint = std::chrono::system_clock::time_point;

// Writes one finding line into the log of mod's level; module 0 goes
// nowhere, a module above 32 is refused with "mod is error code" on standard
// error. The text is written unchanged, percent signs included.
void LogText(ModType mod, const std::string& text);

// Log(mod, format, args...): printf-style, the format checked against the
// arguments when compiling; with no args the format is the finished text.
template <typename... Args>
void Log(ModType mod, support::FormatString<Args...> format, const Args&... args) {
  LogText(mod, support::Format(format, args...));
}

// Closes the open set and opens the set named after t's local date, each log
// under its own lock; line numbers start again at 1. Failing to open ends
// the process with status 1.
void LogInit(TimePoint t);

// Closes the three logs; a later Log reports "error log is nil." (or
// "warning log is nil.", "info log is nil.") on standard error.
void LogClose();

// Removes the daily logs (any NAME_YYYY-MM-DD.log) whose date is more than
// "number_of_days" calendar days before now. Unreadable dates are reported
// in the self log and their files kept.
void LogDelete(TimePoint now);
void LogDelete();

// Streams the log of level (1 error, 2 warning, 4 info) of date in pieces of
// at most 512 bytes. Other levels send nothing. A date that is not
// "YYYY-MM-DD" (digits in that shape) sends nothing, like a missing file;
// both are reported in the self log, the caller's date quoted and cut to 64
// bytes, so a caller can neither forge a self-log line nor fill the log.
void LogSend(int32_t level, const std::string& date, LogReply& reply);

}  // namespace vt
