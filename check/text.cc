#include "check/text.h"

#include <charconv>

namespace check {

std::vector<std::string_view> Lines(std::string_view text, LastLine last) {
  std::vector<std::string_view> out;
  ForEachLine(text, last, [&](std::string_view line) {
    out.push_back(line);
    return true;
  });
  return out;
}

std::string_view Chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  ForEachField(line, [&](std::string_view f) {
    out.push_back(f);
    return true;
  });
  return out;
}

std::optional<std::string_view> Field(std::string_view line, size_t i) {
  std::optional<std::string_view> found;
  size_t n = 0;
  ForEachField(line, [&](std::string_view f) {
    if (n++ == i) found = f;
    return !found;
  });
  return found;
}

namespace {

support::Error ParseError(std::string_view s, const char* why) {
  return support::Error{"parsing \"" + std::string(s) + "\": " + why};
}

}  // namespace

support::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading '-' but not '+'.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) {
    return std::unexpected(ParseError(s, "invalid syntax"));
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseError(s, "value out of range"));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(ParseError(s, "invalid syntax"));
  }
  return value;
}

support::Result<uint64_t> ParseHex64(std::string_view s) {
  // from_chars would also take a leading '-'.
  if (s.empty() || s.front() == '-') return std::unexpected(ParseError(s, "invalid syntax"));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseError(s, "value out of range"));
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(ParseError(s, "invalid syntax"));
  }
  return v;
}

support::Result<int64_t> ParseCatNumber(std::string_view output) {
  return ParseInt64(Chomp(output));
}

int64_t NearMark(int64_t max, double fraction) {
  return static_cast<int64_t>(static_cast<double>(max) * fraction);
}

}  // namespace check
