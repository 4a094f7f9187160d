// Where a check reads the host from. A check holds its inputs as Sources,
// so its rules can be tested on canned text or a canned error, while the
// daemon hands it the real file or tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "check/ticker.h"
#include "support/error.h"

namespace check {

// One reading of one input: the whole text, or why it could not be had.
// Called from any thread; each call reads afresh.
using Source = std::function<support::Result<std::string>()>;

// The file read in-process (for /proc files, which never block) by
// support::ReadFile. Errors read like "open /proc/net/dev: No such file or
// directory".
Source FileSource(std::string path);

// The program run through TickerCommand with its time-out and output
// bound: standard output and error joined; a non-zero exit, the time-out or
// output past maxOutput an error that names the command.
Source CommandSource(std::chrono::nanoseconds timeout, std::string name,
                     std::vector<std::string> args, size_t maxOutput = kListingOutputLimit);

// How long a `cat` of a /proc number may take. The kernel answers at once;
// a cat that does not (a broken or replaced tool) must not hold up a pass.
inline constexpr std::chrono::seconds kCatTimeout{5};

// `cat path` for a /proc number: kCatTimeout, at most kNumberOutputLimit
// bytes, errors like "cat /proc/...: exit status 1: cat: ...".
Source CatSource(std::string path, std::chrono::nanoseconds timeout = kCatTimeout);

// A source that always gives text, or always fails with message; for tests
// and for inputs a caller already holds.
Source TextSource(std::string text);
Source FailingSource(std::string message);

// One number read through source, as cat prints a /proc value (see
// ParseCatNumber). A failed run is written to the self log, and so is
// output that is not a number, together with the output quoted
// (support::QuoteOutside, 256 bytes); either gives nothing. The self-log
// lines carry the caller's location.
std::optional<int64_t> ReadNumber(const Source& source,
                                  std::source_location loc = std::source_location::current());

// ReadNumber for the /proc file `file`: output that is not a number reads
// "FILE: parsing ...: OUTPUT" in the self log, so the line names the file.
std::optional<int64_t> ReadFileNumber(const Source& source, std::string_view file,
                                      std::source_location loc = std::source_location::current());

// ReadNumber for a count that a pipeline prints: output that is not a number
// is written to the self log as label, a blank and the parse error, without
// the output.
std::optional<int64_t> ReadNumber(const Source& source, std::string_view label,
                                  std::source_location loc = std::source_location::current());

}  // namespace check
