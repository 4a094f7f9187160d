#include "support/quote.h"

#include "support/utf8.h"

namespace support {

std::string QuoteOutside(std::string_view text, size_t maxBytes) {
  const bool cut = text.size() > maxBytes;
  if (cut) text = text.substr(0, maxBytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c >= 0x80) {
      // A sequence cut by maxBytes is escaped like any broken one.
      // The C1 controls (U+0080 to U+009F) are controls too: U+009B opens
      // a control sequence on many terminals, as ESC [ does.
      if (const Rune r = DecodeRune(text.substr(i)); r.valid && r.rune >= 0xa0) {
        out.append(text.substr(i, r.size));
        i += r.size;
        continue;
      }
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    i++;
  }
  if (cut) out += "...";
  return out;
}

}  // namespace support
