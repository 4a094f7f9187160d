#include "support/ipv4.h"

#include <charconv>

namespace support {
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

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t result = 0;
  int pieces = 0;
  std::string_view rest = text;
  while (true) {
    const size_t dot = rest.find('.');
    if (++pieces > 4) return std::nullopt;
    const std::optional<uint32_t> octet = ParseOctet(rest.substr(0, dot));
    if (!octet) return std::nullopt;
    result = (result << 8) | *octet;
    if (dot == std::string_view::npos) {
      if (pieces == 4) return result;
      return std::nullopt;
    }
    rest.remove_prefix(dot + 1);
  }
}

std::string FormatIPv4(uint32_t addr) {
  // Called once per gateway route on every pass; to_chars keeps that cheap
  // on a table of 50,000 routes.
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, buf + sizeof buf, (addr >> shift) & 0xff).ptr;
    if (shift > 0) *p++ = '.';
  }
  return std::string(buf, p);
}

}  // namespace support
