#include "support/quote.h"

#include <cstdint>

#include "support/utf8.h"

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

}  // namespace

std::string QuoteOutside(std::string_view text, size_t maxBytes) {
  size_t end = text.size() < maxBytes ? text.size() : maxBytes;
  std::string out;
  out.reserve(end + 2);
  out += '"';
  size_t i = 0;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    Rune r = DecodeRune(text.substr(i));
    if (!r.valid) {
      AppendHexByte(out, c);
      i++;
      continue;
    }
    uint32_t cp = r.rune;
    size_t len = r.size;
    // A character that the limit would cut is left out whole, so a cut
    // never shows up as escaped bytes that were not in the text.
    if (i + len > end) break;
    if (cp <= 0x9f) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xf];
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  if (i < text.size()) {
    out += "... (";
    out += std::to_string(text.size());
    out += " bytes)";
  }
  return out;
}

}  // namespace support
