#include "support/number.h"

#include <charconv>
#include <string>

#include "support/quote.h"

namespace support {
namespace {

Error ParseError(std::string_view s, const char* why) {
  // s comes from outside (a tool's output, the configuration): one safe
  // line of at most 256 bytes of it.
  return Error{"parsing \"" + QuoteOutside(s, 256) + "\": " + why};
}

// s as a whole in base; from_chars alone would take a leading '-' for a
// signed type and stop at the first byte that is not a digit.
template <typename T>
Result<T> Whole(std::string_view s, std::string_view digits, int base) {
  if (digits.empty()) return std::unexpected(ParseError(s, "invalid syntax"));
  T value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseError(s, "value out of range"));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(ParseError(s, "invalid syntax"));
  }
  return value;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading '-' but not '+'.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (plus && !digits.empty() && digits.front() == '-') {
    return std::unexpected(ParseError(s, "invalid syntax"));
  }
  return Whole<int64_t>(s, digits, 10);
}

Result<uint64_t> ParseHex64(std::string_view s) {
  // Unsigned from_chars refuses a sign by itself.
  return Whole<uint64_t>(s, s, 16);
}

Result<uint32_t> ParseUint32(std::string_view s) { return Whole<uint32_t>(s, s, 10); }

}  // namespace support
