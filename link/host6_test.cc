/*
 * Tests the IPv6 host checks at two levels. The pure parsers and judges are fed hand-built
 * rtnetlink messages and address tables; the live readers run inside namespace A of a veth-joined
 * namespace pair. The parser tests check the decoded fields, and also the refusals for a wrong
 * family, a wrong type, a missing attribute and truncated bytes. In the namespace tests each shell
 * command changes state that the following expectations read, so the steps within a test cannot be
 * reordered.
 */
#include "link/host6.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/testing.h"
#include "trace/test_netns.h"

namespace vtlink {
namespace {

using trace::testing::NetnsPair;
using support::testutil::NetlinkMessage;

// Parses text with inet_pton; bad text records a non-fatal failure and leaves the result all
// zeros.
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}
// Copies the 16 address bytes into a vector, the payload form NetlinkMessage takes for an
// attribute.
std::vector<uint8_t> Bytes(const std::array<uint8_t, 16>& a) { return {a.begin(), a.end()}; }

// Scope defaults to 0; the live link-local case passes the interface index of a0 as the scope.
support::Address Target(const char* text, uint32_t scope = 0) {
  support::Address a;
  a.family = AF_INET6;
  a.v6 = V6(text);
  a.scope = scope;
  return a;
}

// Names at the limits: "abcdefghijklmno" is 15 bytes and passes, one more byte fails, and "../all"
// shows that path pieces are refused.
TEST(PlainInterfaceName, Names) {
  for (const char* ok : {"eth0", "a0", "veth-x_1.2", "abcdefghijklmno"}) EXPECT_TRUE(PlainInterfaceName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../all", "a/b", "a b", "eth0:1", "abcdefghijklmnop", "a\n"}) {
    EXPECT_FALSE(PlainInterfaceName(bad)) << bad;
  }
}

TEST(ParseAddress6Message, FlagsWordAndBrokenMessages) {
  ifaddrmsg head{AF_INET6, 64, IFA_F_TENTATIVE, RT_SCOPE_UNIVERSE, 3};
  uint32_t flags = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_NOPREFIXROUTE;  // past the low 8 bits
  std::vector<uint8_t> word(4);
  std::memcpy(word.data(), &flags, 4);
  auto got = ParseAddress6Message(NetlinkMessage(RTM_NEWADDR, head, {{IFA_ADDRESS, Bytes(V6("2001:db8::1"))}, {IFA_FLAGS, word}}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->address, V6("2001:db8::1"));
  EXPECT_EQ((*got)->ifindex, 3);
  EXPECT_EQ((*got)->flags, flags);

  // Another family is not an error: the result succeeds but holds nullopt.
  head.ifa_family = AF_INET;
  auto v4 = ParseAddress6Message(NetlinkMessage(RTM_NEWADDR, head, {}));
  ASSERT_TRUE(v4);
  EXPECT_FALSE(*v4);
  head.ifa_family = AF_INET6;
  // An IPv6 message without IFA_ADDRESS is an error, not an empty result.
  EXPECT_FALSE(ParseAddress6Message(NetlinkMessage(RTM_NEWADDR, head, {})));  // no address
  EXPECT_FALSE(ParseAddress6Message(NetlinkMessage(RTM_NEWLINK, head, {{IFA_ADDRESS, Bytes(V6("::1"))}})));
  auto cut = NetlinkMessage(RTM_NEWADDR, head, {{IFA_ADDRESS, Bytes(V6("2001:db8::1"))}});
  // Truncation to the header plus 4 bytes cuts into the ifaddrmsg body, while nlmsg_len still
  // claims the full length.
  cut.resize(NLMSG_HDRLEN + 4);
  EXPECT_FALSE(ParseAddress6Message(cut));
}

TEST(JudgeSourceAddress, Cases) {
  auto addr = [](const char* text, int ifindex, uint8_t scope, uint32_t flags = 0) {
    return Address6{V6(text), ifindex, scope, flags};
  };
  const Address6 loopback = addr("::1", 1, RT_SCOPE_HOST);
  const Address6 ll = addr("fe80::a", 3, RT_SCOPE_LINK);
  const Address6 global = addr("2001:db8::1", 3, RT_SCOPE_UNIVERSE);
  const Address6 otherGlobal = addr("2001:db8:f::1", 4, RT_SCOPE_UNIVERSE);
  // The dadfailed flags carry TENTATIVE as well, so the rows expecting "is dadfailed" show that
  // DADFAILED is judged before TENTATIVE.
  const uint32_t tentative = IFA_F_TENTATIVE, dadfailed = IFA_F_TENTATIVE | IFA_F_DADFAILED;
  struct Row {
    const char* name;
    std::vector<Address6> addresses;
    const char* target;
    const char* want;  // nullptr: no finding
  };
  // Every row judges for oif 3, named "a0". The "dadfailed here, tentative elsewhere" row shows
  // that a stuck address on oif is named before one listed earlier on another interface.
  const Row rows[] = {
      {"global target, global address", {loopback, ll, global}, "2001:db8:1::5", nullptr},
      {"global target, global address on another interface", {loopback, ll, otherGlobal}, "2001:db8:1::5", nullptr},
      {"global target, only link-local and loopback", {loopback, ll}, "2001:db8:1::5",
       "no usable IPv6 source address on a0"},
      {"global target, tentative", {loopback, ll, addr("2001:db8::1", 3, RT_SCOPE_UNIVERSE, tentative)},
       "2001:db8:1::5", "source address 2001:db8::1 on a0 is tentative"},
      {"global target, optimistic is usable",
       {addr("2001:db8::1", 3, RT_SCOPE_UNIVERSE, tentative | IFA_F_OPTIMISTIC)}, "2001:db8:1::5", nullptr},
      {"global target, dadfailed here, tentative elsewhere",
       {addr("2001:db8:f::1", 4, RT_SCOPE_UNIVERSE, tentative), addr("2001:db8::1", 3, RT_SCOPE_UNIVERSE, dadfailed)},
       "2001:db8:1::5", "source address 2001:db8::1 on a0 is dadfailed"},
      {"global target, stuck only elsewhere", {addr("2001:db8:f::1", 4, RT_SCOPE_UNIVERSE, dadfailed)},
       "2001:db8:1::5", "source address 2001:db8:f::1 on b9 is dadfailed"},
      {"link-local target, link-local address", {ll}, "fe80::9", nullptr},
      {"link-local target, only a global one", {global}, "fe80::9", "no usable IPv6 source address on a0"},
      {"link-local target, link-local on another interface", {addr("fe80::b", 4, RT_SCOPE_LINK)}, "fe80::9",
       "no usable IPv6 source address on a0"},
      {"link-local target, tentative", {addr("fe80::a", 3, RT_SCOPE_LINK, tentative)}, "fe80::9",
       "source address fe80::a on a0 is tentative"},
  };
  // Interface 4 reads as "b9" and any other index as "ifN". Because every expected text for index
  // 3 says "a0", the dev argument, not nameOf, must name oif.
  auto nameOf = [](int index) { return index == 4 ? std::string("b9") : "if" + std::to_string(index); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = JudgeSourceAddress(row.addresses, 3, "a0", Target(row.target), nameOf);
    if (row.want == nullptr) {
      // gtest evaluates the streamed message only when the check fails, so *got is read only when
      // a finding exists.
      EXPECT_FALSE(got) << *got;
    } else {
      // value_or("(none)") turns a missing finding into a readable mismatch instead of an empty
      // string.
      EXPECT_EQ(got.value_or("(none)"), row.want);
    }
  }
}

TEST(ParseNeighbourReply, EntriesAndJudgement) {
  const auto hop = V6("fe80::1");
  // Each entry is an RTM_NEWNEIGH on ifindex 3 for hop, with only the NUD state varying.
  auto entry = [&](uint16_t state) {
    return ParseNeighbourReply(NetlinkMessage(RTM_NEWNEIGH, ndmsg{AF_INET6, 0, 0, 3, state, 0, 0}, {{NDA_DST, Bytes(hop)}}));
  };
  struct Row {
    uint16_t state;
    const char* want;
  };
  // Only FAILED and INCOMPLETE give a finding; STALE, DELAY and PROBE count as usable, as do
  // REACHABLE, PERMANENT and NOARP.
  const Row rows[] = {
      {NUD_FAILED, "neighbour fe80::1 on a0 is FAILED"}, {NUD_INCOMPLETE, "neighbour fe80::1 on a0 is INCOMPLETE"},
      {NUD_REACHABLE, nullptr}, {NUD_STALE, nullptr}, {NUD_DELAY, nullptr}, {NUD_PROBE, nullptr},
      {NUD_PERMANENT, nullptr}, {NUD_NOARP, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    auto got = entry(row.state);
    ASSERT_TRUE(got && *got);
    auto text = JudgeNeighbour(*got, hop, "a0");
    EXPECT_EQ(text.value_or(""), row.want == nullptr ? "" : row.want);
  }

  // Builds an NLMSG_ERROR by hand: an nlmsghdr whose length covers the whole buffer, followed by
  // an nlmsgerr. An error of -ENOENT must parse as success with no entry.
  std::vector<uint8_t> err(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
  nlmsghdr h{static_cast<uint32_t>(err.size()), NLMSG_ERROR, 0, 1, 0};
  nlmsgerr e{};
  e.error = -ENOENT;
  std::memcpy(err.data(), &h, sizeof h);
  std::memcpy(err.data() + NLMSG_HDRLEN, &e, sizeof e);
  auto none = ParseNeighbourReply(err);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(JudgeNeighbour(*none, hop, "a0").value_or(""), "no neighbour entry for fe80::1 on a0");
  // Any other negative error, here -EINVAL, is a parse failure rather than "no entry".
  e.error = -EINVAL;
  std::memcpy(err.data() + NLMSG_HDRLEN, &e, sizeof e);
  EXPECT_FALSE(ParseNeighbourReply(err));
  // A neighbour message without NDA_DST is refused, and 7 bytes cannot even hold an nlmsghdr.
  EXPECT_FALSE(ParseNeighbourReply(NetlinkMessage(RTM_NEWNEIGH, ndmsg{AF_INET6, 0, 0, 3, NUD_FAILED, 0, 0}, {})));
  EXPECT_FALSE(ParseNeighbourReply(std::vector<uint8_t>(7)));
}

// The host's own state in a pair of namespaces joined by a veth link.
class Host6Netns : public ::testing::Test {
 protected:
  // Asserting here stops each test of the fixture when the namespace pair could not be made.
  void SetUp() override { ASSERT_TRUE(ns_.ok()); }
  // Runs fn inside namespace A and returns its value, so /proc and rtnetlink reads see A's
  // interfaces.
  template <typename Fn>
  auto InA(Fn fn) {
    return NetnsPair::In(ns_.a(), fn);
  }
  NetnsPair ns_;
};

TEST_F(Host6Netns, Ipv6Disabled) {
  using Found = std::optional<std::string>;
  EXPECT_EQ(InA([] { return Ipv6Disabled("a0"); }), Found());
  // Disabling a0 alone must be reported under a0's own key.
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.a0.disable_ipv6=1"));
  EXPECT_EQ(InA([] { return Ipv6Disabled("a0"); }), Found("IPv6 is disabled on a0 (net.ipv6.conf.a0.disable_ipv6 = 1)"));
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.a0.disable_ipv6=0"));
  // An empty dev reads the "all" key, which is 0 at this point.
  EXPECT_EQ(InA([] { return Ipv6Disabled(""); }), Found());
  // Writing "all" sets every interface; one set back has IPv6 again.
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"));
  EXPECT_EQ(InA([] { return Ipv6Disabled("a0"); }), Found("IPv6 is disabled on a0 (net.ipv6.conf.a0.disable_ipv6 = 1)"));
  EXPECT_EQ(InA([] { return Ipv6Disabled(""); }), Found("IPv6 is disabled on all (net.ipv6.conf.all.disable_ipv6 = 1)"));
  // Only a0 is set back, so "all" stays 1 while a0 is reported clear.
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.a0.disable_ipv6=0"));
  EXPECT_EQ(InA([] { return Ipv6Disabled("a0"); }), Found());
  // A name that is no interface's is never put in a path.
  EXPECT_EQ(InA([] { return Ipv6Disabled("../../ipv4/conf/all"); }), Found());
}

TEST_F(Host6Netns, SourceAddresses) {
  using Found = std::optional<std::string>;
  const auto global = [] { return SourceAddressProblem("a0", Target("2001:db8:1::5")); };
  // With nodad, fe80::a is usable at once, yet a global target still finds no usable source.
  ASSERT_TRUE(ns_.A("ip -6 addr add fe80::a/64 dev a0 nodad"));
  EXPECT_EQ(InA(global), Found("no usable IPv6 source address on a0"));
  // The scope is looked up inside the lambda, so the index comes from namespace A.
  EXPECT_EQ(InA([] { return SourceAddressProblem("a0", Target("fe80::9", ::if_nametoindex("a0"))); }), Found());

  // Added without nodad on an interface whose link is up: tentative while
  // duplicate address detection runs (a second at least).
  ASSERT_TRUE(ns_.A("ip -6 addr add 2001:db8::1/64 dev a0"));
  EXPECT_EQ(InA(global), Found("source address 2001:db8::1 on a0 is tentative"));

  // The peer holds 2001:db8::2: detection fails for A's copy.
  ASSERT_TRUE(ns_.B("ip -6 addr add 2001:db8::2/64 dev b0 nodad"));
  // The peer already holds 2001:db8::2 on the link, so duplicate address detection for A's copy
  // fails.
  ASSERT_TRUE(ns_.A("ip -6 addr add 2001:db8::2/64 dev a0"));
  // Polls at most 50 times 100 ms, until a dadfailed address shows and 2001:db8::1 is no longer
  // tentative. After the last try the loop just ends and the expectations below report.
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ns_.A("sh -c 'ip -6 addr show dev a0 | grep -q dadfailed'") &&
        !ns_.A("sh -c 'ip -6 addr show dev a0 | grep 2001:db8::1 | grep -q tentative'")) {
      break;
    }
  }
  // 2001:db8::1 is usable by now.
  EXPECT_EQ(InA(global), Found());
  // Once the usable global address is gone, only the dadfailed 2001:db8::2 is left to be named.
  ASSERT_TRUE(ns_.A("ip -6 addr del 2001:db8::1/64 dev a0"));
  EXPECT_EQ(InA(global), Found("source address 2001:db8::2 on a0 is dadfailed"));
}

TEST_F(Host6Netns, RouterAdvertisementsIgnored) {
  using Found = std::vector<std::string>;
  EXPECT_EQ(InA([] { return RouterAdvertisementsIgnored(); }), Found());
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.a0.forwarding=1 net.ipv6.conf.a0.accept_ra=1"));
  EXPECT_EQ(InA([] { return RouterAdvertisementsIgnored(); }),
            Found{"a0 ignores router advertisements (forwarding = 1, accept_ra = 1)"});
  // accept_ra = 2 is not reported; only the value 1 together with forwarding = 1 is.
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.a0.accept_ra=2"));
  EXPECT_EQ(InA([] { return RouterAdvertisementsIgnored(); }), Found());
  ASSERT_TRUE(ns_.A("sysctl -qw net.ipv6.conf.a0.accept_ra=1"));
  ASSERT_TRUE(ns_.A("ip link set a0 down"));  // only interfaces that are up
  EXPECT_EQ(InA([] { return RouterAdvertisementsIgnored(); }), Found());
}

TEST_F(Host6Netns, Neighbours) {
  // Sets four entries in different NUD states; fe80::6 gets none, so it must give "no neighbour
  // entry".
  ASSERT_TRUE(ns_.A("sh -c 'ip -6 neigh add fe80::7 dev a0 nud failed && ip -6 neigh add fe80::8 dev a0 nud incomplete && "
                    "ip -6 neigh add fe80::9 dev a0 lladdr 02:00:00:00:00:09 nud stale && "
                    "ip -6 neigh add 2001:db8::9 dev a0 lladdr 02:00:00:00:00:0a nud permanent'"));
  struct Row {
    const char* hop;
    const char* want;
  };
  const Row rows[] = {
      {"fe80::7", "neighbour fe80::7 on a0 is FAILED"},
      {"fe80::8", "neighbour fe80::8 on a0 is INCOMPLETE"},
      {"fe80::9", ""},
      {"2001:db8::9", ""},
      {"fe80::6", "no neighbour entry for fe80::6 on a0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hop);
    // if_nametoindex runs inside the lambda, so the index is the one a0 has in namespace A.
    auto got = InA([&] { return NeighbourProblem(V6(row.hop), static_cast<int>(::if_nametoindex("a0")), "a0"); });
    EXPECT_EQ(got.value_or(""), row.want);
  }
}

}  // namespace
}  // namespace vtlink
