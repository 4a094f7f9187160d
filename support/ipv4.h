// Dotted IPv4 addresses, held as one number with the first dotted part in
// the most significant byte: "10.0.0.1" is 0x0A000001.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The text must be exactly four pieces separated by "."; nothing is trimmed,
// so a surrounding space or a trailing line feed fails. Each piece is an
// optional "+" or "-" followed by one or more decimal digits and nothing
// else, with a value from 0 to 255. Leading zeros are plain decimal ("010"
// is 10, not octal), and "-0" is accepted as 0. Callers say in their own
// words what was wrong.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// "10.0.0.1" of 0x0A000001.
std::string FormatIPv4(uint32_t addr);

}  // namespace support
