// Path detection in explain mode through the real daemon: what the kernel
// says about the probe (its own route, a request it refused, the drops it
// made) and the nftables rules that drop the address, with real policy
// rules, reject routes and nftables rules in the daemon's namespace.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e_net.h"

namespace e2e {
namespace {

DaemonOptions ExplainOptions() {
  DaemonOptions o;
  o.config = QuietConfig({{"route", "3600"}, {"sysctl", "3600"}, {"iptables", "3600"}});
  o.sysctlDefault = "net.ipv4.conf.all.rp_filter = 0\n";
  return o;
}

// Every finding but the kernel drops, which only a daemon with the drop
// tracer sends; their ids are renumbered in order.
std::vector<Found> WithoutDrops(const std::vector<Found>& found) {
  std::vector<Found> out;
  for (const Found& f : found) {
    if (f.mod != 33) out.push_back({static_cast<int32_t>(out.size() + 1), f.mod, f.detail});
  }
  return out;
}

// A daemon on 10.9.0.1/24 with an answering peer on 10.9.0.2, which also
// holds 203.0.113.5.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Start(ExplainOptions()));
    peerMac_ = peer_.Link(d_, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
    peer_.Run("ip addr add 203.0.113.5/32 dev lo");
    channel_ = d_.NewChannel();
  }
  void KnowPeer() { InDaemonNet(d_, "ip neigh replace 10.9.0.2 lladdr " + peerMac_ + " dev vd0 nud permanent"); }

  Daemon d_;
  Peer peer_;
  std::string peerMac_;
  std::shared_ptr<grpc::Channel> channel_;
};

const std::string kDefaultVia3 = "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.9.0.3]    Iface[vd0]";
const std::string kDefaultVia2 = "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.9.0.2]    Iface[vd0]";

// The main table sends 203.0.113.5 to a gateway nobody answers for; a
// policy rule sends it through table 100 to the peer, which answers.
TEST_F(ExplainTest, PolicyRoutingShowsTheTableTheKernelUses) {
  InDaemonNet(d_,
              "ip route add default via 10.9.0.3 && ip route add 203.0.113.0/24 via 10.9.0.2 dev vd0 table 100 && "
              "ip rule add to 203.0.113.0/24 lookup 100");
  DetectResult r = CallDetect(channel_, Ip("203.0.113.5"), true);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(WithoutDrops(r.found),
            (std::vector<Found>{{1, 26, kDefaultVia3},
                                {2, 35, "kernel route to 203.0.113.5: via 10.9.0.2 dev vd0 table 100 src 10.9.0.1"},
                                {3, 14, "missing gataway 10.9.0.3 arp"},
                                {4, 28, "recieve 203.0.113.5 icmp reply"}}));

  // Without explain: today's findings, the kernel's route left out.
  r = CallDetect(channel_, Ip("203.0.113.5"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kDefaultVia3},
                                         {2, 14, "missing gataway 10.9.0.3 arp"},
                                         {3, 28, "recieve 203.0.113.5 icmp reply"}}));
}

// Routes that refuse: the kernel builds no packet, and says why.
TEST_F(ExplainTest, RoutesThatRefuseTheProbe) {
  KnowPeer();
  InDaemonNet(d_,
              "ip route add default via 10.9.0.2 && ip route add blackhole 198.51.100.0/26 && "
              "ip route add prohibit 198.51.100.64/26 && ip route add unreachable 198.51.100.128/26 && "
              "ip route add throw 198.51.100.192/26");
  struct Row {
    const char* address;
    const char* why;
  };
  for (Row row : {Row{"198.51.100.5", "blackhole route"}, Row{"198.51.100.70", "prohibit route"},
                  Row{"198.51.100.130", "unreachable route"}, Row{"198.51.100.200", "no route"}}) {
    SCOPED_TRACE(row.address);
    const std::string address = row.address;
    DetectResult r = CallDetect(channel_, Ip(address), true);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    std::vector<Found> found = WithoutDrops(r.found);
    ASSERT_EQ(Mods(found), (std::vector<uint32_t>{26, 35, 31, 34})) << testing::PrintToString(found);
    EXPECT_EQ(found[1].detail, "kernel route to " + address + ": none (" + row.why + ")");
    EXPECT_EQ(found[3].detail, "echo request to " + address + " not sent: " + row.why);

    // Without explain only the self log tells.
    DetectResult plain = CallDetect(channel_, Ip(address));
    EXPECT_EQ(Mods(plain.found), (std::vector<uint32_t>{26, 31}));
  }
  EXPECT_NE(d_.SelfLog().find("connect raw ICMP socket to 198.51.100.5: Invalid argument"), std::string::npos)
      << d_.SelfLog();
}

// A native nftables rule that drops the request: iptables does not list
// it; the send fails, and the rule is shown with its counter, which holds
// the probe's own packet.
TEST_F(ExplainTest, AnNftablesRuleDropsTheRequest) {
  KnowPeer();
  InDaemonNet(d_,
              "nft add table inet vt && "
              "nft add chain inet vt output '{ type filter hook output priority 0; policy accept; }' && "
              "nft add rule inet vt output ip daddr 10.9.0.2 counter drop");
  const std::vector<Found> head = {{1, 26, "Destination[10.9.0.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[vd0]"},
                                   {2, 35, "kernel route to 10.9.0.2: dev vd0 src 10.9.0.1"},
                                   {3, 34, "echo request to 10.9.0.2 not sent: dropped by a local firewall rule"}};
  DetectResult r = CallDetect(channel_, Ip("10.9.0.2"), true);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  std::vector<Found> want = head;
  want.push_back({4, 36, "nft table inet vt chain output: ip daddr 10.9.0.2 counter drop (packets 1)"});
  EXPECT_EQ(WithoutDrops(r.found), want);

  // Without explain: the route, and the failed send in the self log only.
  r = CallDetect(channel_, Ip("10.9.0.2"));
  EXPECT_EQ(r.found, (std::vector<Found>{head[0]}));
  EXPECT_NE(d_.SelfLog().find("send echo request to 10.9.0.2: Operation not permitted"), std::string::npos);

  // The same rule without a counter names the address, so it is shown.
  InDaemonNet(d_, "nft flush chain inet vt output && nft add rule inet vt output ip daddr 10.9.0.0/24 drop");
  r = CallDetect(channel_, Ip("10.9.0.2"), true);
  want = head;
  want.push_back({4, 36, "nft table inet vt chain output: ip daddr 10.9.0.0/24 drop"});
  EXPECT_EQ(WithoutDrops(r.found), want);
}

// Each explained probe carries an echo identifier of its own; the request
// is otherwise today's, and a receiver that checks sums accepts it.
TEST_F(ExplainTest, ExplainedProbesCarryTheirOwnIdentifier) {
  KnowPeer();
  int capture = peer_.RawIcmpSocket();
  ASSERT_GE(capture, 0);
  for (int i = 0; i < 2; i++) {
    DetectResult r = CallDetect(channel_, Ip("10.9.0.2"), true);
    EXPECT_EQ(Mods(WithoutDrops(r.found)), (std::vector<uint32_t>{26, 35, 28}));
  }
  std::vector<std::string> requests;
  for (const std::string& p : Received(capture)) {
    size_t hl = (static_cast<uint8_t>(p[0]) & 0x0f) * 4;
    if (p.size() > hl && p[hl] == 8) requests.push_back(p.substr(hl));
  }
  ::close(capture);
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& req : requests) {
    ASSERT_EQ(req.size(), 24u);
    EXPECT_EQ(req.substr(8), "HELLO-R-U-THERE.");
    EXPECT_NE(req.substr(4, 2), std::string("\0\0", 2));
    uint32_t sum = 0;
    for (size_t i = 0; i < req.size(); i += 2) sum += static_cast<uint8_t>(req[i]) << 8 | static_cast<uint8_t>(req[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
  }
  EXPECT_NE(requests[0].substr(4, 2), requests[1].substr(4, 2));
}

// What 35 must read for address, from the reference at run time: `ip route
// get A ipproto icmp` in the daemon's namespace, its first line without the
// address and the uid (ip prints "local 0.0.0.0 dev lo src 127.0.0.1 uid 0",
// 35 "local dev lo src 127.0.0.1"); or for a refusal, ip's errno text
// ("Invalid argument"), which must match the row's words.
struct IpRouteGet {
  bool refused = false;
  std::string words;  // the route's words, or ip's errno text
};
IpRouteGet RouteGet(const Daemon& d, const std::string& address) {
  ShellResult r = ShellInNetns(d.Pid(), "ip route get " + address + " ipproto icmp");
  std::string first = r.out.substr(0, r.out.find('\n'));
  if (r.status != 0) {
    const std::string lead = "RTNETLINK answers: ";
    return {true, first.starts_with(lead) ? first.substr(lead.size()) : first};
  }
  std::istringstream in(first);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == address) continue;
    if (words[i] == "uid" || words[i] == "cache") break;
    // The route's flags, which ip prints among the attributes (a multicast
    // route's RTCF_MULTICAST reads as "rt_offload_failed" to iproute2 6.1).
    if (words[i].starts_with("rt_")) continue;
    out += (out.empty() ? "" : " ") + words[i];
  }
  return {false, out};
}

// The errno text ip prints for each refusal's words.
std::string ErrnoTextOf(const std::string& why) {
  if (why.starts_with("blackhole")) return "Invalid argument";
  if (why.starts_with("prohibit")) return "Permission denied";
  if (why.starts_with("unreachable rule")) return "Network is unreachable";
  if (why.starts_with("unreachable route")) return "No route to host";
  return "?";
}

// The kernel's route for the probe's own flow (an ICMP flow of the
// daemon's uid), with the policy rules that pick it or refuse it, against
// `ip route get A ipproto icmp`. The main table sends everything to the
// peer; each row adds its own rules and tables for its own addresses.
TEST_F(ExplainTest, TheKernelRouteOfTheProbesFlow) {
  KnowPeer();
  InDaemonNet(d_, "ip route add default via 10.9.0.2");
  struct Row {
    const char* name;
    const char* setup;
    const char* address;
    std::vector<uint32_t> mods;  // without 33
    const char* refusal;         // 35's and 34's WHY for a refused probe, else nullptr
  };
  const Row rows[] = {
      {"an ipproto icmp rule to another table",
       "ip route add 203.0.113.0/24 via 10.9.0.3 && ip route add 203.0.113.0/24 via 10.9.0.2 dev vd0 table 103 && "
       "ip rule add pref 103 to 203.0.113.0/24 ipproto icmp lookup 103",
       "203.0.113.5", {26, 35, 14, 28}, nullptr},
      {"an ipproto icmp rule to a table with a blackhole route",
       "ip route add blackhole 198.51.100.0/24 table 104 && ip rule add pref 104 to 198.51.100.0/24 ipproto icmp lookup 104",
       "198.51.100.5", {26, 35, 34}, "blackhole route"},
      {"a tcp rule leaves the probe alone",
       "ip route add blackhole 198.51.101.0/24 table 105 && ip rule add pref 105 to 198.51.101.0/24 ipproto tcp lookup 105",
       "198.51.101.5", {26, 35, 30}, nullptr},
      {"blackhole rule", "ip rule add pref 201 to 198.18.1.0/24 blackhole", "198.18.1.1", {26, 35, 34},
       "blackhole rule, preference 201"},
      {"prohibit rule", "ip rule add pref 202 to 198.18.2.0/24 prohibit", "198.18.2.1", {26, 35, 34},
       "prohibit rule, preference 202"},
      {"unreachable rule", "ip rule add pref 203 to 198.18.3.0/24 unreachable", "198.18.3.1", {26, 35, 34},
       "unreachable rule, preference 203"},
      {"blackhole route", "ip route add blackhole 198.18.4.0/24", "198.18.4.1", {26, 35, 31, 34}, "blackhole route"},
      {"prohibit route", "ip route add prohibit 198.18.5.0/24", "198.18.5.1", {26, 35, 31, 34}, "prohibit route"},
      {"unreachable route", "ip route add unreachable 198.18.6.0/24", "198.18.6.1", {26, 35, 31, 34},
       "unreachable route"},
      {"a prohibit route in a table before a prohibit rule",
       "ip route add prohibit 198.18.7.0/24 table 107 && ip rule add pref 107 to 198.18.7.0/24 lookup 107 && "
       "ip rule add pref 108 to 198.18.7.0/24 prohibit",
       "198.18.7.1", {26, 35, 34}, "prohibit route"},
      {"0.0.0.0", "true", "0.0.0.0", {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InDaemonNet(d_, row.setup);
    const std::string address = row.address;
    IpRouteGet want = RouteGet(d_, address);
    DetectResult r = CallDetect(channel_, Ip(address), true);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    std::vector<Found> found = WithoutDrops(r.found);
    if (!row.mods.empty()) {
      EXPECT_EQ(Mods(found), row.mods) << testing::PrintToString(found);
    }
    std::string kernel, notSent;
    for (const Found& f : found) {
      if (f.mod == 35) kernel = f.detail;
      if (f.mod == 34) notSent = f.detail;
    }
    if (row.refusal != nullptr) {
      EXPECT_TRUE(want.refused) << want.words;
      EXPECT_EQ(want.words, ErrnoTextOf(row.refusal));
      EXPECT_EQ(kernel, "kernel route to " + address + ": none (" + row.refusal + ")");
      std::string why = row.refusal;
      EXPECT_EQ(notSent, "echo request to " + address + " not sent: " + why.substr(0, why.find(',')));
    } else {
      ASSERT_FALSE(want.refused) << want.words;
      EXPECT_EQ(kernel, "kernel route to " + address + ": " + want.words);
      EXPECT_EQ(kernel.find("table 0"), std::string::npos);
    }
  }
}

// A broadcast address has a route; the probe's socket may not send to it.
// A multicast group: the request leaves, and this host's own looped-back
// copy of it, which the kernel drops, is not reported as its drop.
TEST_F(ExplainTest, BroadcastAndMulticastAddresses) {
  KnowPeer();
  InDaemonNet(d_, "ip route add default via 10.9.0.2");
  IpRouteGet broadcast = RouteGet(d_, "10.9.0.255");
  ASSERT_FALSE(broadcast.refused) << broadcast.words;
  DetectResult r = CallDetect(channel_, Ip("10.9.0.255"), true);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(WithoutDrops(r.found),
            (std::vector<Found>{{1, 26, "Destination[10.9.0.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[vd0]"},
                                {2, 35, "kernel route to 10.9.0.255: " + broadcast.words},
                                {3, 31, "missing destination 10.9.0.255 arp"},
                                {4, 34, "echo request to 10.9.0.255 not sent: broadcast address (the probe does not broadcast)"}}));

  IpRouteGet multicast = RouteGet(d_, "224.0.0.1");
  ASSERT_FALSE(multicast.refused) << multicast.words;
  r = CallDetect(channel_, Ip("224.0.0.1"), true);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kDefaultVia2},
                                         {2, 35, "kernel route to 224.0.0.1: " + multicast.words},
                                         {3, 30, "to 224.0.0.1 request timed out"}}));
}

// Only another table routes the address: route -n has none (25), yet the
// kernel's route does, so explain mode goes on to the probe, which gets
// its reply. Without explain the answer stays "missing route" alone.
TEST_F(ExplainTest, AnAddressOnlyAnotherTableRoutes) {
  peer_.Run("ip addr add 192.0.2.7/32 dev lo");
  InDaemonNet(d_, "ip route add 192.0.2.0/24 via 10.9.0.2 dev vd0 table 100 && ip rule add pref 100 to 192.0.2.0/24 lookup 100");
  IpRouteGet want = RouteGet(d_, "192.0.2.7");
  ASSERT_FALSE(want.refused) << want.words;
  DetectResult r = CallDetect(channel_, Ip("192.0.2.7"), true);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(WithoutDrops(r.found), (std::vector<Found>{{1, 25, "missing route"},
                                                      {2, 35, "kernel route to 192.0.2.7: " + want.words},
                                                      {3, 28, "recieve 192.0.2.7 icmp reply"}}));
  EXPECT_EQ(want.words, "via 10.9.0.2 dev vd0 table 100 src 10.9.0.1");
  r = CallDetect(channel_, Ip("192.0.2.7"));
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 25, "missing route"}}));
}

TEST_F(ExplainTest, TheClientExplainsByDefault) {
  if (!HaveClient()) GTEST_SKIP() << "the client is not part of this build";
  KnowPeer();
  ClientResult answered = RunClient(d_, {"detect", "10.9.0.2"});
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  EXPECT_NE(answered.out.find("route    ModKernelRoute: kernel route to 10.9.0.2: dev vd0 src 10.9.0.1\n"),
            std::string::npos)
      << answered.out;
  EXPECT_NE(answered.out.find("3 findings: 2 routes, 1 reply.\n"), std::string::npos) << answered.out;

  ClientResult plain = RunClient(d_, {"detect", "--no-explain", "10.9.0.2"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("2 findings: 1 route, 1 reply.\n"), std::string::npos) << plain.out;

  InDaemonNet(d_, "ip route add blackhole 198.51.100.0/24");
  ClientResult refused = RunClient(d_, {"detect", "198.51.100.1"});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("error    ModProbeNotSent: echo request to 198.51.100.1 not sent: blackhole route\n"),
            std::string::npos)
      << refused.out;
}

// The kernel's drops of the probe, where the daemon can trace them.
class KernelDropTest : public ExplainTest {
 protected:
  void SetUp() override {
#ifndef VT_DROP_TRACER
    GTEST_SKIP() << "no drop tracer in this build";
#endif
    ExplainTest::SetUp();
  }
  // The kernel drop findings of an explained Detect of address; skips the
  // test when the daemon could not trace.
  std::vector<std::string> Drops(const std::string& address) {
    DetectResult r = CallDetect(channel_, Ip(address), true);
    std::vector<std::string> out;
    for (const Found& f : r.found) {
      if (f.mod == 33) out.push_back(f.detail);
    }
    return out;
  }
  bool Untraceable() const { return d_.SelfLog().find("kernel drop tracing unavailable") != std::string::npos; }
};

TEST_F(KernelDropTest, WhereTheKernelDroppedTheProbe) {
  KnowPeer();
  // A firewall rule on output drops the request.
  InDaemonNet(d_,
              "nft add table inet vt && "
              "nft add chain inet vt output '{ type filter hook output priority 0; policy accept; }' && "
              "nft add chain inet vt input '{ type filter hook input priority 0; policy accept; }' && "
              "nft add rule inet vt output ip daddr 10.9.0.2 drop");
  std::vector<std::string> drops = Drops("10.9.0.2");
  if (Untraceable()) GTEST_SKIP() << d_.SelfLog();
  EXPECT_EQ(drops, (std::vector<std::string>{"kernel dropped the echo request to 10.9.0.2: NETFILTER_DROP in nft_do_chain"}));

  // A rule on input drops the reply.
  InDaemonNet(d_, "nft flush chain inet vt output && nft add rule inet vt input ip saddr 10.9.0.2 icmp type echo-reply drop");
  EXPECT_EQ(Drops("10.9.0.2"),
            (std::vector<std::string>{"kernel dropped the echo reply from 10.9.0.2: NETFILTER_DROP in nft_do_chain"}));

  // A neighbour that never answers: given up inside the probe's wait.
  EXPECT_EQ(Drops("10.9.0.77"),
            (std::vector<std::string>{"kernel dropped the echo request to 10.9.0.77: NEIGH_FAILED in neigh_invalidate"}));

  // An answered probe: the harmless drop of the reply's copy is not shown.
  InDaemonNet(d_, "nft flush chain inet vt input");
  EXPECT_TRUE(Drops("10.9.0.2").empty());
}

// The BPF programs and maps the daemon holds, as bpftool lists them: every
// program it has a descriptor of (a program's, or its link's), with its
// name, and every map those programs use or it holds itself.
std::set<std::string> DaemonBpf(const Daemon& d) {
  std::set<std::string> out;
  std::set<std::string> progs;
  const std::string fdinfo = "/proc/" + std::to_string(d.Pid()) + "/fdinfo/";
  for (const auto& entry : std::filesystem::directory_iterator(fdinfo)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("prog_id:")) progs.insert(line.substr(line.find_first_not_of(" \t", 8)));
      if (line.starts_with("map_id:")) out.insert("map " + line.substr(line.find_first_not_of(" \t", 7)));
    }
  }
  const std::regex name("\"name\":\"([^\"]*)\""), maps("\"map_ids\":\\[([0-9,]*)\\]");
  for (const std::string& id : progs) {
    ShellResult shown = RunShell("bpftool -j prog show id " + id);
    EXPECT_EQ(shown.status, 0) << shown.out;
    std::smatch m;
    out.insert("prog " + id + " " + (std::regex_search(shown.out, m, name) ? m[1].str() : "?"));
    if (std::regex_search(shown.out, m, maps)) {
      std::istringstream ids(m[1].str());
      for (std::string map; std::getline(ids, map, ',');) out.insert("map " + map);
    }
  }
  return out;
}

// The watch is loaded once, at start: explained Detects, several at once
// and one its caller gives up on, leave exactly the programs and maps that
// were there before them.
TEST_F(KernelDropTest, DetectLeavesNoBpfBehind) {
  KnowPeer();
  const std::set<std::string> before = DaemonBpf(d_);
  if (Untraceable()) GTEST_SKIP() << d_.SelfLog();
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& o) { return o.ends_with(" watch_drop"); }))
      << testing::PrintToString(before);
  std::vector<std::thread> calls;
  for (int i = 0; i < 6; i++) {
    calls.emplace_back([this, i] { CallDetect(channel_, Ip(i % 2 == 0 ? "10.9.0.2" : "10.9.0.77"), true); });
  }
  {
    // Given up after half a second, while its probe waits. Cancelled
    // rather than given a short deadline: beside the other calls, one that
    // cannot end well inside its deadline is refused before it probes.
    auto stub = rpc::Vt::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    rpc::DetectMsg msg;
    msg.set_dip(Ip("10.9.0.78"));
    msg.set_explain(true);
    auto reader = stub->Detect(&ctx, msg);
    std::thread giveUp([&ctx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ctx.TryCancel();
    });
    rpc::Response r;
    while (reader->Read(&r)) {
    }
    giveUp.join();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  for (auto& t : calls) t.join();
  // The given-up call's probe ends within its 4 s.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(DaemonBpf(d_), before);
}

}  // namespace
}  // namespace e2e
