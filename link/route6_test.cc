/*
 * Tests the IPv6 route code in two layers. The pure parsers (ParseRoute6Message, ParseRouteReply,
 * ParseRule, Better) get netlink messages built by hand from the small helpers V6, Bytes, Target
 * and Rtm. The live lookups run inside namespace A of a NetnsPair that `ip` commands fill with
 * addresses, routes of every type, extra tables and policy rules. Each kernel lookup's text is
 * compared with what `ip -6 route get` printed, after IpRouteGet has cut that output down to the
 * words FormatKernelRoute6 writes. The LookUpMainRoute6 tests check which main-table route is
 * reported for plain, local, refused and multipath targets.
 */
#include "link/route6.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "support/testing.h"
#include "trace/test_netns.h"

namespace vtlink {
namespace {

using trace::testing::NetnsPair;
using support::testutil::NetlinkAttrs;
using support::testutil::NetlinkMessage;
using support::testutil::RawBytes;

// Parses an IPv6 literal with inet_pton. A literal it rejects fails the current test, and the
// message carries the text.
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}
// Turns the 16 address bytes into a vector, the payload form that NetlinkMessage attributes take.
std::vector<uint8_t> Bytes(const std::array<uint8_t, 16>& a) { return {a.begin(), a.end()}; }

// Builds an IPv6 target. Scope 0 means no interface scope; the link-local rows pass an interface
// index here.
support::Address Target(const char* text, uint32_t scope = 0) {
  support::Address a;
  a.family = AF_INET6;
  a.v6 = V6(text);
  a.scope = scope;
  return a;
}

// Fields in rtmsg order: family, dst_len, src_len 0, tos 0, main table, boot protocol, universe
// scope, type, flags.
rtmsg Rtm(uint8_t dstLen, uint8_t type = RTN_UNICAST, uint32_t flags = 0) {
  return rtmsg{AF_INET6, dstLen, 0, 0, RT_TABLE_MAIN, RTPROT_BOOT, RT_SCOPE_UNIVERSE, type, flags};
}

// One route of each shape the kernel lists, and broken messages.
TEST(ParseRoute6Message, RoutesAndBrokenMessages) {
  // Expects the metric to come from RTA_PRIORITY and oif from RTA_OIF. The expected String shows
  // an empty Iface, because only an index is given. For Covers, the /48 keeps 2001:0db8:0001, so
  // 2001:db8:1:ffff::5 is inside and 2001:db8:2::5 is not.
  auto via = ParseRoute6Message(NetlinkMessage(RTM_NEWROUTE, Rtm(48),
                                        {{RTA_TABLE, RawBytes(uint32_t{254})}, {RTA_DST, Bytes(V6("2001:db8:1::"))},
                                         {RTA_PRIORITY, RawBytes(uint32_t{1024})}, {RTA_GATEWAY, Bytes(V6("fe80::1"))},
                                         {RTA_OIF, RawBytes(uint32_t{3})}}));
  ASSERT_TRUE(via && *via) << (via ? "" : via.error().message);
  EXPECT_EQ((*via)->String(), "Destination[2001:db8:1::/48]    Gateway[fe80::1]    Iface[]");
  EXPECT_EQ((*via)->oif, 3);
  EXPECT_EQ((*via)->metric, 1024u);
  EXPECT_TRUE(Covers(**via, Target("2001:db8:1:ffff::5")));
  EXPECT_FALSE(Covers(**via, Target("2001:db8:2::5")));
  // The route's oif is 3, and the target is scoped to index 4.
  EXPECT_FALSE(Covers(**via, Target("2001:db8:1::5", 4)));  // a link-local scope on another interface

  // A multipath route: its first next hop. Bits past the length are cut.
  std::vector<uint8_t> hops(sizeof(rtnexthop) + NLA_HDRLEN + 16);
  // rtnexthop fields are length, flags, hops and ifindex 5. The length counts the nested gateway
  // attribute too, so it is the whole buffer's size.
  rtnexthop nh{static_cast<unsigned short>(hops.size()), 0, 0, 5};
  // nla_len counts the header plus 16 address bytes; the type is RTA_GATEWAY.
  nlattr gw{NLA_HDRLEN + 16, RTA_GATEWAY};
  std::memcpy(hops.data(), &nh, sizeof nh);
  std::memcpy(hops.data() + sizeof nh, &gw, sizeof gw);
  std::memcpy(hops.data() + sizeof nh + NLA_HDRLEN, V6("fe80::2").data(), 16);
  auto multi = ParseRoute6Message(
      NetlinkMessage(RTM_NEWROUTE, Rtm(47), {{RTA_DST, Bytes(V6("2001:db8:1::"))}, {RTA_MULTIPATH, hops}}));
  ASSERT_TRUE(multi && *multi);
  // At /47 the last bit of the third group (0x0001 is bit 48) is masked off, so 2001:db8:1::
  // prints as 2001:db8::/47.
  EXPECT_EQ((*multi)->String(), "Destination[2001:db8::/47]    Gateway[fe80::2]    Iface[]");
  EXPECT_EQ((*multi)->oif, 5);

  // The default route names no destination.
  auto any = ParseRoute6Message(NetlinkMessage(RTM_NEWROUTE, Rtm(0, RTN_BLACKHOLE), {}));
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->String(), "Destination[::/0]    Gateway[::]    Iface[]");
  EXPECT_TRUE(Covers(**any, Target("2001:db8::9")));

  // Cached clones and other families are not the table's routes.
  auto cloned = ParseRoute6Message(NetlinkMessage(RTM_NEWROUTE, Rtm(128, RTN_UNICAST, RTM_F_CLONED), {}));
  ASSERT_TRUE(cloned);
  EXPECT_FALSE(*cloned);
  rtmsg v4 = Rtm(24);
  v4.rtm_family = AF_INET;
  auto other = ParseRoute6Message(NetlinkMessage(RTM_NEWROUTE, v4, {}));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // A dst_len of 129 is past 128 bits, and an RTM_NEWLINK is the wrong message type; both are
  // errors, not empty results.
  EXPECT_FALSE(ParseRoute6Message(NetlinkMessage(RTM_NEWROUTE, Rtm(129), {})));  // no such length
  EXPECT_FALSE(ParseRoute6Message(NetlinkMessage(RTM_NEWLINK, Rtm(48), {})));
  auto cut = NetlinkMessage(RTM_NEWROUTE, Rtm(48), {{RTA_DST, Bytes(V6("2001:db8:1::"))}});
  // Dropping 4 bytes cuts into the RTA_DST payload, so the attribute claims more than the message
  // holds.
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(ParseRoute6Message(cut));
}

// A longer prefix wins whatever the metrics are. At equal length the lower metric wins, and the
// relation is not symmetric.
TEST(Better, LongerPrefixThenLowerMetric) {
  MainRoute6 a, b;
  a.prefixLen = 64, b.prefixLen = 48;
  EXPECT_TRUE(Better(a, b));
  b.prefixLen = 64, a.metric = 1024, b.metric = 256;
  EXPECT_TRUE(Better(b, a));
  EXPECT_FALSE(Better(a, b));
}

TEST(ParseRouteReply, Ipv6NextHopAndSource) {
  // The flags are those of a lookup reply; table 100 appears both in the header and in RTA_TABLE.
  // The expected text names oif 3 as if3.
  rtmsg rtm = Rtm(128, RTN_UNICAST, RTM_F_CLONED | RTM_F_LOOKUP_TABLE);
  rtm.rtm_table = 100;
  auto got = ParseRouteReply(NetlinkMessage(RTM_NEWROUTE, rtm,
                                     {{RTA_TABLE, RawBytes(uint32_t{100})}, {RTA_DST, Bytes(V6("2001:db8:5::5"))},
                                      {RTA_GATEWAY, Bytes(V6("fe80::1"))}, {RTA_OIF, RawBytes(uint32_t{3})},
                                      {RTA_PREFSRC, Bytes(V6("2001:db8::1"))}}));
  ASSERT_TRUE(got && got->route);
  EXPECT_EQ(FormatKernelRoute6(Target("2001:db8:5::5"), *got),
            "kernel route to 2001:db8:5::5: via fe80::1 dev if3 table 100 src 2001:db8::1");
}

// IPv6 rules' selectors against the probe's IPv6 flow.
TEST(ParseRule, Ipv6Selectors) {
  ProbeFlow flow;
  flow.family = AF_INET6;
  flow.dst6 = V6("2001:db8:6::5");
  // fib_rule_hdr fields: family, dst_len, src_len, tos, table, res1, res2, action, flags.
  auto head = [](uint8_t action, uint8_t dstLen, uint8_t srcLen = 0) {
    return fib_rule_hdr{AF_INET6, dstLen, srcLen, 0, 0, 0, 0, action, 0};
  };
  struct Row {
    const char* name;
    fib_rule_hdr head;
    NetlinkAttrs attrs;
    bool matches;
  };
  // A /127 spans two addresses. ::4/127 covers ::4 and ::5, so the flow's ::5 matches; ::6/127
  // covers only ::6 and ::7. The flow sets no source, so the source selector is expected not to
  // match.
  const Row rows[] = {
      {"to 2001:db8:6::/48", head(FR_ACT_BLACKHOLE, 48), {{FRA_DST, Bytes(V6("2001:db8:6::"))}}, true},
      {"to 2001:db8:7::/48", head(FR_ACT_BLACKHOLE, 48), {{FRA_DST, Bytes(V6("2001:db8:7::"))}}, false},
      {"to 2001:db8:6::4/127", head(FR_ACT_BLACKHOLE, 127), {{FRA_DST, Bytes(V6("2001:db8:6::4"))}}, true},
      {"to 2001:db8:6::6/127", head(FR_ACT_BLACKHOLE, 127), {{FRA_DST, Bytes(V6("2001:db8:6::6"))}}, false},
      {"from 2001:db8::/32 (no source yet)", head(FR_ACT_PROHIBIT, 0, 32), {{FRA_SRC, Bytes(V6("2001:db8::"))}}, false},
      {"ipproto ipv6-icmp", head(FR_ACT_TO_TBL, 0), {{FRA_IP_PROTO, {IPPROTO_ICMPV6}}}, true},
      {"ipproto icmp", head(FR_ACT_TO_TBL, 0), {{FRA_IP_PROTO, {IPPROTO_ICMP}}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rule = ParseRule(NetlinkMessage(RTM_NEWRULE, row.head, row.attrs), flow);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(rule->matches, row.matches);
  }
}

// What `ip -6 route get A ipproto ipv6-icmp` printed, reduced to the words
// FormatKernelRoute6 writes: the type where not unicast, via, dev, table,
// src; "" when it failed.
std::string IpRouteGet(NetnsPair& ns, const std::string& args) {
  // Runs in namespace A with stderr discarded. A refused lookup prints no line, and the function
  // returns "".
  std::string command = "ip netns exec " + ns.a() + " ip -6 route get " + args + " ipproto ipv6-icmp 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char buf[512] = {};
  // Only the first output line is read, up to the 511 bytes the buffer holds.
  std::string line = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "";
  std::string out;
  // The first word is a route type only for routes that are not unicast. Unicast output starts
  // with the destination, so out stays empty.
  static const char* kTypes[] = {"local", "blackhole", "prohibit", "unreachable", "anycast", "multicast"};
  for (const char* t : kTypes) {
    if (words[0] == t) out = t;
  }
  // Keys are taken in FormatKernelRoute6's order, each with the word after it. The i + 1 bound
  // skips a key that is the last word.
  for (const char* key : {"via", "dev", "table", "src"}) {
    for (size_t i = 0; i + 1 < words.size(); i++) {
      if (words[i] == key) out += (out.empty() ? "" : " ") + std::string(key) + " " + words[i + 1];
    }
  }
  return out;
}

// One namespace (A of the pair) with routes and rules of every kind, and
// the lookups compared with iproute2's view of the same kernel.
class Route6Netns : public ::testing::Test {
 protected:
  // Addresses use nodad so that they can be used at once. 2001:db8:5:: is reached only through
  // rule 100 into table 100. Rules 101 to 103 refuse. 2001:db8:a:: has a /48 in main and a longer
  // /64 in table 100 behind rule 104. 2001:db8:9:: is multipath.
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(ns_.A("sh -c '"
                      "ip -6 addr add 2001:db8::1/64 dev a0 nodad && "
                      "ip -6 addr add fe80::a/64 dev a0 nodad && "
                      "ip -6 route add 2001:db8:1::/48 via fe80::1 dev a0 && "
                      "ip -6 route add blackhole 2001:db8:2::/48 && "
                      "ip -6 route add prohibit 2001:db8:3::/48 && "
                      "ip -6 route add unreachable 2001:db8:4::/48 && "
                      "ip -6 route add 2001:db8:5::/48 via fe80::1 dev a0 table 100 && "
                      "ip -6 rule add to 2001:db8:5::/48 table 100 pref 100 && "
                      "ip -6 rule add to 2001:db8:6::/48 blackhole pref 101 && "
                      "ip -6 rule add to 2001:db8:7::/48 prohibit pref 102 && "
                      "ip -6 rule add to 2001:db8:8::/48 unreachable pref 103 && "
                      "ip -6 route add 2001:db8:a::/48 via fe80::1 dev a0 && "
                      "ip -6 route add 2001:db8:a::/64 via fe80::2 dev a0 table 100 && "
                      "ip -6 rule add to 2001:db8:a::/48 table 100 pref 104 && "
                      "ip -6 route add 2001:db8:9::/48 nexthop via fe80::1 dev a0 nexthop via fe80::3 dev a0'"));
  }
  NetnsPair ns_;
};

TEST_F(Route6Netns, KernelRouteAsIpRouteGet) {
  struct Row {
    const char* target;
    bool linkLocal;
    const char* want;  // the text after "kernel route to A: "
  };
  const Row rows[] = {
      {"2001:db8::5", false, "dev a0 src 2001:db8::1"},
      {"2001:db8:1::5", false, "via fe80::1 dev a0 src 2001:db8::1"},
      {"fe80::9", true, "dev a0 src fe80::a"},
      {"2001:db8:5::5", false, "via fe80::1 dev a0 table 100 src 2001:db8::1"},
      {"2001:db8::1", false, "local dev lo table local src 2001:db8::1"},
      {"2001:db8:2::5", false, "none (blackhole route)"},
      {"2001:db8:3::5", false, "none (prohibit route)"},
      {"2001:db8:4::5", false, "none (unreachable route)"},
      {"2001:db8:6::5", false, "none (blackhole rule, preference 101)"},
      {"2001:db8:7::5", false, "none (prohibit rule, preference 102)"},
      {"2001:db8:8::5", false, "none (unreachable rule, preference 103)"},
      {"2001:db9::5", false, "none (no route)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    std::string text = NetnsPair::In(ns_.a(), [&] {
      // A link-local target needs both the index and the name, and the name prints as the %a0
      // suffix.
      support::Address target = Target(row.target, row.linkLocal ? ::if_nametoindex("a0") : 0);
      if (row.linkLocal) target.scopeName = "a0";
      return FormatKernelRoute6(target, LookUpKernelRoute6(target));
    });
    const std::string prefix = std::string("kernel route to ") + row.target + (row.linkLocal ? "%a0" : "") + ": ";
    EXPECT_EQ(text, prefix + row.want);
    // iproute2 gets the same scope through "oif a0".
    const std::string ip = IpRouteGet(ns_, std::string(row.target) + (row.linkLocal ? " oif a0" : ""));
    // Refused rows start with "none", and iproute2 printed nothing for them.
    if (std::string_view(row.want).starts_with("none")) {
      EXPECT_EQ(ip, "");  // iproute2 was refused too
    } else {
      EXPECT_EQ(prefix + ip, text);
    }
  }
}

TEST_F(Route6Netns, MainTablesRoute) {
  struct Row {
    const char* target;
    bool linkLocal;
    const char* want;  // "" for none
  };
  const Row rows[] = {
      {"2001:db8::5", false, "Destination[2001:db8::/64]    Gateway[::]    Iface[a0]"},
      {"2001:db8:1::5", false, "Destination[2001:db8:1::/48]    Gateway[fe80::1]    Iface[a0]"},
      {"fe80::9", true, "Destination[fe80::/64]    Gateway[::]    Iface[a0]"},
      // This host's own address: the local table's route comes first.
      {"2001:db8::1", false, "Destination[2001:db8::/64]    Gateway[::]    Iface[a0]"},
      {"2001:db8:2::5", false, "Destination[2001:db8:2::/48]    Gateway[::]    Iface[lo]"},
      {"2001:db8:4::5", false, "Destination[2001:db8:4::/48]    Gateway[::]    Iface[lo]"},
      {"2001:db8:9::5", false, "Destination[2001:db8:9::/48]    Gateway[fe80::1]    Iface[a0]"},
      // A rule leads to table 100, which has a longer route: main's own.
      {"2001:db8:a::5", false, "Destination[2001:db8:a::/48]    Gateway[fe80::1]    Iface[a0]"},
      {"2001:db8:5::5", false, ""},  // only in table 100
      {"2001:db8:6::5", false, ""},  // refused by a rule, not in main
      {"2001:db9::5", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    std::string text = NetnsPair::In(ns_.a(), [&]() -> std::string {
      support::Address target = Target(row.target, row.linkLocal ? ::if_nametoindex("a0") : 0);
      auto got = LookUpMainRoute6(target);
      // An outer error becomes "failed: …" text, so a mismatch shows its message.
      if (!got) return "failed: " + got.error().message;
      return *got ? (*got)->String() : "";
    });
    EXPECT_EQ(text, row.want);
  }
}

// Without policy rules of the host's own, a refused lookup is answered from
// main's routes of the refusing type alone.
TEST(LookUpMainRoute6, DefaultRules) {
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  // 2001:db8:9::5 lies only in the blackhole /32, not in the /48. The throw route sits beside the
  // refusing types.
  ASSERT_TRUE(ns.A("sh -c 'ip -6 route add blackhole 2001:db8:2::/48 && ip -6 route add blackhole 2001:db8::/32 && "
                   "ip -6 route add prohibit 2001:db8:3::/48 && ip -6 route add unreachable 2001:db8:4::/48 && "
                   "ip -6 route add throw 2001:db8:6::/48 && ip -6 route add 2001:db8:7::/48 dev a0'"));
  struct Row {
    const char* target;
    const char* want;
  };
  const Row rows[] = {
      {"2001:db8:2::5", "Destination[2001:db8:2::/48]    Gateway[::]    Iface[lo]"},
      {"2001:db8:9::5", "Destination[2001:db8::/32]    Gateway[::]    Iface[lo]"},
      {"2001:db8:3::5", "Destination[2001:db8:3::/48]    Gateway[::]    Iface[lo]"},
      {"2001:db8:4::5", "Destination[2001:db8:4::/48]    Gateway[::]    Iface[lo]"},
      {"2001:db8:6::5", "Destination[2001:db8:6::/48]    Gateway[::]    Iface[lo]"},
      {"2001:db8:7::5", "Destination[2001:db8:7::/48]    Gateway[::]    Iface[a0]"},
      {"2001:db9::5", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    std::string text = NetnsPair::In(ns.a(), [&]() -> std::string {
      auto got = LookUpMainRoute6(Target(row.target));
      if (!got) return "failed: " + got.error().message;
      return *got ? (*got)->String() : "";
    });
    EXPECT_EQ(text, row.want);
  }
}

}  // namespace
}  // namespace vtlink
