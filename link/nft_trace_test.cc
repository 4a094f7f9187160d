// The probe's nftables trace against the real kernel, in a pair of network
// namespaces of the test's own (needs root and nft).
#include "link/nft_trace.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "support/logger.h"
#include "trace/test_netns.h"

namespace vtlink {
namespace {

using trace::testing::Addr;
using trace::testing::Addr6;
using trace::testing::NetnsPair;
using trace::testing::SendEcho;
using trace::testing::SendEcho6;

// nft run in the calling thread's namespace, as the daemon's runner runs it.
support::Status RunNft(const std::vector<std::string>& args, const std::function<bool(std::string_view)>& sink) {
  std::string cmd = "nft";
  for (const std::string& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return support::Fail("popen");
  char buf[512];
  bool more = true;
  size_t n;
  while (more && (n = std::fread(buf, 1, sizeof buf, p)) > 0) more = sink({buf, n});
  int status = ::pclose(p);
  if (more && status != 0) return support::Fail(cmd + ": failed");
  return {};
}

// The namespaces of a trace test, a probe with the trace around it, and
// the tables nft lists in A.
class NetnsTraceTest : public ::testing::Test {
 protected:
  // In namespace A: the trace start starts, the echo send sends; the
  // trace's findings.
  std::vector<std::string> ProbeWithTrace(const std::function<std::unique_ptr<NftTrace>()>& start,
                                          const std::function<void()>& send) {
    return NetnsPair::In(ns_.a(), [&] {
      auto t = start();
      EXPECT_TRUE(t);
      if (!t) return std::vector<std::string>{};
      send();
      return t->Finish();
    });
  }
  std::string Tables() {
    return NetnsPair::In(ns_.a(), [] {
      std::string out;
      (void)RunNft({"list", "tables"}, [&](std::string_view p) {
        out.append(p);
        return true;
      });
      return out;
    });
  }

  NetnsPair ns_;
};

class NftTraceTest : public NetnsTraceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(ns_.A("nft -f - <<'EOF'\n"
                      "table inet vt {\n"
                      "  chain output { type filter hook output priority 0; policy accept;\n"
                      "    ip daddr 10.99.0.2 icmp type echo-request icmp id 0x1111 counter drop\n"
                      "  }\n"
                      "  chain input { type filter hook input priority 0; policy drop;\n"
                      "    icmp type echo-reply icmp id 0x3333 accept\n"
                      "  }\n"
                      "}\n"
                      "EOF"));
  }
  // One probe with the trace around it, in namespace A: the findings.
  std::vector<std::string> Probe(uint16_t id) {
    return ProbeWithTrace([&] { return StartNftTrace(Addr("10.99.0.2"), id, RunNft); },
                          [&] { SendEcho(Addr("10.99.0.2"), id, 300); });
  }
};

TEST_F(NftTraceTest, TheVerdictThatStoppedTheProbe) {
  // The request dropped by a rule with a counter; the reply dropped by the
  // input chain's policy; a probe that the input chain accepts.
  EXPECT_EQ(Probe(0x1111), (std::vector<std::string>{
                               "nft table inet vt chain output: ip daddr 10.99.0.2 icmp type echo-request icmp id "
                               "4369 counter drop (packets 1)"}));
  EXPECT_EQ(Probe(0x2222), (std::vector<std::string>{"nft table inet vt chain input: policy drop"}));
  EXPECT_TRUE(Probe(0x3333).empty());
  EXPECT_EQ(Tables(), "table inet vt\n");
}

// Two traces at once: each sees its own probe only, though both probes
// pass the same chains and each socket gets every event.
TEST_F(NftTraceTest, TwoProbesAtOnceSeeTheirOwn) {
  NetnsPair::In(ns_.a(), [&] {
    auto dropped = StartNftTrace(Addr("10.99.0.2"), 0x1111, RunNft);
    auto answered = StartNftTrace(Addr("10.99.0.2"), 0x3333, RunNft);
    EXPECT_TRUE(dropped && answered);
    if (!dropped || !answered) return 0;
    SendEcho(Addr("10.99.0.2"), 0x1111, 0);
    SendEcho(Addr("10.99.0.2"), 0x3333, 300);
    EXPECT_TRUE(answered->Finish().empty());
    EXPECT_EQ(dropped->Finish().size(), 1u);
    return 0;
  });
  EXPECT_EQ(Tables(), "table inet vt\n");
}

// A round's probes share one table and one socket: each sees its own
// verdicts, in the order given.
TEST_F(NftTraceTest, ARoundOfProbesSharesOneTable) {
  auto found = NetnsPair::In(ns_.a(), [&] {
    const TracedProbe probes[] = {{Addr("10.99.0.2"), 0x3333}, {Addr("10.99.0.2"), 0x1111}, {Addr("10.99.0.2"), 0x2222}};
    auto t = StartNftRoundTrace(probes, RunNft);
    EXPECT_TRUE(t);
    if (!t) return std::vector<std::vector<std::string>>{};
    SendEcho(Addr("10.99.0.2"), 0x1111, 0);
    SendEcho(Addr("10.99.0.2"), 0x2222, 0);
    SendEcho(Addr("10.99.0.2"), 0x3333, 300);
    return t->Finish();
  });
  EXPECT_EQ(found, (std::vector<std::vector<std::string>>{
                       {},
                       {"nft table inet vt chain output: ip daddr 10.99.0.2 icmp type echo-request icmp id 4369 "
                        "counter drop (packets 1)"},
                       {"nft table inet vt chain input: policy drop"}}));
  EXPECT_EQ(Tables(), "table inet vt\n");

  // The most a round holds, in several batches.
  auto many = NetnsPair::In(ns_.a(), [&] {
    std::vector<TracedProbe> probes;
    for (uint16_t id = 0x5000; id < 0x5000 + 64; id++) probes.push_back({Addr("10.99.0.2"), id});
    probes.back().echoId = 0x1111;
    auto t = StartNftRoundTrace(probes, RunNft);
    EXPECT_TRUE(t);
    if (!t) return std::vector<std::vector<std::string>>{};
    SendEcho(Addr("10.99.0.2"), 0x1111, 0);
    return t->Finish();
  });
  ASSERT_EQ(many.size(), 64u);
  EXPECT_TRUE(many[0].empty());
  EXPECT_EQ(many[63].size(), 1u);
}

// A trace dropped unfinished removes its table too; one a killed daemon
// left is removed by the next start.
TEST_F(NftTraceTest, NoTableStaysBehind) {
  NetnsPair::In(ns_.a(), [&] {
    auto t = StartNftTrace(Addr("10.99.0.2"), 0x4444, RunNft);
    EXPECT_TRUE(t);
    return 0;
  });
  EXPECT_EQ(Tables(), "table inet vt\n");
  ASSERT_TRUE(ns_.A("nft add table ip vantoreld_probe_00000000deadbeef"));
  ASSERT_TRUE(ns_.A("nft add table ip vantoreld_probe_x"));
  ASSERT_TRUE(ns_.A("nft add table inet vantoreld_probe_other_family"));
  NetnsPair::In(ns_.a(), [] {
    RemoveLeftTraceTables();
    return 0;
  });
  EXPECT_EQ(Tables(), "table inet vt\ntable inet vantoreld_probe_other_family\n");
}

// The IPv6 probe's trace: namespaces with IPv6 on their link (and, for the
// reverse-path case, a second link that B answers over).
class NftTrace6Test : public NetnsTraceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(ns_.Ipv6());
  }
  std::vector<std::string> Probe(uint16_t id) {
    return ProbeWithTrace([&] { return StartNftTrace6(Addr6("2001:db8:99::2"), id, RunNft); },
                          [&] { SendEcho6(Addr6("2001:db8:99::2"), id, 300); });
  }
};

TEST_F(NftTrace6Test, TheVerdictThatStoppedTheProbe) {
  // An ip6 table's rule drops the request to 0x1111; an inet table's input
  // policy drops every reply but 0x3333's.
  ASSERT_TRUE(ns_.A("nft -f - <<'EOF'\n"
                    "table ip6 vt6 {\n"
                    "  chain output { type filter hook output priority 0; policy accept;\n"
                    "    icmpv6 type echo-request icmpv6 id 0x1111 counter drop\n"
                    "  }\n"
                    "}\n"
                    "table inet vt {\n"
                    "  chain input { type filter hook input priority 0; policy drop;\n"
                    "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n"
                    "    icmpv6 type echo-reply icmpv6 id 0x3333 accept\n"
                    "  }\n"
                    "}\n"
                    "EOF"));
  EXPECT_EQ(Probe(0x1111), (std::vector<std::string>{
                               "nft table ip6 vt6 chain output: icmpv6 type echo-request icmpv6 id 4369 counter drop "
                               "(packets 1)"}));
  EXPECT_EQ(Probe(0x2222), (std::vector<std::string>{"nft table inet vt chain input: policy drop"}));
  EXPECT_TRUE(Probe(0x3333).empty());
  EXPECT_EQ(Tables(), "table ip6 vt6\ntable inet vt\n");

  // The same three as one round.
  auto round = NetnsPair::In(ns_.a(), [&] {
    const TracedProbe6 probes[] = {{Addr6("2001:db8:99::2"), 0x3333}, {Addr6("2001:db8:99::2"), 0x1111},
                                   {Addr6("2001:db8:99::2"), 0x2222}};
    auto t = StartNftRoundTrace6(probes, RunNft);
    EXPECT_TRUE(t);
    if (!t) return std::vector<std::vector<std::string>>{};
    SendEcho6(Addr6("2001:db8:99::2"), 0x1111, 0);
    SendEcho6(Addr6("2001:db8:99::2"), 0x2222, 0);
    SendEcho6(Addr6("2001:db8:99::2"), 0x3333, 300);
    return t->Finish();
  });
  EXPECT_EQ(round, (std::vector<std::vector<std::string>>{
                       {},
                       {"nft table ip6 vt6 chain output: icmpv6 type echo-request icmpv6 id 4369 counter drop "
                        "(packets 2)"},
                       {"nft table inet vt chain input: policy drop"}}));
  EXPECT_EQ(Tables(), "table ip6 vt6\ntable inet vt\n");
}

// B answers over its second link, where A's reverse-path rule finds no
// route back to B: the rule drops the reply.
TEST_F(NftTrace6Test, AReversePathRuleDropsTheReply) {
  ASSERT_TRUE(ns_.SecondLink());
  ASSERT_TRUE(ns_.B("sh -c 'ip -6 neigh add 2001:db8:99::1 dev b1 nud permanent lladdr "
                    "$(ip netns exec " + ns_.a() + " cat /sys/class/net/a1/address)'"));
  ASSERT_TRUE(ns_.B("ip -6 route add 2001:db8:99::1/128 dev b1"));
  ASSERT_TRUE(ns_.A("nft -f - <<'EOF'\n"
                    "table inet rp {\n"
                    "  chain prerouting { type filter hook prerouting priority -300;\n"
                    "    fib saddr . iif oif missing drop\n"
                    "  }\n"
                    "}\n"
                    "EOF"));
  EXPECT_EQ(Probe(0x1111),
            (std::vector<std::string>{"nft table inet rp chain prerouting: fib saddr . iif oif missing drop"}));
}

// B rejects the request; A drops the error that quotes it: the error is
// the probe's, though it carries no echo identifier of its own.
TEST_F(NftTrace6Test, AnErrorQuotingTheRequest) {
  ASSERT_TRUE(ns_.B("nft add table ip6 r"));
  ASSERT_TRUE(ns_.B("nft add chain ip6 r i '{ type filter hook input priority 0; }'"));
  ASSERT_TRUE(ns_.B("nft add rule ip6 r i icmpv6 type echo-request reject with icmpv6 type admin-prohibited"));
  ASSERT_TRUE(ns_.A("nft add table ip6 f"));
  ASSERT_TRUE(ns_.A("nft add chain ip6 f i '{ type filter hook input priority 0; }'"));
  ASSERT_TRUE(ns_.A("nft add rule ip6 f i icmpv6 type destination-unreachable drop"));
  EXPECT_EQ(Probe(0x1111),
            (std::vector<std::string>{"nft table ip6 f chain i: icmpv6 type destination-unreachable drop"}));
}

// Leftover tables of both families of the probe's are removed; others stay.
TEST_F(NftTrace6Test, NoTableStaysBehind) {
  NetnsPair::In(ns_.a(), [&] {
    auto t = StartNftTrace6(Addr6("2001:db8:99::2"), 0x4444, RunNft);
    EXPECT_TRUE(t);
    return 0;
  });
  EXPECT_EQ(Tables(), "");
  ASSERT_TRUE(ns_.A("nft add table ip6 vantoreld_probe_00000000deadbeef"));
  ASSERT_TRUE(ns_.A("nft add table ip vantoreld_probe_00000000deadbeef"));
  ASSERT_TRUE(ns_.A("nft add table inet vantoreld_probe_other_family"));
  NetnsPair::In(ns_.a(), [] {
    RemoveLeftTraceTables();
    return 0;
  });
  EXPECT_EQ(Tables(), "table inet vantoreld_probe_other_family\n");
}

}  // namespace
}  // namespace vtlink
