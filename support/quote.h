// Quoting text that comes from outside the daemon (a caller's request, a
// tool's output, a configuration value) before it goes into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// text in double quotes, safe for a one-line log entry, from at most
// maxBytes bytes of it:
//   - printable ASCII and well-formed UTF-8 characters pass as they are;
//   - '"' and '\' are escaped with a backslash;
//   - line feed, carriage return and tab become \n, \r and \t; other control
//     bytes (0x00-0x1f, 0x7f) become \xHH, and the C1 controls U+0080-U+009F
//     become \u0080-\u009f;
//   - every byte that is not part of a well-formed UTF-8 character (a stray
//     continuation byte, a cut or overlong sequence, a surrogate, anything
//     above U+10FFFF) becomes \xHH.
// A text longer than maxBytes is cut at a character boundary at or before
// maxBytes and marked after the closing quote with the full length:
//   "2026-01-0"... (3900000 bytes)
// So a forged line feed never starts a new log line and a huge text costs
// at most about 4 * maxBytes bytes of log.
std::string QuoteOutside(std::string_view text, size_t maxBytes);

}  // namespace support
