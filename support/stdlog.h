// The process's standard logger: one line per message on standard error.
//
// Until SetStdLogForm is called a line reads "2006/01/02 15:04:05 message";
// the settings switch it to "vantorel: 15:04:05 message" (no date). Each line
// is written with one write call, so concurrent lines never mix.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Sets the prefix written before every line and whether the date goes before
// the time of day. Safe to call at any time.
void SetStdLogForm(std::string prefix, bool withDate);

// Writes msg as one line, adding a line feed when it does not end with one.
void StdPrintln(std::string_view msg);

// StdPrintln, then ends the process at once with exit status 1.
[[noreturn]] void StdFatal(std::string_view msg);

}  // namespace support
