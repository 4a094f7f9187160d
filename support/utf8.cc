/*
 * Decodes the UTF-8 character at the front of s: the lead byte fixes the length and the second
 * byte's allowed range, and any failed check gives U+FFFD taking one byte.
 */
#include "support/utf8.h"

namespace support {

Rune DecodeRune(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const Rune invalid{kReplacementRune, 1, false};
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() < length || byte(1) < lo || byte(1) > hi) return invalid;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return invalid;
  }
  // Keeps the lead byte's low 7-length bits, then adds six bits per continuation byte: E2 82 AC
  // gives 0x02, then 0x82, then U+20AC.
  char32_t rune = b0 & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) rune = (rune << 6) | (byte(i) & 0x3F);
  return {rune, length, true};
}

}  // namespace support
