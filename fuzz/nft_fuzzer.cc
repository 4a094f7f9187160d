// The nftables reader of path detection on `nft -j list ruleset` output,
// "%%", `nft -a -s list ruleset` output: the rules that concern a few fixed
// addresses and every address the listing names, the rule texts, and the
// findings made of both.
#include <arpa/inet.h>

#include <cstdlib>
#include <set>

#include "fuzz/fuzz.h"
#include "link/nft.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::string json(parts[0]), text(parts[1]);
  std::set<uint32_t> dips{0, 0x0a090002, 0xc0000205, 0xffffffff};
  // Every quoted dotted address of the JSON is asked about too.
  for (size_t at = json.find('"'); at != std::string::npos && dips.size() < 8; at = json.find('"', at + 1)) {
    size_t end = json.find('"', at + 1);
    if (end == std::string::npos) break;
    in_addr a;
    if (end - at < 17 && ::inet_pton(AF_INET, json.substr(at + 1, end - at - 1).c_str(), &a) == 1) {
      dips.insert(ntohl(a.s_addr));
    }
  }
  const auto texts = vtlink::ParseNftRuleText(text);
  for (const auto& [key, rule] : texts) {
    // A rule's text is one line of the listing without its handle mark.
    if (rule.find('\n') != std::string::npos || rule.empty()) abort();
  }
  for (uint32_t dip : dips) {
    auto drops = vtlink::MatchNftRules(json, dip);
    fuzz::CountingStream stream;
    vt::Reply reply{0, 7, &stream};
    vtlink::SendNftablesDrops(
        dip, reply, [&] { return support::Result<std::string>(json); },
        [&] { return support::Result<std::string>(text); });
    // One finding per rule that concerns the address, and none for a
    // listing that does not read.
    if ((drops ? drops->size() : 0) != stream.sent) abort();
  }
  return 0;
}
