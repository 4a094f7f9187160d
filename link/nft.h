// Nftables rules that drop or reject packets of one address, for path
// detection: the native tables that `iptables -nvL` never lists (those of
// nftables.service and firewalld) as well as the ones iptables-nft made.
//
// The rules are read from `nft -j list ruleset` (nftables 1.0.6), one JSON
// document:
//
//   {"nftables": [{"metainfo": {"version": "1.0.6", ...}},
//    {"table": {"family": "inet", "name": "filter", "handle": 2}},
//    {"counter": {"family": "inet", "name": "probes", "table": "filter", "handle": 4, "packets": 0, "bytes": 0}},
//    {"set": {"family": "inet", "name": "blocked", "table": "filter", "type": "ipv4_addr", "handle": 5,
//             "flags": ["interval"], "elem": [{"prefix": {"addr": "10.9.0.0", "len": 28}},
//                                             {"range": ["192.0.2.1", "192.0.2.9"]}]}},
//    {"chain": {"family": "inet", "table": "filter", "name": "output", "handle": 1, "type": "filter",
//               "hook": "output", "prio": 0, "policy": "accept"}},
//    {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 6, "expr": [
//      {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "10.9.0.2"}},
//      {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}}]}
//
// and each rule is shown as `nft -a -s list ruleset` prints it (stateless:
// a counter without its numbers), a line that ends with its handle:
//
//   table inet filter { # handle 2
//   	chain output { # handle 1
//   		type filter hook output priority filter; policy accept;
//   		ip daddr 10.9.0.2 counter drop # handle 6
//   	}
//   }
//
// The JSON decides which rules concern the address; the text listing, read
// only when one does, gives their text: rendering nft's syntax from the
// JSON would be a second copy of nft's printer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "vt/reply.h"

namespace vtlink {

// Where a rule lives: family, table, chain and its handle in the table.
struct NftRuleKey {
  std::string family;
  std::string table;
  std::string chain;
  uint64_t handle = 0;
  auto operator<=>(const NftRuleKey&) const = default;
};

// One rule that drops or rejects packets of the address asked about.
struct NftDrop {
  NftRuleKey key;
  std::optional<uint64_t> packets;  // none: the rule has no counter
};

// The rules of `nft -j list ruleset` output json whose verdict is drop or
// reject and that concern dip, in listing order. A rule concerns dip when
//  - one of its IPv4 address matches (ip saddr or daddr, ct ip saddr or
//    daddr, with ==, != or a set) holds for dip: an address, a prefix, a
//    range, an anonymous set or a named set of the same table holding dip
//    (for != one that does not), or it has no address match at all; and
//  - with a counter (its own or a named one), the counter has counted
//    packets; without a counter, only when an address match holds for dip.
// Tables of the ip6 and arp families never see an IPv4 packet and are
// passed over, and an IPv6 address match never holds. Errors: json that
// does not parse, or has no "nftables" array.
support::Result<std::vector<NftDrop>> MatchNftRules(std::string_view json, uint32_t dip);

// Every rule line of `nft -a -s list ruleset` output listing, without its
// leading blanks and its " # handle N", by where it lives.
std::map<NftRuleKey, std::string> ParseNftRuleText(std::string_view listing);

// The finding: "nft table FAMILY NAME chain CHAIN: RULE (packets N)", the
// packets part only for a rule with a counter.
std::string FormatNftDrop(const NftDrop& drop, std::string_view rule);

// Reads the JSON listing, and the text listing when a rule concerns dip,
// and sends one ModNftablesDrop finding per such rule on reply, in listing
// order. A failed or unreadable JSON listing is one self-log error and
// sends nothing; a rule missing from the text listing (it failed, or the
// rule went in between) shows as "handle N".
void SendNftablesDrops(uint32_t dip, vt::Reply& reply, const std::function<support::Result<std::string>()>& listJson,
                       const std::function<support::Result<std::string>()>& listText);

}  // namespace vtlink
