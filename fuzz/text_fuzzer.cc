// The text helpers every tool parse goes through: lines, fields, numbers
// and the trim of configuration values.
#include <cstdlib>
#include <string>

#include "check/text.h"
#include "fuzz/fuzz.h"
#include "support/conf.h"
#include "support/number.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // Lines keeping the last unterminated one cover the text exactly.
  std::string joined;
  for (std::string_view line : check::Lines(text, check::LastLine::kKeepUnterminated)) joined += line;
  if (joined != text) abort();
  for (std::string_view line : check::Lines(text, check::LastLine::kSkipUnterminated)) {
    if (line.empty() || line.back() != '\n') abort();
    std::string_view chomped = check::Chomp(line);
    auto fields = check::Fields(chomped);
    for (size_t i = 0; i < fields.size(); i++) {
      auto f = check::Field(chomped, i);
      if (!f || *f != fields[i]) abort();
      (void)support::ParseInt64(fields[i]);
      (void)support::ParseHex64(fields[i]);
      (void)support::ParseUint32(fields[i]);
    }
    if (check::Field(chomped, fields.size())) abort();
  }
  (void)check::ParseCatNumber(text);
  (void)support::ParseInt64(text);
  (void)support::ParseHex64(text);
  (void)support::ParseUint32(text);
  // The characters take up the text, each one to four bytes.
  for (std::string_view rest = text; !rest.empty();) {
    support::Rune r = support::DecodeRune(rest);
    if (r.size < 1 || r.size > 4 || r.size > rest.size() || (!r.valid && r.rune != support::kReplacementRune)) abort();
    rest.remove_prefix(r.size);
  }
  std::string_view trimmed = support::TrimSpace(text);
  if (trimmed.size() > text.size()) abort();
  return 0;
}
