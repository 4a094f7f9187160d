/*
 * Checks kernel_route.h against hand-built netlink messages and fixed rule lists, plus one live
 * lookup. FormatKernelRoute and FindRefusingRule are table-driven: each row is labelled with
 * SCOPED_TRACE, so a failure names its case. ParseRouteReply and ParseRule are fed messages built
 * with NetlinkMessage and RawBytes, with addresses put in wire order by Be32. FindRefusingRule
 * gets a lambda in place of the kernel's table dumps, so no socket is opened. Only the Loopback
 * test asks the real kernel, in the test's own network namespace.
 */
#include "link/kernel_route.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/testing.h"

namespace vtlink {
namespace {

using support::testutil::NetlinkMessage;
using support::testutil::RawBytes;

// Held in host order, with the first dotted part most significant, as KernelRoute and
// FormatKernelRoute expect.
constexpr uint32_t kDip = 0xcb007105;  // 203.0.113.5

// The failure text is left empty, so FormatKernelRoute takes the route or refusal branch and never
// prints a failure.
RouteLookup Found(KernelRoute r) { return RouteLookup{std::move(r), 0, "", std::nullopt}; }
RouteLookup Refused(int err, std::optional<RefusingRule> rule = std::nullopt) {
  return RouteLookup{std::nullopt, err, "", rule};
}

// KernelRoute is brace-initialised in field order: type, table, gateway, via6, oif, dev, prefsrc.
// Main and table 0 print no table word, local and default print by name, and an empty dev prints
// as "if" plus the oif. A refusing rule's preference follows its words, and an errno with no
// refusal words falls back to its strerror text.
TEST(FormatKernelRoute, AsIpRouteGetPrintsIt) {
  struct Row {
    const char* name;
    RouteLookup lookup;
    const char* want;
  };
  const Row rows[] = {
      {"direct", Found({RTN_UNICAST, RT_TABLE_MAIN, 0, "", 3, "vd0", 0x0a090001}),
       "kernel route to 203.0.113.5: dev vd0 src 10.9.0.1"},
      {"through a gateway in table 100", Found({RTN_UNICAST, 100, 0x0a090002, "", 3, "vd0", 0x0a090001}),
       "kernel route to 203.0.113.5: via 10.9.0.2 dev vd0 table 100 src 10.9.0.1"},
      {"this host's own", Found({RTN_LOCAL, RT_TABLE_LOCAL, 0, "", 1, "lo", 0xcb007105}),
       "kernel route to 203.0.113.5: local dev lo table local src 203.0.113.5"},
      {"an IPv6 next hop, the device gone", Found({RTN_UNICAST, RT_TABLE_DEFAULT, 0, "inet6 fe80::1", 7, "", 0}),
       "kernel route to 203.0.113.5: via inet6 fe80::1 dev if7 table default"},
      {"0.0.0.0: the lookup names no table", Found({RTN_LOCAL, RT_TABLE_UNSPEC, 0, "", 1, "lo", 0x7f000001}),
       "kernel route to 203.0.113.5: local dev lo src 127.0.0.1"},
      {"blackhole", Refused(EINVAL), "kernel route to 203.0.113.5: none (blackhole route)"},
      {"blackhole rule", Refused(EINVAL, RefusingRule{FR_ACT_BLACKHOLE, 1000}),
       "kernel route to 203.0.113.5: none (blackhole rule, preference 1000)"},
      {"prohibit rule", Refused(EACCES, RefusingRule{FR_ACT_PROHIBIT, 0}),
       "kernel route to 203.0.113.5: none (prohibit rule, preference 0)"},
      {"unreachable rule", Refused(ENETUNREACH, RefusingRule{FR_ACT_UNREACHABLE, 32765}),
       "kernel route to 203.0.113.5: none (unreachable rule, preference 32765)"},
      {"prohibit", Refused(EACCES), "kernel route to 203.0.113.5: none (prohibit route)"},
      {"unreachable", Refused(EHOSTUNREACH), "kernel route to 203.0.113.5: none (unreachable route)"},
      {"no route", Refused(ENETUNREACH), "kernel route to 203.0.113.5: none (no route)"},
      {"another errno", Refused(ENODEV), "kernel route to 203.0.113.5: none (No such device)"},
      {"not asked", RouteLookup{std::nullopt, 0, "netlink socket: Too many open files", std::nullopt},
       "kernel route to 203.0.113.5: none (netlink socket: Too many open files)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatKernelRoute(kDip, row.lookup), row.want);
  }
}

// Builds one NLMSG_ERROR reply with sequence 1, carrying error as the kernel sends it: a negated
// errno, which ParseRouteReply turns back into a positive err.
std::vector<uint8_t> ErrorReply(int error, size_t cut = 0) {
  std::vector<uint8_t> out(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
  nlmsghdr h{static_cast<uint32_t>(out.size()), NLMSG_ERROR, 0, 1, 0};
  nlmsgerr e{};
  e.error = error;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
  // The header is written before the resize, so after a cut its nlmsg_len still claims the full
  // size. With cut 4, the message is 4 bytes shorter than it says.
  out.resize(out.size() - cut);
  return out;
}

TEST(ParseRouteReply, ErrorsAndBrokenReplies) {
  auto refused = ParseRouteReply(ErrorReply(-EINVAL));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->route);
  EXPECT_EQ(refused->err, EINVAL);

  EXPECT_FALSE(ParseRouteReply(ErrorReply(0)));            // an acknowledgement is no answer
  EXPECT_FALSE(ParseRouteReply(ErrorReply(-EINVAL, 4)));   // cut short
  EXPECT_FALSE(ParseRouteReply(std::vector<uint8_t>(3)));  // not even a header
}

// Route and rule attributes carry IPv4 addresses in network byte order, so kDip and the other
// host-order values go through htonl first.
std::vector<uint8_t> Be32(uint32_t v) { return RawBytes(htonl(v)); }

// `ip route get 203.0.113.5 ipproto icmp` through table 100, and 0.0.0.0,
// whose lookup the kernel answers without a table (RTA_TABLE 0).
TEST(ParseRouteReply, Routes) {
  // The rtmsg fields are family, dst_len 32, src_len, tos, table 100, protocol, scope, type and
  // flags, as a kernel reply to an RTM_F_LOOKUP_TABLE request looks.
  rtmsg rtm{AF_INET, 32, 0, 0, 100, RTPROT_UNSPEC, RT_SCOPE_UNIVERSE, RTN_UNICAST, RTM_F_CLONED | RTM_F_LOOKUP_TABLE};
  auto via = ParseRouteReply(NetlinkMessage(RTM_NEWROUTE, rtm,
                                     {{RTA_TABLE, RawBytes(uint32_t{100})}, {RTA_DST, Be32(kDip)}, {RTA_OIF, RawBytes(uint32_t{3})},
                                      {RTA_PREFSRC, Be32(0x0a090001)}, {RTA_GATEWAY, Be32(0x0a090002)},
                                      {RTA_UID, RawBytes(uint32_t{0})}}));
  ASSERT_TRUE(via) << via.error();
  ASSERT_TRUE(via->route);
  // ParseRouteReply leaves dev empty, so oif 3 prints as "if3". The table comes out as 100,
  // matching the header and RTA_TABLE.
  EXPECT_EQ(FormatKernelRoute(kDip, *via), "kernel route to 203.0.113.5: via 10.9.0.2 dev if3 table 100 src 10.9.0.1");

  // The table is zeroed in the header here and in RTA_TABLE below, so the formatted text carries
  // no table word.
  rtm.rtm_table = 0;
  rtm.rtm_type = RTN_LOCAL;
  auto any = ParseRouteReply(NetlinkMessage(RTM_NEWROUTE, rtm,
                                     {{RTA_TABLE, RawBytes(uint32_t{0})}, {RTA_DST, Be32(0)}, {RTA_OIF, RawBytes(uint32_t{1})},
                                      {RTA_PREFSRC, Be32(0x7f000001)}}));
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(FormatKernelRoute(0, *any), "kernel route to 0.0.0.0: local dev if1 src 127.0.0.1");

  // A route message too short for its rtmsg, and one of another type.
  auto cut = NetlinkMessage(RTM_NEWROUTE, rtm, {});
  // Only 4 bytes of rtmsg survive. Rewriting nlmsg_len to match makes the message consistent with
  // itself, so what fails it is the short rtmsg, not a length mismatch.
  cut.resize(NLMSG_HDRLEN + 4);
  nlmsghdr h{static_cast<uint32_t>(cut.size()), RTM_NEWROUTE, 0, 1, 0};
  std::memcpy(cut.data(), &h, sizeof h);
  EXPECT_FALSE(ParseRouteReply(cut));
  // A well-formed message, but neither RTM_NEWROUTE nor NLMSG_ERROR.
  EXPECT_FALSE(ParseRouteReply(NetlinkMessage(RTM_NEWLINK, rtm, {})));
}

// The family defaults to AF_INET and dst6 stays zero, so every rule below is read as IPv4.
constexpr ProbeFlow kFlow{0x0a5d0001, 1000};  // to 10.93.0.1 from uid 1000

// Takes the fib_rule_hdr fields in order: family, dst_len, src_len, tos, table, two reserved
// bytes, action, flags. The header's table field is one byte, so a larger table must come as
// FRA_TABLE.
fib_rule_hdr RuleHead(uint8_t action, uint8_t dstLen = 0, uint8_t table = 0, uint32_t flags = 0) {
  return fib_rule_hdr{AF_INET, dstLen, 0, 0, table, 0, 0, action, flags};
}

// Each selector of `ip rule` against the probe's flow.
TEST(ParseRule, SelectorsAgainstTheProbesFlow) {
  using Attrs = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
  struct Row {
    const char* name;
    fib_rule_hdr head;
    Attrs attrs;
    bool matches;
  };
  auto prio = [](uint32_t p) { return std::pair<uint16_t, std::vector<uint8_t>>{FRA_PRIORITY, RawBytes(p)}; };
  const Row rows[] = {
      {"from all", RuleHead(FR_ACT_TO_TBL, 0, 254), {prio(32766)}, true},
      {"to 10.93.0.0/24", RuleHead(FR_ACT_PROHIBIT, 24), {prio(5), {FRA_DST, Be32(0x0a5d0000)}}, true},
      {"to 10.94.0.0/24", RuleHead(FR_ACT_PROHIBIT, 24), {prio(5), {FRA_DST, Be32(0x0a5e0000)}}, false},
      {"not to 10.94.0.0/24", RuleHead(FR_ACT_PROHIBIT, 24, 0, FIB_RULE_INVERT), {{FRA_DST, Be32(0x0a5e0000)}}, true},
      {"from 10.9.0.1 (no source yet)", RuleHead(FR_ACT_PROHIBIT), {{FRA_SRC, Be32(0x0a090001)}}, true},
      {"ipproto icmp", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_IP_PROTO, {IPPROTO_ICMP}}}, true},
      {"ipproto tcp", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_IP_PROTO, {IPPROTO_TCP}}}, false},
      {"iif lo", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_IIFNAME, {'l', 'o', 0}}}, true},
      {"iif vd0", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_IIFNAME, {'v', 'd', '0', 0}}}, false},
      {"oif vd0", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_OIFNAME, {'v', 'd', '0', 0}}}, false},
      {"fwmark 0x1", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_FWMARK, RawBytes(uint32_t{1})}}, false},
      {"fwmark 0/0xff", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_FWMARK, RawBytes(uint32_t{0})}, {FRA_FWMASK, RawBytes(uint32_t{0xff})}}, true},
      {"uidrange 1000-1000", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_UID_RANGE, RawBytes(fib_rule_uid_range{1000, 1000})}}, true},
      {"uidrange 0-999", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_UID_RANGE, RawBytes(fib_rule_uid_range{0, 999})}}, false},
      {"dport 53", RuleHead(FR_ACT_TO_TBL, 0, 103), {{FRA_DPORT_RANGE, RawBytes(fib_rule_port_range{53, 53})}}, false},
      {"tos 0x10", fib_rule_hdr{AF_INET, 0, 0, 0x10, 103, 0, 0, FR_ACT_TO_TBL, 0}, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rule = ParseRule(NetlinkMessage(RTM_NEWRULE, row.head, row.attrs), kFlow);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(rule->matches, row.matches);
    // Every selector in these rows is one ParseRule knows.
    EXPECT_TRUE(rule->understood);
  }
  // The header names table 252 but FRA_TABLE says 1000, and the test expects 1000. The preference
  // comes from FRA_PRIORITY.
  auto main = ParseRule(NetlinkMessage(RTM_NEWRULE, RuleHead(FR_ACT_TO_TBL, 0, 252), {prio(32766), {FRA_TABLE, RawBytes(uint32_t{1000})}}), kFlow);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->preference, 32766u);
  EXPECT_EQ(main->table, 1000u);
  // A selector this reader does not know (a kernel newer than it).
  auto newer = ParseRule(NetlinkMessage(RTM_NEWRULE, RuleHead(FR_ACT_PROHIBIT), {{200, RawBytes(uint32_t{7})}}), kFlow);
  ASSERT_TRUE(newer);
  EXPECT_FALSE(newer->understood);
  // A rule header sent under a route message type is rejected by its type.
  EXPECT_FALSE(ParseRule(NetlinkMessage(RTM_NEWROUTE, RuleHead(FR_ACT_PROHIBIT), {}), kFlow));
}

// Argument order differs from PolicyRule's fields. Target comes last here and is moved ahead of
// matches. Understood is always true.
PolicyRule Rule(uint32_t pref, uint8_t action, bool matches, uint32_t table = 0, uint32_t target = 0) {
  return PolicyRule{pref, action, table, target, matches, true};
}

// The kernel's default rules and one more before main.
TEST(FindRefusingRule, RuleOrRoute) {
  // The kernel's default rules: local at 0, main at 32766, default at 32767, all matching every
  // flow.
  const PolicyRule local = Rule(0, FR_ACT_TO_TBL, true, RT_TABLE_LOCAL);
  const PolicyRule mainTable = Rule(32766, FR_ACT_TO_TBL, true, RT_TABLE_MAIN);
  const PolicyRule defaultTable = Rule(32767, FR_ACT_TO_TBL, true, RT_TABLE_DEFAULT);
  struct Row {
    const char* name;
    std::vector<PolicyRule> rules;
    int err;
    std::vector<std::pair<uint32_t, uint8_t>> routes;  // the tables' routes that cover the address
    std::optional<uint32_t> want;                     // the rule's preference
  };
  // A route of the refusing type in a table that an earlier matching rule looked in means the
  // route refused, not the rule; a route of another type does not. A rule whose action gives a
  // different errno is no answer: an unreachable rule gives ENETUNREACH, while EHOSTUNREACH comes
  // from an unreachable route. A goto to 200 skips the rule at 100, and a nop lets the walk go on.
  const Row rows[] = {
      {"prohibit rule", {local, Rule(100, FR_ACT_PROHIBIT, true), mainTable}, EACCES, {}, 100},
      {"it does not match: a prohibit route",
       {local, Rule(100, FR_ACT_PROHIBIT, false), mainTable}, EACCES, {{RT_TABLE_MAIN, RTN_PROHIBIT}}, std::nullopt},
      {"a prohibit route in a table before it",
       {local, Rule(50, FR_ACT_TO_TBL, true, 103), Rule(100, FR_ACT_PROHIBIT, true), mainTable}, EACCES,
       {{103, RTN_PROHIBIT}}, std::nullopt},
      {"the table before it has a blackhole route, not a prohibit one",
       {local, Rule(50, FR_ACT_TO_TBL, true, 103), Rule(100, FR_ACT_PROHIBIT, true), mainTable}, EACCES,
       {{103, RTN_BLACKHOLE}}, 100},
      {"a blackhole route in main, the rule after it",
       {local, mainTable, Rule(40000, FR_ACT_BLACKHOLE, true), defaultTable}, EINVAL, {{RT_TABLE_MAIN, RTN_BLACKHOLE}},
       std::nullopt},
      {"blackhole rule after main", {local, mainTable, Rule(40000, FR_ACT_BLACKHOLE, true), defaultTable}, EINVAL, {},
       40000},
      {"another action's errno", {local, Rule(100, FR_ACT_BLACKHOLE, true), mainTable}, EACCES, {}, std::nullopt},
      {"unreachable rule", {local, Rule(100, FR_ACT_UNREACHABLE, true), mainTable}, ENETUNREACH, {}, 100},
      {"an unreachable route is EHOSTUNREACH", {local, Rule(100, FR_ACT_UNREACHABLE, true), mainTable}, EHOSTUNREACH,
       {}, std::nullopt},
      {"goto past it", {local, Rule(10, FR_ACT_GOTO, true, 0, 200), Rule(100, FR_ACT_PROHIBIT, true),
                        Rule(200, FR_ACT_PROHIBIT, true), mainTable}, EACCES, {}, 200},
      {"nop", {local, Rule(10, FR_ACT_NOP, true), Rule(100, FR_ACT_PROHIBIT, true), mainTable}, EACCES, {}, 100},
      {"no rule refuses: no route", {local, mainTable, defaultTable}, ENETUNREACH, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stands in for the kernel's filtered dump. It answers true only for a (table, type) pair
    // listed in the row.
    auto holds = [&row](uint32_t table, uint8_t type) {
      for (auto [t, ty] : row.routes) {
        if (t == table && ty == type) return true;
      }
      return false;
    };
    auto got = FindRefusingRule(row.rules, row.err, holds);
    // Presence is compared first, so the preference is only read when a rule was found.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(got->preference, *row.want);
    }
  }
  // A rule on the way that this reader does not understand: no claim.
  std::vector<PolicyRule> unknown = {local, Rule(50, FR_ACT_TO_TBL, true, 103), Rule(100, FR_ACT_PROHIBIT, true)};
  // The rule at 50 sends the lookup to table 103 but is not understood. The prohibit rule after it
  // therefore yields nothing, even though holds says 103 has no route.
  unknown[1].understood = false;
  EXPECT_FALSE(FindRefusingRule(unknown, EACCES, [](uint32_t, uint8_t) { return false; }));
}

// The test's own network namespace always has its loopback route. Without
// policy rules of its own the kernel keeps the local table merged into the
// main one, and says main, as `ip route get 127.0.0.1` does.
TEST(LookUpKernelRoute, Loopback) {
  // A live lookup. Unlike ParseRouteReply, LookUpKernelRoute names the interface, so the text says
  // "dev lo" rather than "if1".
  RouteLookup got = LookUpKernelRoute(0x7f000001);
  ASSERT_TRUE(got.route) << got.failure << " " << got.err;
  EXPECT_EQ(FormatKernelRoute(0x7f000001, got), "kernel route to 127.0.0.1: local dev lo src 127.0.0.1");
}

}  // namespace
}  // namespace vtlink
