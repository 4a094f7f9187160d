// Path detection of IPv6 addresses through the real daemon: its namespace
// joined to a peer that routes for it from a link-local address, real
// routes, policy rules, ip6tables and nftables rules and interface settings,
// and the ICMPv6 probe on the wire. Most probes wait for an answer, so the
// calls of one topology run at once.
#include <arpa/inet.h>
#include <sched.h>

#include <algorithm>
#include <future>
#include <regex>
#include <sstream>

#include "tests/e2e_net.h"

namespace e2e {
namespace {

DaemonOptions Options() {
  DaemonOptions o;
  o.config = QuietConfig({{"route", "3600"}, {"sysctl", "3600"}, {"iptables", "3600"}});
  o.sysctlDefault = "net.ipv4.conf.all.rp_filter = 0\n";
  return o;
}

// Detect with DetectMsg.address (and dip, where set), read to its end.
DetectResult CallDetect6(const std::shared_ptr<grpc::Channel>& channel, const std::string& address,
                         bool explain = false, uint32_t dip = 0) {
  rpc::DetectMsg msg;
  msg.set_dip(dip);
  msg.set_address(address);
  msg.set_explain(explain);
  return CallDetectMsg(channel, msg);
}

// The findings of found without the kernel drops (only a daemon with the
// drop tracer sends them), renumbered.
std::vector<Found> WithoutDrops(const std::vector<Found>& found) {
  std::vector<Found> out;
  for (const Found& f : found) {
    if (f.mod != 33) out.push_back({static_cast<int32_t>(out.size() + 1), f.mod, f.detail});
  }
  return out;
}

std::string Of(const std::vector<Found>& found, uint32_t mod) {
  for (const Found& f : found) {
    if (f.mod == mod) return f.detail;
  }
  return "";
}

// Duplicate address detection off, so addresses are usable at once, unless
// a test turns it on for one interface.
const std::string kNoDad = "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";

// A daemon on 2001:db8:9::1/64 (vd0), and a peer on 2001:db8:9::2 and
// fe80::2 (vp0) that also holds 2001:db8:7::7 and more on its loopback and
// routes 2001:db8:7::/64 for the daemon: the daemon's route there is via
// fe80::2. IPv4 beside it: 10.9.0.1 and 10.9.0.2.
class Detect6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Start(Options()));
    InDaemonNet(d_, kNoDad);
    peer_.Run(kNoDad);
    std::string mac = peer_.Link(d_, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
    InDaemonNet(d_, "ip neigh replace 10.9.0.2 lladdr " + mac + " dev vd0 nud permanent && ip -6 addr add 2001:db8:9::1/64 dev vd0 nodad && "
                    "ip -6 route add 2001:db8:7::/64 via fe80::2 dev vd0");
    peer_.Run("ip -6 addr add 2001:db8:9::2/64 dev vp0 nodad && ip -6 addr add fe80::2/64 dev vp0 nodad && "
              "for a in 7 8 9 10 11 12; do ip -6 addr add 2001:db8:7::$a/128 dev lo; done && "
              "ip -6 addr add 2001:db8:c1::7/128 dev lo && ip -6 addr add 2001:db8:f::7/128 dev lo");
    channel_ = d_.NewChannel();
    second_ = d_.NewChannel();
  }

  // Calls Detect for each of requests at once; the results in their order.
  std::vector<DetectResult> AtOnce(const std::vector<std::pair<std::string, bool>>& requests) {
    std::vector<std::future<DetectResult>> calls;
    for (const auto& [address, explain] : requests) {
      // The two connections the daemon serves at a time, each with at
      // most the 8 calls it runs at once.
      auto channel = calls.size() % 2 == 0 ? channel_ : second_;
      calls.push_back(std::async(std::launch::async, [channel, address, explain] {
        return CallDetect6(channel, address, explain);
      }));
    }
    std::vector<DetectResult> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  }

  Daemon d_;
  Peer peer_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<grpc::Channel> second_;
};

const std::string kVia = "Destination[2001:db8:7::/64]    Gateway[fe80::2]    Iface[vd0]";
const std::string kLink = "Destination[2001:db8:9::/64]    Gateway[::]    Iface[vd0]";

TEST_F(Detect6Test, PathsThatWorkAndPathsThatDoNot) {
  InDaemonNet(d_,
              "ip -6 route add 2001:db8:c1::/64 via fe80::2 dev vd0 table 100 && "
              "ip -6 rule add to 2001:db8:c1::/64 lookup 100 && "
              "ip -6 route add blackhole 2001:db8:a1::/64 && ip -6 route add prohibit 2001:db8:a2::/64 && "
              "ip -6 route add unreachable 2001:db8:a3::/64 && "
              "ip -6 route add 2001:db8:b0::/44 via fe80::2 dev vd0 && "
              "ip -6 rule add to 2001:db8:b1::/64 blackhole pref 101 && "
              "ip -6 rule add to 2001:db8:b2::/64 prohibit pref 102 && "
              "ip -6 rule add to 2001:db8:b3::/64 unreachable pref 103");
  peer_.Run("ip6tables -A INPUT -d 2001:db8:7::8 -p ipv6-icmp -j REJECT --reject-with icmp6-adm-prohibited && "
            "ip6tables -A INPUT -d 2001:db8:7::9 -p ipv6-icmp -j REJECT --reject-with icmp6-port-unreachable");
  std::vector<DetectResult> r = AtOnce({
      {"2001:db8:7::7", false},     // 0: through the link-local router
      {"2001:db8:7::7", true},      // 1
      {"fe80::2%vd0", false},       // 2: the router itself
      {"2001:db8:9::77", false},    // 3: nobody answers neighbour discovery
      {"2001:db8:99::1", false},    // 4: no route
      {"2001:db8:99::1", true},     // 5
      {"2001:db8:c1::7", true},     // 6: only table 100 routes it
      {"2001:db8:7::8", false},     // 7: administratively prohibited
      {"2001:db8:7::9", false},     // 8: port unreachable
      {"2001:db8:a1::1", true},     // 9: blackhole route
      {"2001:db8:a2::1", true},     // 10: prohibit route
      {"2001:db8:a3::1", true},     // 11: unreachable route
      {"2001:db8:b1::1", true},     // 12: blackhole rule
      {"2001:db8:b2::1", true},     // 13: prohibit rule
      {"2001:db8:b3::1", true},     // 14: unreachable rule
      {"::ffff:10.9.0.2", false},   // 15: IPv4-mapped is IPv4
  });
  for (size_t i = 0; i < r.size(); i++) {
    ASSERT_TRUE(r[i].status.ok()) << i << ": " << r[i].status.error_message() << "\n" << d_.SelfLog();
  }

  EXPECT_EQ(r[0].found, (std::vector<Found>{{1, 26, kVia}, {2, 28, "recieve 2001:db8:7::7 icmp reply"}}));
  ASSERT_EQ(Mods(WithoutDrops(r[1].found)), (std::vector<uint32_t>{26, 35, 28}));
  // The kernel's route as `ip -6 route get` gives it in the same namespace.
  const std::string got = InDaemonNet(d_, "ip -6 route get 2001:db8:7::7 ipproto ipv6-icmp");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex(R"(via (\S+) dev (\S+) .*src (\S+))"))) << got;
  EXPECT_EQ(r[1].found[1].detail, "kernel route to 2001:db8:7::7: via " + m[1].str() + " dev " + m[2].str() +
                                      " src " + m[3].str());
  EXPECT_EQ(r[2].found.back(), (Found{2, 28, "recieve fe80::2%vd0 icmp reply"}));
  EXPECT_EQ(r[2].found.size(), 2u) << testing::PrintToString(r[2].found);

  // The host gives up on the neighbour after about 3 s.
  ASSERT_EQ(r[3].found.size(), 3u) << testing::PrintToString(r[3].found);
  EXPECT_EQ(r[3].found[0], (Found{1, 26, kLink}));
  EXPECT_TRUE(r[3].found[1] == (Found{2, 29, "destination 2001:db8:9::77 unreachable: address unreachable"}) ||
              r[3].found[1] == (Found{2, 30, "to 2001:db8:9::77 request timed out"}))
      << testing::PrintToString(r[3].found);
  EXPECT_TRUE(std::regex_match(r[3].found[2].detail,
                               std::regex("neighbour 2001:db8:9::77 on vd0 is (FAILED|INCOMPLETE)|"
                                          "no neighbour entry for 2001:db8:9::77 on vd0")))
      << r[3].found[2].detail;
  EXPECT_EQ(r[3].found[2].mod, 37u);

  EXPECT_EQ(r[4].found, (std::vector<Found>{{1, 25, "missing route"}}));
  EXPECT_EQ(r[5].found, (std::vector<Found>{{1, 25, "missing route"},
                                            {2, 35, "kernel route to 2001:db8:99::1: none (no route)"}}));
  EXPECT_EQ(Mods(WithoutDrops(r[6].found)), (std::vector<uint32_t>{25, 35, 28}));
  EXPECT_NE(r[6].found[1].detail.find(" table 100"), std::string::npos) << r[6].found[1].detail;
  EXPECT_EQ(r[7].found, (std::vector<Found>{
                            {1, 26, kVia}, {2, 29, "destination 2001:db8:7::8 unreachable: administratively prohibited"}}));
  EXPECT_EQ(r[8].found, (std::vector<Found>{
                            {1, 26, kVia}, {2, 29, "destination 2001:db8:7::9 unreachable: port unreachable"}}));

  struct Refused {
    size_t call;
    const char* address;
    const char* words;
  };
  for (Refused row : {Refused{9, "2001:db8:a1::1", "blackhole route"}, Refused{10, "2001:db8:a2::1", "prohibit route"},
                      Refused{11, "2001:db8:a3::1", "unreachable route"},
                      Refused{12, "2001:db8:b1::1", "blackhole rule"}, Refused{13, "2001:db8:b2::1", "prohibit rule"},
                      Refused{14, "2001:db8:b3::1", "unreachable rule"}}) {
    SCOPED_TRACE(row.address);
    const std::vector<Found> found = WithoutDrops(r[row.call].found);
    ASSERT_EQ(Mods(found), (std::vector<uint32_t>{26, 35, 34})) << testing::PrintToString(found);
    EXPECT_EQ(found[2].detail, std::string("echo request to ") + row.address + " not sent: " + row.words);
    EXPECT_NE(found[1].detail.find(row.words), std::string::npos) << found[1].detail;
  }

  // IPv4 text, mapped or not, is today's dotted stream.
  DetectResult byDip = CallDetect(channel_, Ip("10.9.0.2"));
  DetectResult byText = CallDetect6(channel_, "10.9.0.2");
  EXPECT_EQ(byText.found, byDip.found);
  EXPECT_EQ(r[15].found, byDip.found);
  EXPECT_EQ(byDip.found.back(), (Found{2, 28, "recieve 10.9.0.2 icmp reply"}));
  // And address wins over dip.
  DetectResult both = CallDetect6(channel_, "2001:db8:7::7", false, Ip("10.9.0.2"));
  EXPECT_EQ(both.found, r[0].found);
}

TEST_F(Detect6Test, FirewallRulesOnThePath) {
  // ip6tables-nft 1.8.9 sets no counters given to it (-c, --counters), so
  // the rule counts the first probe's reply, and the second probe finds it.
  InDaemonNet(d_, "ip6tables -A INPUT -s 2001:db8:7::10/128 -p ipv6-icmp -j DROP");
  InDaemonNet(d_, "nft -f - <<'EOF'\n"
                  "table ip6 vt6 {\n"
                  "  chain output { type filter hook output priority 0; policy accept;\n"
                  "    ip6 daddr 2001:db8:7::11 counter drop\n  }\n}\n"
                  "table inet vt {\n"
                  "  chain input { type filter hook input priority 0; policy accept;\n"
                  "    ip6 saddr 2001:db8:7::12 icmpv6 type echo-reply drop\n  }\n}\n"
                  "EOF");
  // The nftables rules first, while the ip6tables rule has no packets. At
  // once: each call's 36 is still only its own probe's.
  std::vector<DetectResult> r = AtOnce({{"2001:db8:7::11", true}, {"2001:db8:7::12", true}});
  for (const DetectResult& one : r) ASSERT_TRUE(one.status.ok()) << one.status.error_message();

  DetectResult first = CallDetect6(channel_, "2001:db8:7::10");
  EXPECT_EQ(first.found, (std::vector<Found>{{1, 26, kVia}, {2, 30, "to 2001:db8:7::10 request timed out"}}));
  const std::string listing = InDaemonNet(d_, "ip6tables -nvL -t filter");
  DetectResult dropped = CallDetect6(channel_, "2001:db8:7::10");
  ASSERT_TRUE(dropped.status.ok()) << dropped.status.error_message();
  EXPECT_EQ(dropped.found, (std::vector<Found>{{1, 26, kVia},
                                               {2, 32, DropFinding(listing, {"DROP", "2001:db8:7::10"})},
                                               {3, 30, "to 2001:db8:7::10 request timed out"}}));
  const std::vector<Found> out = WithoutDrops(r[0].found);
  ASSERT_EQ(Mods(out), (std::vector<uint32_t>{26, 35, 34, 36})) << testing::PrintToString(out) << d_.SelfLog();
  EXPECT_EQ(out[2].detail, "echo request to 2001:db8:7::11 not sent: dropped by a local firewall rule");
  EXPECT_EQ(out[3].detail, "nft table ip6 vt6 chain output: ip6 daddr 2001:db8:7::11 counter drop (packets 1)");
  const std::vector<Found> in = WithoutDrops(r[1].found);
  ASSERT_EQ(Mods(in), (std::vector<uint32_t>{26, 35, 30, 36})) << testing::PrintToString(in);
  EXPECT_EQ(in[3].detail, "nft table inet vt chain input: ip6 saddr 2001:db8:7::12 icmpv6 type echo-reply drop");
  if (std::find_if(r[1].found.begin(), r[1].found.end(), [](const Found& f) { return f.mod == 33; }) !=
      r[1].found.end()) {
    EXPECT_NE(Of(r[1].found, 33).find("kernel dropped the echo reply from 2001:db8:7::12: NETFILTER_DROP"),
              std::string::npos);
  }

  // A chain's policy.
  InDaemonNet(d_, "nft flush ruleset && nft -f - <<'EOF'\n"
                  "table inet vt {\n"
                  "  chain output { type filter hook output priority 0; policy drop;\n"
                  "    meta nfproto ipv4 accept\n  }\n}\n"
                  "EOF");
  DetectResult policy = CallDetect6(channel_, "2001:db8:7::7", true);
  ASSERT_TRUE(policy.status.ok()) << policy.status.error_message();
  EXPECT_EQ(Of(policy.found, 36), "nft table inet vt chain output: policy drop") << testing::PrintToString(policy.found);
}

// The peer answers over a second link, vd3, but the route back to the
// answer's source leaves by vd0: a reverse-path rule drops the reply.
TEST_F(Detect6Test, AReversePathRuleDropsTheReply) {
  InDaemonNet(d_, "ip link add vd3 type veth peer name vo3 netns " + peer_.Name() +
                      " && ip -6 addr add fe80::d3/64 dev vd3 nodad && ip link set vd3 up && "
                      "ip -6 route add 2001:db8:f::/64 via fe80::2 dev vd0 && nft -f - <<'EOF'\n"
                      "table inet rpf {\n"
                      "  chain prerouting { type filter hook prerouting priority -150; policy accept;\n"
                      "    fib saddr . iif oif missing drop\n  }\n}\n"
                      "EOF");
  peer_.Run("ip link set vo3 up && ip -6 route add 2001:db8:9::1/128 via fe80::d3 dev vo3");
  DetectResult r = CallDetect6(channel_, "2001:db8:f::7", true);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  const std::vector<Found> found = WithoutDrops(r.found);
  ASSERT_EQ(Mods(found), (std::vector<uint32_t>{26, 35, 30, 36})) << testing::PrintToString(r.found);
  EXPECT_EQ(found[0].detail, "Destination[2001:db8:f::/64]    Gateway[fe80::2]    Iface[vd0]");
  EXPECT_EQ(found[3].detail, "nft table inet rpf chain prerouting: fib saddr . iif oif missing drop");
}

TEST_F(Detect6Test, InterfaceSettings) {
  // Forwarding without accept_ra = 2: no router advertisement is taken, so
  // no default route.
  InDaemonNet(d_, "sysctl -qw net.ipv6.conf.vd0.forwarding=1 net.ipv6.conf.vd0.accept_ra=1");
  DetectResult ra = CallDetect6(channel_, "2001:db8:99::1");
  ASSERT_TRUE(ra.status.ok()) << ra.status.error_message();
  ASSERT_GE(ra.found.size(), 2u) << testing::PrintToString(ra.found);
  EXPECT_EQ(ra.found[0], (Found{1, 25, "missing route"}));
  std::vector<std::string> ras;
  for (const Found& f : ra.found) {
    if (f.mod == 41) ras.push_back(f.detail);
  }
  EXPECT_NE(std::find(ras.begin(), ras.end(), "vd0 ignores router advertisements (forwarding = 1, accept_ra = 1)"),
            ras.end())
      << testing::PrintToString(ra.found);
  InDaemonNet(d_, "sysctl -qw net.ipv6.conf.vd0.forwarding=0");

  // A tentative address: duplicate address detection that takes a minute,
  // on a second link. Any usable global address would do as the source, so
  // vd0 gives its up.
  InDaemonNet(d_, "ip -6 addr del 2001:db8:9::1/64 dev vd0");
  Peer other;
  other.Run(kNoDad);
  InDaemonNet(d_, "ip link add vd1 type veth peer name vo1 netns " + other.Name() +
                      " && sysctl -qw net.ipv6.conf.vd1.accept_dad=1 net.ipv6.conf.vd1.dad_transmits=60 && "
                      "ip link set vd1 up && ip -6 addr add 2001:db8:d::1/64 dev vd1");
  other.Run("ip link set vo1 up && ip -6 addr add 2001:db8:d::2/64 dev vo1 nodad");
  // A duplicate: the other side already holds 2001:db8:e::1.
  InDaemonNet(d_, "ip link add vd2 type veth peer name vo2 netns " + other.Name() + " && ip link set vd2 up");
  other.Run("ip link set vo2 up && ip -6 addr add 2001:db8:e::1/64 dev vo2 nodad");
  InDaemonNet(d_, "sysctl -qw net.ipv6.conf.vd2.accept_dad=1 net.ipv6.conf.vd2.dad_transmits=1 && "
                  "ip -6 addr add 2001:db8:e::1/64 dev vd2 && "
                  "for i in $(seq 50); do ip -6 addr show dev vd2 | grep -q dadfailed && break; sleep 0.1; done");
  EXPECT_NE(InDaemonNet(d_, "ip -6 addr show dev vd2").find("dadfailed"), std::string::npos);

  std::vector<DetectResult> r = AtOnce({{"2001:db8:d::2", false}, {"2001:db8:e::2", false}});
  ASSERT_TRUE(r[0].status.ok()) << r[0].status.error_message();
  ASSERT_TRUE(r[1].status.ok()) << r[1].status.error_message();
  EXPECT_EQ(Of(r[0].found, 40), "source address 2001:db8:d::1 on vd1 is tentative") << testing::PrintToString(r[0].found);
  EXPECT_EQ(Mods(r[0].found)[0], 26u);
  EXPECT_EQ(Mods(r[0].found)[1], 40u);
  EXPECT_EQ(Of(r[1].found, 40), "source address 2001:db8:e::1 on vd2 is dadfailed") << testing::PrintToString(r[1].found);

  // IPv6 off on the interface takes its routes with it.
  InDaemonNet(d_, "sysctl -qw net.ipv6.conf.vd0.disable_ipv6=1");
  DetectResult off = CallDetect6(channel_, "2001:db8:7::7");
  ASSERT_TRUE(off.status.ok()) << off.status.error_message();
  EXPECT_EQ(off.found, (std::vector<Found>{{1, 25, "missing route"},
                                           {2, 39, "IPv6 is disabled on vd0 (net.ipv6.conf.vd0.disable_ipv6 = 1)"}}));
}

// The probe is far below the smallest IPv6 MTU, so no real link makes a
// packet too big for it: the peer, which ignores echo requests, answers
// the request it sees with one, quoting it as a router would.
TEST_F(Detect6Test, APacketTooBigFromARouter) {
  peer_.Run("sysctl -qw net.ipv6.icmp.echo_ignore_all=1");
  int fd = -1;
  std::thread([&] {
    int ns = ::open(("/run/netns/" + peer_.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (ns >= 0) ::close(ns);
  }).join();
  ASSERT_GE(fd, 0);
  timeval wait{6, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  std::thread router([fd] {
    for (;;) {
      uint8_t request[1024];
      sockaddr_in6 from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) return;
      if (request[0] != 128) continue;  // not an echo request
      // Type 2, code 0, the checksum the kernel fills in, MTU 1280, then
      // the request's IPv6 header (raw sockets give none: rebuilt) and the
      // request itself.
      std::vector<uint8_t> ptb = {2, 0, 0, 0, 0, 0, 0x05, 0x00, 0x60, 0, 0, 0};
      ptb.push_back(static_cast<uint8_t>(n >> 8));
      ptb.push_back(static_cast<uint8_t>(n));
      ptb.push_back(58);
      ptb.push_back(64);
      ptb.insert(ptb.end(), from.sin6_addr.s6_addr, from.sin6_addr.s6_addr + 16);
      in6_addr target{};
      ::inet_pton(AF_INET6, "2001:db8:7::7", &target);
      ptb.insert(ptb.end(), target.s6_addr, target.s6_addr + 16);
      ptb.insert(ptb.end(), request, request + n);
      ::sendto(fd, ptb.data(), ptb.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      return;
    }
  });
  DetectResult r = CallDetect6(channel_, "2001:db8:7::7");
  router.join();
  ::close(fd);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kVia},
                                         {2, 42, "packet too big for 2001:db8:7::7: mtu 1280 (from 2001:db8:9::2)"}}));
}

TEST_F(Detect6Test, BadAddressesAreRefusedWithoutFindings) {
  struct Row {
    const char* name;
    std::string address;
    std::string logged;  // what the self log quotes
  };
  const Row rows[] = {
      {"garbage", "not an address", "not an address"},
      {"link-local without interface", "fe80::1", "fe80::1"},
      {"unknown interface", "fe80::1%nosuch0", "fe80::1%nosuch0"},
      {"IPv6 with an interface", "2001:db8::1%vd0", "2001:db8::1%vd0"},
      {"65 bytes", "2001:db8::" + std::string(55, '0'), "2001:db8::" + std::string(55, '0')},
      {"300 bytes, cut in the log", "2001:db8::" + std::string(290, '1'), "2001:db8::" + std::string(118, '1') + "..."},
      {"embedded NUL", std::string("2001:db8::1\0x", 13), "2001:db8::1\\x00x"},
      {"control bytes", "\x1b[2J\n2001:db8::1", "\\x1b[2J\\n2001:db8::1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DetectResult r = CallDetect6(channel_, row.address, true);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(r.status.error_message(), "invalid address");
    EXPECT_TRUE(r.found.empty()) << testing::PrintToString(r.found);
  }
  const std::string log = d_.SelfLog();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(log.find("detect: invalid address \"" + row.logged + "\""), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace e2e
