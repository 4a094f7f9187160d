// The ethtool check on a /proc/net/dev text, with `ethtool -S` printing a
// physical NIC's driver statistics for every device: two passes and Check.
#include <cstdlib>

#include "check/ethtool.h"
#include "fuzz/fuzz.h"

namespace {

constexpr std::string_view kStats =
    "NIC statistics:\n"
    "     rx_packets: 120\n"
    "     tx_restart_queue: 4\n"
    "     lsc_int: 2\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const check::NetDevLine& line : check::ParseProcNetDev(text)) {
    if (line.slot >= check::kEthtoolSlots) abort();
    if (line.name.data() < begin || line.name.data() + line.name.size() > end) abort();
  }

  check::VtEthtool ethtool(fuzz::kSeconds, check::TextSource(std::string(text)),
                           [](const std::string&) { return check::EthtoolRun{std::string(kStats)}; });
  ethtool.Perform();
  ethtool.Perform();
  (void)fuzz::CheckAll(ethtool);
  return 0;
}
