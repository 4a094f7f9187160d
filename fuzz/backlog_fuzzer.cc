// The backlog check on a /proc/net/softnet_stat text: a pass and Check.
#include <cstdlib>

#include "check/backlog.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::Text(data, size));
  auto total = check::ParseSoftnet(text);
  check::Backlog backlog(fuzz::kSeconds, check::TextSource(text));
  backlog.Perform();
  size_t sent = fuzz::CheckAll(backlog);
  // Check reports the total a pass stored, and only one that is not zero.
  if (sent != ((total && total->dropped != 0) ? 1u : 0u)) abort();
  return 0;
}
