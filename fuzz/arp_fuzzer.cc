// The ARP check: an `arp -n` listing as the route check and path detection
// look gateways up in it, and the table's fill against its thresholds.
// Input: the listing, then optionally "%%"-separated outputs of the three
// gc_thresh reads and of `arp -n | wc -l`.
#include <cstdlib>

#include "check/arp.h"
#include "check/text.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 5);
  std::string_view listing = parts[0];
  check::ArpEntries entries(listing);
  // The one-pass table answers as the per-address scan does.
  auto agree = [&](std::string_view address) {
    if (entries.Has(address) != check::HasArpIn(listing, address)) abort();
  };
  check::ForEachLine(listing, check::LastLine::kKeepUnterminated, [&](std::string_view line) {
    if (auto first = check::Field(line, 0)) agree(*first);
    return true;
  });
  agree("");
  agree("10.64.0.2");
  (void)check::HasArp("10.64.0.2", check::TextSource(std::string(listing)));

  check::Arp arp(fuzz::kSeconds, check::TextSource(std::string(parts[1])), check::TextSource(std::string(parts[2])),
                 check::TextSource(std::string(parts[3])), check::TextSource(std::string(parts[4])));
  arp.Perform();
  (void)fuzz::CheckAll(arp);
  arp.Init();
  return 0;
}
