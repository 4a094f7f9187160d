// Address and line-hash helpers shared by the checks. Both are pure: no
// state, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.h"

namespace vt {

// ConvertIPToInt reads a dotted IPv4 address as support::ParseIPv4 does
// (support/ipv4.h: exactly four decimal pieces 0 to 255, nothing trimmed),
// first dotted part in the most significant byte. On failure the error text
// is the whole input followed by " is not IP.".
[[nodiscard]] support::Result<uint32_t> ConvertIPToInt(std::string_view text);

// SimpleHash folds a line into a signed 64-bit number: h = 5381, then
// h = h * 33 + c for every character c, wrapping around on overflow. The
// characters are the text's UTF-8 code points, not its bytes ("é" as C3 A9
// contributes 233 once). Every byte that does not begin a valid sequence
// (stray continuation byte, truncated or overlong form, encoded surrogate,
// anything above U+10FFFF) contributes U+FFFD and is consumed alone.
//
// The checks keep these numbers instead of the lines to notice a changed
// line between two runs; equal hashes are taken as equal lines.
int64_t SimpleHash(std::string_view text);

}  // namespace vt
