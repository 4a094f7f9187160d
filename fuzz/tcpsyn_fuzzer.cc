// The SYN queue check: the output of the netstat pipeline that counts
// SYN_RECV connections, a line "%%", then the limit as cat prints it.
#include <cstdlib>

#include "check/tcpsyn.h"
#include "check/text.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  check::TCPSyn syn(fuzz::kSeconds, check::TextSource(std::string(parts[0])), check::TextSource(std::string(parts[1])));
  syn.Perform();
  (void)fuzz::CheckAll(syn);

  std::optional<int64_t> cur, max;
  if (auto n = check::ParseCatNumber(parts[0])) cur = *n;
  if (auto n = check::ParseCatNumber(parts[1])) max = *n;
  for (double fraction : {check::kSynPassFraction, check::kSynCheckFraction}) {
    (void)check::ClassifySyn(cur, max, fraction);
  }
  return 0;
}
