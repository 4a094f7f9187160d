// The command line of vantorel, the daemon's command-line client. Parsing is
// pure: it looks at the words it is given and nothing else, so every mistake
// a user can make is testable without a daemon. main.cc turns the result into
// one RPC call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace client {

inline constexpr std::string_view DefaultSocket = "/var/run/vantorel.go.sock";

// The longest --socket path: a Unix socket address holds 108 bytes, the
// path's terminating NUL included.
inline constexpr size_t kMaxSocketPath = 107;

// The whole --help text, ending with a line feed.
extern const std::string_view Usage;

enum class Command { Help, Check, Detect, History, RpFilter, Paths };

struct Options {
  Command command = Command::Help;
  std::string socket{DefaultSocket};  // never empty
  bool json = false;
  int32_t mask = 7;        // check, paths: level bits, 1 to 7
  uint32_t dip = 0;        // detect: the address, first dotted part most significant
  std::string address;     // detect: the address as the user wrote it
  bool explain = true;     // detect: ask the kernel too (--no-explain: not)
  int32_t level = 0;       // history: exactly one of 1, 2, 4
  std::string date;        // history: YYYY-MM-DD, or empty for "today"
  int timeoutSeconds = 0;  // deadline of the whole call; 0: none
};

// The deadline of a call when --timeout is not given: a Check refreshes
// every host check first, and a Detect adds an echo and its wait.
inline constexpr int kTimeoutSeconds = 30;
inline constexpr int kDetectTimeoutSeconds = 60;

// Parses the words after the program name. Options may stand before or after
// the command, as "--opt VALUE" or "--opt=VALUE"; "--" ends the options.
// --no-explain, for detect only, asks for the stream without the kernel's
// findings, as daemons before explain mode sent it.
// --timeout takes whole seconds, 0 to 999999; without it the command's
// default applies (kTimeoutSeconds, detect kDetectTimeoutSeconds).
// --help, -h or the command "help" anywhere gives Command::Help and nothing
// else is checked. An empty list is an error (no command). The error text is
// one sentence without the "vantorel: " prefix, meant for standard error;
// the words it repeats are quoted, cut to 64 bytes, with control bytes and
// broken UTF-8 written as \xNN (support::QuoteOutside). A --socket path
// longer than kMaxSocketPath is an error.
// An empty `date` in the result means the caller fills in today's date.
support::Result<Options> ParseArgs(std::span<const std::string_view> args);

// "error,warning,info" (any non-empty subset, in any order, repeats allowed,
// "all" for the three) or a decimal mask 1 to 7, to the mask bits error 1,
// warning 2, info 4.
support::Result<int32_t> ParseLevelMask(std::string_view text);

// One level: "error", "warning" or "info" (or 1, 2, 4) to its bit.
support::Result<int32_t> ParseLevel(std::string_view text);

// A dotted IPv4 address to one number with the first dotted part in the most
// significant byte: 10.0.0.1 gives 0x0A000001. Accepts what the daemon's own
// conversion accepts: exactly four decimal parts of value 0 to 255, each one
// or more digits with an optional leading + or - ("-0" is 0), leading zeros
// read as decimal (010 is ten, not eight). Nothing is trimmed.
support::Result<uint32_t> ParseAddress(std::string_view text);

// Succeeds when `text` is a date as the daily log files name them: a real
// calendar date written as four-digit year, two-digit month and two-digit
// day joined by "-" (support::ParseDate).
support::Status CheckDate(std::string_view text);

}  // namespace client
