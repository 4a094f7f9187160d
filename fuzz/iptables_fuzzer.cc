// The iptables check on an `iptables -nvL -t filter` listing: a periodic
// pass, Check, and path detection's match of one address against every rule
// (for a few fixed addresses and every address the listing names).
#include <cstdlib>
#include <set>

#include "check/iptables.h"
#include "check/text.h"
#include "fuzz/fuzz.h"
#include "vt/pub.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view listing = fuzz::Text(data, size);
  check::Iptables iptables(fuzz::kSeconds, check::TextSource(std::string(listing)));
  iptables.Perform();
  iptables.Perform();
  (void)fuzz::CheckAll(iptables);

  std::set<uint32_t> dips{0, 0x0a400002, 0x64400001, check::kAllAddresses};
  check::ForEachLine(listing, check::LastLine::kKeepUnterminated, [&](std::string_view line) {
    check::ForEachField(line, [&](std::string_view field) {
      (void)check::IsNetworkField(field);
      (void)check::BeginsWithAddress(field);
      if (auto ip = vt::ConvertIPToInt(field.substr(0, field.find('/'))); ip && dips.size() < 16) {
        dips.insert(*ip);
      }
      return true;
    });
    return true;
  });
  // Output with no chain line is not the listing: nothing is sent for it.
  const bool isListing =
      listing.empty() || listing.starts_with("Chain") || listing.find("\nChain") != std::string_view::npos;
  for (uint32_t dip : dips) {
    fuzz::CountingStream stream;
    vt::Reply reply{0, 7, &stream};
    iptables.MatchIptablesRule(dip, &reply);
    size_t found = 0;
    check::ScanIptables(listing, dip, [&](std::string_view chain, std::string_view header, std::string_view rule) {
      // Every rule reported is a line of the listing that isMatchDrop takes.
      if (!check::isMatchDrop(rule, dip)) abort();
      (void)chain;
      (void)header;
      found++;
    });
    if ((isListing ? found : 0) != stream.sent) abort();
  }
  return 0;
}
