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

#include "support/error.h"

namespace check {

// One reading of one input: the whole text, or why it could not be had.
// Called from any thread; each call reads afresh.
using Source = std::function<support::Result<std::string>()>;

// The whole file, read in-process with one descriptor (close-on-exec).
support::Result<std::string> ReadWholeFile(const std::string& path);

// The file read in-process (for /proc files, which never block). Errors
// read like "open /proc/net/dev: No such file or directory".
Source FileSource(std::string path);

// The program run through TickerCommand with its time-out: standard output
// and error joined, a non-zero exit or the time-out an error.
Source CommandSource(std::chrono::nanoseconds timeout, std::string name,
                     std::vector<std::string> args);

// A plain `cat path` without a time-out, its standard output only
// (CommandStdout), for /proc counters that answer at once.
Source CatSource(std::string path);

// A source that always gives text, or always fails with message; for tests
// and for inputs a caller already holds.
Source TextSource(std::string text);
Source FailingSource(std::string message);

// One number read through source, as cat prints a /proc value (see
// ParseCatNumber). A failed run is written to the self log, and so is
// output that is not a number, together with the output itself; either
// gives nothing. The self-log lines carry the caller's location.
std::optional<int64_t> ReadNumber(const Source& source,
                                  std::source_location loc = std::source_location::current());

// ReadNumber for a count that a pipeline prints: output that is not a number
// is written to the self log as label, a blank and the parse error, without
// the output.
std::optional<int64_t> ReadNumber(const Source& source, std::string_view label,
                                  std::source_location loc = std::source_location::current());

}  // namespace check
