// The ethtool check with `ethtool -S` printing the input for every device
// of a fixed /proc/net/dev: two passes and Check.
#include <cstdlib>

#include "check/ethtool.h"
#include "fuzz/fuzz.h"

namespace {

// Three devices (lo, eth0, eth1), so the runner below is asked once for each device name in a
// pass.
constexpr std::string_view kProcNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0\n"
    "  eth0: 19035265     753    2    0    1     0          0         0    46988     623    0    0    0     0       0          0\n"
    "  eth1:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::Text(data, size));
  check::DriverStats stats = check::ParseEthtoolStats(text);
  // Statistics that parsed to any value must have set at least one of hasTxRestart and hasLscInt.
  if (!stats.values.empty() && !stats.hasTxRestart && !stats.hasLscInt) abort();

  // The runner ignores the device name and returns the input text for every device.
  check::VtEthtool ethtool(fuzz::kSeconds, check::TextSource(std::string(kProcNetDev)),
                           [&](const std::string&) { return check::EthtoolRun{text}; });
  ethtool.Perform();
  // The second pass starts from the state the first one left.
  ethtool.Perform();
  (void)fuzz::CheckAll(ethtool);
  // Init after Check, then one more pass on the reinitialised state.
  ethtool.Init();
  ethtool.Perform();
  return 0;
}
