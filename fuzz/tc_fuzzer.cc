// The tc check on a `tc qdisc show` listing: two passes and Check.
#include <cstdlib>

#include "check/tc.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // Each turned-on line is a whole line of the text, line feed included.
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (std::string_view line : check::TcLines(text)) {
    if (line.empty() || line.back() != '\n' || line.data() < begin || line.data() + line.size() > end) abort();
  }
  check::Tc tc(fuzz::kSeconds, check::TextSource(std::string(text)));
  tc.Perform();
  tc.Perform();
  if (fuzz::CheckAll(tc) != check::TcLines(text).size()) abort();
  return 0;
}
