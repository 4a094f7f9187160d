// Numbers read from text: the one reader every part of the daemon and the
// client uses, so a number means the same thing in a setting, a /proc file,
// a tool's column and a command line.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace support {

// s as a whole as a signed decimal 64-bit number: an optional sign and
// digits, nothing before or after. Errors read `parsing "x": invalid syntax`
// or `parsing "x": value out of range`.
Result<int64_t> ParseInt64(std::string_view s);

// s as a whole as an unsigned 64-bit hexadecimal number (0-9, a-f, A-F, no
// prefix, no sign).
Result<uint64_t> ParseHex64(std::string_view s);

// s as a whole as an unsigned 32-bit decimal number: digits only, no sign,
// at most 4294967295. Errors as ParseInt64's.
Result<uint32_t> ParseUint32(std::string_view s);

}  // namespace support
