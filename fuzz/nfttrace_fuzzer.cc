// The nftables trace of path detection: netlink datagrams of trace events
// as the probe's socket reads them, "%%", a chain listing of
// `nft -a list chain`. The events go through the probe's picking, the
// listing is searched for each rule that stopped it, and the findings are
// made of both.
#include <linux/netfilter.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz.h"
#include "link/nft.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  // The datagram as recv gives it: in a buffer of its own, aligned.
  std::vector<uint32_t> aligned((parts[0].size() + 3) / 4);
  if (!parts[0].empty()) std::memcpy(aligned.data(), parts[0].data(), parts[0].size());
  const std::span<const uint8_t> datagram(reinterpret_cast<const uint8_t*>(aligned.data()), parts[0].size());
  const std::string own = "vantoreld_probe_0000000000000001";
  vtlink::ProbeTrace probe(NFPROTO_IPV4, own);
  size_t events = 0;
  (void)vtlink::DecodeTraceDatagram(datagram, [&](const vtlink::TraceEvent& e) {
    events++;
    probe.Add(e);
  });
  // Never more stops than kept, none in the probe's own table, each place once.
  const auto& stops = probe.Stops();
  if (stops.size() > vtlink::ProbeTrace::kMaxStops || stops.size() > events) abort();
  for (size_t i = 0; i < stops.size(); i++) {
    if (stops[i].family == NFPROTO_IPV4 && stops[i].table == own) abort();
    for (size_t j = 0; j < i; j++) {
      if (stops[i] == stops[j]) abort();
    }
  }
  const std::string_view listing = parts[1];
  for (const vtlink::NftStop& stop : stops) {
    std::optional<std::string> rule;
    if (stop.handle) {
      vtlink::RuleLineFinder finder(*stop.handle);
      for (size_t at = 0; at < listing.size() && finder.Feed(listing.substr(at, 7)); at += 7) {
      }
      finder.End();
      rule = finder.Line();
    }
    // A rule's line is one line; the finding is one line whatever the
    // names and the rule hold.
    if (rule && rule->find('\n') != std::string::npos) abort();
    vtlink::RuleText text = vtlink::StatelessRule(rule.value_or(""));
    if (text.text.size() > rule.value_or("").size()) abort();
    const std::string finding = vtlink::FormatNftStop(stop, text.text, text.packets);
    if (finding.find('\n') != std::string::npos || !finding.starts_with("nft table ")) abort();
  }
  return 0;
}
