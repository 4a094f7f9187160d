// The route check on a `route -n` listing: the table read twice (the second
// pass compares line by line), its gateways looked up in an `arp -n`
// listing, and route lookups. Input: the route listing, optionally a line
// "%%" and the arp listing.
#include <cstdlib>

#include "check/route.h"
#include "check/text.h"
#include "fuzz/fuzz.h"

namespace {

constexpr std::string_view kArp =
    "Address                  HWtype  HWaddress           Flags Mask            Iface\n"
    "10.64.0.2                ether   96:78:4b:d6:12:fd   C                     va\n"
    "198.18.5.10                      (incomplete)                              d0\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  std::string_view arp = parts[1].empty() ? kArp : parts[1];
  check::VtRoute route(fuzz::kSeconds, check::TextSource(std::string(parts[0])), check::TextSource(std::string(arp)));
  route.Perform();
  route.Perform();
  (void)fuzz::CheckAll(route);
  for (uint32_t dip : {0u, 0x0a400001u, 0xc61205d4u, 0xac100001u, 0xffffffffu}) {
    auto r = route.FetchFib(dip);
    if (r && (dip & r->mask) != (r->dst & r->mask)) abort();
  }
  route.Init();
  route.Perform();

  check::ForEachLine(parts[0], check::LastLine::kKeepUnterminated, [](std::string_view line) {
    if (auto r = check::ParseRouteLine(line)) (void)r->String();
    return true;
  });
  return 0;
}
