// Path detection's match of IPv6 targets against an `ip6tables -nvL -t
// filter` listing: MatchIp6tablesRule for fixed targets and every address
// the listing names, ScanIp6tables, Ip6tablesDestination.
#include <cstdlib>
#include <cstring>
#include <set>

#include "check/iptables.h"
#include "check/text.h"
#include "fuzz/fuzz.h"
#include "support/address.h"
#include "vt/pub.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view listing = fuzz::Text(data, size);
  // The first text source is empty. The input goes in as the second one, which the IPv6 match
  // reads.
  check::Iptables iptables(fuzz::kSeconds, check::TextSource(""), check::TextSource(std::string(listing)));

  std::vector<support::Address> targets;
  // Fixed targets: an IPv4 address, the unspecified address, a link-local address with a zone, and
  // the all-ones address. Texts that ParseAddress rejects are skipped.
  for (const char* text : {"2001:db8::7", "::", "fe80::1%lo", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "10.0.0.1"}) {
    if (auto a = support::ParseAddress(text)) targets.push_back(*a);
  }
  check::ForEachLine(listing, check::LastLine::kKeepUnterminated, [&](std::string_view line) {
    if (auto destination = check::Ip6tablesDestination(line)) {
      // An IPv6 prefix longer than 128 bits cannot be valid.
      if (destination->length > 128) abort();
      // Caps the targets at 16: the 5 fixed ones plus up to 11 base addresses from the listing.
      if (targets.size() < 16) {
        support::Address a;
        a.family = AF_INET6;
        a.v6 = destination->base;
        targets.push_back(a);
      }
    }
    return true;
  });
  // Output with no chain line does not count as the listing, so MatchIp6tablesRule must send
  // nothing for it.
  const bool isListing =
      listing.empty() || listing.starts_with("Chain") || listing.find("\nChain") != std::string_view::npos;
  for (const support::Address& target : targets) {
    fuzz::CountingStream stream;
    vt::Reply reply{0, 7, &stream};
    iptables.MatchIp6tablesRule(target, &reply);
    size_t found = 0;
    check::ScanIp6tables(listing, target, [&](std::string_view, std::string_view, std::string_view rule) {
      // Every rule reported drops with packets and names a destination.
      if (!check::isMatchDrop6(rule, target) || !check::Ip6tablesDestination(rule)) abort();
      if (rule.find("DROP") == std::string_view::npos || check::pktsIsZero(rule)) abort();
      found++;
    });
    // An IPv4 target never matches an ip6tables rule.
    if (!target.IsV6() && found != 0) abort();
    // For a listing, one finding is sent per rule ScanIp6tables reports. For anything else, none
    // is sent.
    if ((isListing ? found : 0) != stream.sent) abort();
  }
  return 0;
}
