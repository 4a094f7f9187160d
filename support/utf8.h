// UTF-8 decoding: one character at a time, as the hash of a line, the
// settings' white space and the client's terminal output take it.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

inline constexpr char32_t kReplacementRune = 0xFFFD;

struct Rune {
  char32_t rune;  // U+FFFD when the bytes do not begin a valid sequence
  size_t size;    // bytes taken: the sequence's length, or 1 when invalid
  bool valid;
};

// The character at the start of s (not empty). A byte that does not begin
// a valid sequence (stray continuation byte, truncated or overlong form,
// encoded surrogate, anything above U+10FFFF) gives U+FFFD and is taken
// alone.
Rune DecodeRune(std::string_view s);

}  // namespace support
