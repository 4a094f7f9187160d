#include "vt/pub.h"

#include <string>

#include "support/ipv4.h"
#include "support/utf8.h"

namespace vt {

support::Result<uint32_t> ConvertIPToInt(std::string_view text) {
  if (auto addr = support::ParseIPv4(text)) return *addr;
  return support::Fail(std::string(text) + " is not IP.");
}

int64_t SimpleHash(std::string_view text) {
  // Unsigned arithmetic wraps by definition; the cast back to signed is
  // two's complement in C++20 and later.
  uint64_t h = 5381;
  while (!text.empty()) {
    const support::Rune r = support::DecodeRune(text);
    h = h * 33 + r.rune;
    text.remove_prefix(r.size);
  }
  return static_cast<int64_t>(h);
}

}  // namespace vt
