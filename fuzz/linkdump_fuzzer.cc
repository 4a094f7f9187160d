// The interface check's reading of one netlink RTM_GETLINK answer
// datagram, and the check over the links it gave.
#include <cstdlib>

#include "check/interface.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<check::Link> links;
  auto part = check::ParseLinkDump(std::span<const char>(reinterpret_cast<const char*>(data), size), links);
  if (!part) return 0;
  for (const check::Link& link : links) {
    if (link.name.size() > size) abort();
  }
  check::VtInterface interface(fuzz::kSeconds, [&]() -> support::Result<std::vector<check::Link>> { return links; });
  interface.Perform();
  (void)fuzz::CheckAll(interface);
  (void)interface.InterfaceNames();
  return 0;
}
