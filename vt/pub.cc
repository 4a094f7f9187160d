#include "vt/pub.h"

#include <optional>

namespace vt {
namespace {

// One dotted piece: optional sign, at least one digit, nothing else, value
// within 0..255. Stops at the first digit that pushes the value past 255, so
// a long run of digits cannot overflow.
std::optional<uint32_t> ParseOctet(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at the start of `s` (not empty). Returns it and the
// number of bytes it takes; an invalid start gives U+FFFD and one byte. The
// second-byte ranges below exclude overlong forms, surrogates and values
// above U+10FFFF.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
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
    return {kReplacement, 1};
  }
  if (s.size() < length) return {kReplacement, 1};
  if (byte(1) < lo || byte(1) > hi) return {kReplacement, 1};
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return {kReplacement, 1};
  }

  char32_t rune = b0 & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) rune = (rune << 6) | (byte(i) & 0x3F);
  return {rune, length};
}

}  // namespace

support::Result<uint32_t> ConvertIPToInt(std::string_view text) {
  uint32_t result = 0;
  int pieces = 0;
  std::string_view rest = text;
  while (true) {
    const size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (++pieces > 4) break;
    const std::optional<uint32_t> octet = ParseOctet(piece);
    if (!octet) break;
    result = (result << 8) | *octet;
    if (dot == std::string_view::npos) {
      if (pieces == 4) return result;
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return support::Fail(std::string(text) + " is not IP.");
}

int64_t SimpleHash(std::string_view text) {
  // Unsigned arithmetic wraps by definition; the cast back to signed is
  // two's complement in C++20 and later.
  uint64_t h = 5381;
  while (!text.empty()) {
    const auto [rune, length] = DecodeRune(text);
    h = h * 33 + rune;
    text.remove_prefix(length);
  }
  return static_cast<int64_t>(h);
}

}  // namespace vt
