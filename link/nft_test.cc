#include "link/nft.h"

#include <gtest/gtest.h>

#include "support/ipv4.h"
#include "support/testing.h"
#include "vt/module.h"
#include "vt/testing.h"

namespace vtlink {
namespace {

using support::testutil::CapturedSelfLog;
using vt::testutil::RecordingStream;

// `nft -j list ruleset` (nftables 1.0.6) in a namespace with a native inet
// table, an ip6 table and one rule added by iptables-nft
// (`iptables -A OUTPUT -d 10.9.0.5 -j DROP`), after one echo request each
// to 10.9.0.5, 10.9.0.2 and 10.9.0.3 and two to 10.5.0.1.
const std::string kRuleset = R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}}, {"table": {"family": "inet", "name": "filter", "handle": 1}}, {"counter": {"family": "inet", "name": "probes", "table": "filter", "handle": 3, "packets": 1, "bytes": 28}}, {"set": {"family": "inet", "name": "blocked", "table": "filter", "type": "ipv4_addr", "handle": 4, "flags": ["interval"], "elem": [{"prefix": {"addr": "10.9.0.0", "len": 28}}, {"range": ["192.0.2.1", "192.0.2.9"]}]}}, {"chain": {"family": "inet", "table": "filter", "name": "output", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}}, {"chain": {"family": "inet", "table": "filter", "name": "other", "handle": 2}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 5, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "10.9.0.2"}}, {"counter": {"packets": 1, "bytes": 28}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 6, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": {"prefix": {"addr": "10.8.0.0", "len": 16}}}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 7, "expr": [{"match": {"op": "!=", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": {"prefix": {"addr": "10.8.0.0", "len": 16}}}}, {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "protocol"}}, "right": "tcp"}}, {"reject": {"type": "tcp reset"}}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 8, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "@blocked"}}, {"counter": "probes"}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 10, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": {"set": [{"prefix": {"addr": "10.6.0.0", "len": 24}}, "10.7.0.1", {"range": ["10.7.0.5", "10.7.0.8"]}]}}}, {"reject": {"type": "icmp", "expr": "port-unreachable"}}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 11, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "lo"}}, {"match": {"op": "==", "left": {"payload": {"protocol": "icmp", "field": "type"}}, "right": "echo-request"}}, {"counter": {"packets": 0, "bytes": 0}}, {"accept": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 12, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "10.9.0.4"}}, {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 13, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "icmp"}}, {"counter": {"packets": 2, "bytes": 56}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "output", "handle": 14, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "::1"}}, {"drop": null}]}}, {"rule": {"family": "inet", "table": "filter", "chain": "other", "handle": 15, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv4"}}, {"counter": {"packets": 0, "bytes": 0}}, {"reject": {"type": "icmp", "expr": "host-unreachable"}}]}}, {"table": {"family": "ip6", "name": "f6", "handle": 2}}, {"chain": {"family": "ip6", "table": "f6", "name": "c", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}}, {"rule": {"family": "ip6", "table": "f6", "chain": "c", "handle": 2, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "::1"}}, {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}}, {"table": {"family": "ip", "name": "filter", "handle": 3}}, {"chain": {"family": "ip", "table": "filter", "name": "OUTPUT", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}}, {"rule": {"family": "ip", "table": "filter", "chain": "OUTPUT", "handle": 2, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "10.9.0.5"}}, {"counter": {"packets": 1, "bytes": 28}}, {"drop": null}]}}]})";

// `nft -a -s list ruleset 2>/dev/null` of the same ruleset.
const std::string kRuleText = R"(table inet filter { # handle 1
	counter probes { # handle 3
	}

	set blocked { # handle 4
		type ipv4_addr
		flags interval
		elements = { 10.9.0.0/28, 192.0.2.1-192.0.2.9 }
	}

	chain output { # handle 1
		type filter hook output priority filter; policy accept;
		ip daddr 10.9.0.2 counter drop # handle 5
		ip daddr 10.8.0.0/16 drop # handle 6
		ip daddr != 10.8.0.0/16 ip protocol tcp reject with tcp reset # handle 7
		ip daddr @blocked counter name "probes" drop # handle 8
		ip daddr { 10.6.0.0/24, 10.7.0.1, 10.7.0.5-10.7.0.8 } reject with icmp port-unreachable # handle 10
		oifname "lo" icmp type echo-request counter accept # handle 11
		ip daddr 10.9.0.4 counter drop # handle 12
		meta l4proto icmp counter drop # handle 13
		ip6 daddr ::1 drop # handle 14
	}

	chain other { # handle 2
		meta nfproto ipv4 counter reject with icmp host-unreachable # handle 15
	}
}
table ip6 f6 { # handle 2
	chain c { # handle 1
		type filter hook output priority filter; policy accept;
		ip6 daddr ::1 counter drop # handle 2
	}
}
table ip filter { # handle 3
	chain OUTPUT { # handle 1
		type filter hook output priority filter; policy accept;
		ip daddr 10.9.0.5 counter drop # handle 2
	}
}
)";

NftRuleKey Inet(uint64_t handle) { return {"inet", "filter", "output", handle}; }

struct Want {
  NftRuleKey key;
  std::optional<uint64_t> packets;
};

TEST(MatchNftRules, TheCapturedRuleset) {
  struct Row {
    const char* address;
    std::vector<Want> want;
  };
  const Row rows[] = {
      // Its own rule with packets, the != rule without counter, the named
      // set's prefix with the named counter, and the rule with no address
      // match whose counter counted.
      {"10.9.0.2", {{Inet(5), 1}, {Inet(7), std::nullopt}, {Inet(8), 1}, {Inet(13), 2}}},
      // A prefix without counter; the != rule does not hold; the named
      // counter counted, but the set does not hold the address.
      {"10.8.3.4", {{Inet(6), std::nullopt}, {Inet(13), 2}}},
      // A range in an anonymous set.
      {"10.7.0.6", {{Inet(7), std::nullopt}, {Inet(10), std::nullopt}, {Inet(13), 2}}},
      // A range in the named set.
      {"192.0.2.5", {{Inet(7), std::nullopt}, {Inet(8), 1}, {Inet(13), 2}}},
      // The rule of iptables-nft; the rule of its own whose counter is 0 is not shown.
      {"10.9.0.5", {{Inet(7), std::nullopt}, {Inet(8), 1}, {Inet(13), 2}, {{"ip", "filter", "OUTPUT", 2}, 1}}},
      {"10.9.0.4", {{Inet(7), std::nullopt}, {Inet(8), 1}, {Inet(13), 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto got = MatchNftRules(kRuleset, *support::ParseIPv4(row.address));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), row.want.size());
    for (size_t i = 0; i < row.want.size(); i++) {
      EXPECT_EQ((*got)[i].key, row.want[i].key) << i;
      EXPECT_EQ((*got)[i].packets, row.want[i].packets) << i;
    }
  }
}

TEST(MatchNftRules, SmallRulesets) {
  auto rule = [](const std::string& exprs) {
    return R"({"nftables": [{"rule": {"family": "inet", "table": "t", "chain": "c", "handle": 3, "expr": [)" + exprs +
           "]}}]}";
  };
  const std::string ctSaddr =
      R"({"match": {"op": "==", "left": {"ct": {"key": "saddr", "family": "ip", "dir": "original"}}, "right": "10.1.1.1"}})";
  struct Row {
    const char* name;
    std::string json;
    size_t found;  // for 10.1.1.1
  };
  const std::vector<Row> rows = {
      {"ct original ip saddr", rule(ctSaddr + R"(, {"drop": null})"), 1},
      {"a set element with a time-out",
       rule(R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": {"set": [{"elem": {"val": "10.1.1.1", "timeout": 30}}]}}}, {"drop": null})"),
       1},
      {"accept is no verdict to report", rule(ctSaddr + R"(, {"accept": null})"), 0},
      {"a /0 prefix holds every address",
       rule(R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": {"prefix": {"addr": "0.0.0.0", "len": 0}}}}, {"reject": null})"),
       1},
      {"a prefix longer than 32 holds nothing",
       rule(R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": {"prefix": {"addr": "10.1.1.1", "len": 33}}}}, {"drop": null})"),
       0},
      {"a missing named set holds nothing",
       rule(R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "@gone"}}, {"drop": null})"),
       0},
      {"no address match and no counter", rule(R"({"drop": null})"), 0},
      {"a rule without handle is passed over",
       R"({"nftables": [{"rule": {"family": "ip", "table": "t", "chain": "c", "expr": [{"counter": {"packets": 5}}, {"drop": null}]}}]})",
       0},
      {"objects of the wrong shape are passed over",
       R"({"nftables": [1, "x", null, {"rule": 7}, {"set": []}, {"rule": {"handle": 1, "expr": {"drop": null}}}]})", 0},
      {"an empty ruleset", R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = MatchNftRules(row.json, 0x0a010101);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), row.found);
  }
  // A rule that names a set listed after it waits for it, and keeps its
  // place among the rules.
  auto late = MatchNftRules(
      R"({"nftables": [{"rule": {"family": "inet", "table": "t", "chain": "c", "handle": 3, "expr": [)"
      R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "@s"}}, {"drop": null}]}},)"
      R"({"rule": {"family": "inet", "table": "t", "chain": "c", "handle": 4, "expr": [{"counter": {"packets": 5, "bytes": 300}}, {"drop": null}]}},)"
      R"({"set": {"family": "inet", "table": "t", "name": "s", "type": "ipv4_addr", "elem": ["10.1.1.1"]}}]})",
      0x0a010101);
  ASSERT_TRUE(late) << late.error();
  ASSERT_EQ(late->size(), 2u);
  EXPECT_EQ((*late)[0].key.handle, 3u);
  EXPECT_EQ((*late)[1].key.handle, 4u);

  for (const char* bad : {"", "nft: command not found", "[1, 2]", R"({"nftables": {}})", R"({"nftables": [)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MatchNftRules(bad, 0x0a010101));
  }
}

TEST(ParseNftRuleText, RulesByWhereTheyLive) {
  auto texts = ParseNftRuleText(kRuleText);
  EXPECT_EQ(texts.size(), 12u);
  EXPECT_EQ(texts[Inet(5)], "ip daddr 10.9.0.2 counter drop");
  EXPECT_EQ(texts[Inet(10)], "ip daddr { 10.6.0.0/24, 10.7.0.1, 10.7.0.5-10.7.0.8 } reject with icmp port-unreachable");
  EXPECT_EQ((texts[{"inet", "filter", "other", 15}]), "meta nfproto ipv4 counter reject with icmp host-unreachable");
  EXPECT_EQ((texts[{"ip", "filter", "OUTPUT", 2}]), "ip daddr 10.9.0.5 counter drop");

  // A comment that looks like a handle, set elements over several lines,
  // quoted names, and a warning line of nft.
  auto small = ParseNftRuleText(
      "# Warning: table ip filter is managed by iptables-nft, do not touch!\n"
      "table inet \"my t\" { # handle 7\n"
      "\tset s { # handle 2\n"
      "\t\ttype ipv4_addr\n"
      "\t\telements = { 10.0.0.1, 10.0.0.2,\n"
      "\t\t\t     10.0.0.3 }\n"
      "\t}\n"
      "\n"
      "\tchain \"in put\" { # handle 1\n"
      "\t\tip saddr @s drop comment \"x # handle 9\" # handle 4\n"
      "\t}\n"
      "}\n");
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small.begin()->first, (NftRuleKey{"inet", "my t", "in put", 4}));
  EXPECT_EQ(small.begin()->second, "ip saddr @s drop comment \"x # handle 9\"");
}

TEST(SendNftablesDrops, FindingsInListingOrder) {
  CapturedSelfLog::Get().Clear();
  RecordingStream stream;
  vt::Reply reply{0, 7, &stream};
  int textListings = 0;
  SendNftablesDrops(
      0x0a090002, reply, [] { return support::Result<std::string>(kRuleset); },
      [&] {
        textListings++;
        return support::Result<std::string>(kRuleText);
      });
  std::vector<std::string> got;
  for (const vt::Response& r : stream.sent) {
    EXPECT_EQ(r.mod, vt::ModNftablesDrop);
    got.push_back(r.detail);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "nft table inet filter chain output: ip daddr 10.9.0.2 counter drop (packets 1)",
                     "nft table inet filter chain output: ip daddr != 10.8.0.0/16 ip protocol tcp reject with tcp reset",
                     "nft table inet filter chain output: ip daddr @blocked counter name \"probes\" drop (packets 1)",
                     "nft table inet filter chain output: meta l4proto icmp counter drop (packets 2)",
                 }));
  EXPECT_EQ(textListings, 1);
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

TEST(SendNftablesDrops, FailedListings) {
  support::SetSelfLogLevel(0);
  RecordingStream stream;
  vt::Reply reply{0, 7, &stream};
  int textListings = 0;
  auto text = [&]() -> support::Result<std::string> {
    textListings++;
    return support::Fail("nft -a -s list ruleset 2>/dev/null: exit status 1: ");
  };

  // No nft: one self-log line, nothing sent, no text listing.
  CapturedSelfLog::Get().Clear();
  SendNftablesDrops(0x0a090002, reply, [] { return support::Result<std::string>(support::Fail("start nft: No such file or directory")); }, text);
  EXPECT_TRUE(stream.sent.empty());
  EXPECT_EQ(textListings, 0);
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{"start nft: No such file or directory\n"}));

  // Output that is not the JSON listing: the same, with the output quoted.
  CapturedSelfLog::Get().Clear();
  SendNftablesDrops(0x0a090002, reply, [] { return support::Result<std::string>("Error: \x1b[1m"); }, text);
  EXPECT_TRUE(stream.sent.empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{"nft -j list ruleset: not JSON: Error: \\x1b[1m\n"}));

  // Without the text listing the rule shows by its handle.
  CapturedSelfLog::Get().Clear();
  SendNftablesDrops(0x0a080304, reply, [] { return support::Result<std::string>(kRuleset); }, text);
  ASSERT_EQ(stream.sent.size(), 2u);
  EXPECT_EQ(stream.sent[0].detail, "nft table inet filter chain output: handle 6");
  EXPECT_EQ(stream.sent[1].detail, "nft table inet filter chain output: handle 13 (packets 2)");
  EXPECT_EQ(textListings, 1);
  EXPECT_EQ(CapturedSelfLog::Get().Texts().size(), 1u);
  support::SetSelfLogLevel(2);
}

}  // namespace
}  // namespace vtlink
