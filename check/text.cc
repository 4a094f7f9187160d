/*
 * Builds lists and single values from text.h's line and field walkers, plus the number and
 * threshold helpers the checks parse with.
 */
#include "check/text.h"

#include "support/number.h"
#include "support/quote.h"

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
    // The callback returns false once field i is found, ending the walk; an i past the last field
    // leaves found empty.
    if (n++ == i) found = f;
    return !found;
  });
  return found;
}

std::string OutsideLine(std::string_view line) {
  const bool fed = line.ends_with('\n');
  // The line feed is cut before quoting so it is not escaped, then put back after.
  std::string out = support::QuoteOutside(Chomp(line), kQuotedLine);
  if (fed) out += '\n';
  return out;
}

support::Result<int64_t> ParseCatNumber(std::string_view output) {
  return support::ParseInt64(Chomp(output));
}

int64_t NearMark(int64_t max, double fraction) {
  // The cast truncates toward zero: 128 at 0.8 is 102.4, giving 102.
  return static_cast<int64_t>(static_cast<double>(max) * fraction);
}

}  // namespace check
