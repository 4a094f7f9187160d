// Path detection through the real daemon: its network namespace joined to
// peer namespaces by veth pairs, real routes, neighbours and iptables
// rules, and the echo probe on the wire.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "tests/e2e_net.h"
#include "tests/e2e_netns.h"

namespace e2e {
namespace {

const std::string kLink = "Destination[10.9.0.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[vd0]";

// The route, sysctl and iptables checks on (an hour apart, so only the
// refresh of each call runs them), and rp_filter among the expected values.
DaemonOptions DetectOptions() {
  DaemonOptions o;
  o.config = QuietConfig({{"route", "3600"}, {"sysctl", "3600"}, {"iptables", "3600"}});
  o.sysctlDefault = "net.ipv4.conf.all.rp_filter = 0\n";
  return o;
}

// A daemon on 10.9.0.1/24 with an answering peer on 10.9.0.2.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Start(DetectOptions()));
    peerMac_ = peer_.Link(d_, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
    channel_ = d_.NewChannel();
  }
  // The daemon knows the peer's hardware address, as after an exchange.
  void KnowPeer() { InDaemonNet(d_, "ip neigh replace 10.9.0.2 lladdr " + peerMac_ + " dev vd0 nud permanent"); }

  Daemon d_;
  Peer peer_;
  std::string peerMac_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST(DetectNoRoute, AnEmptyRouteTableGivesOnlyTheMissingRoute) {
  Daemon d;
  ASSERT_TRUE(d.Start(DetectOptions()));
  auto ch = d.NewChannel();
  DetectResult r = CallDetect(ch, Ip("10.9.0.2"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 25, "missing route"}}));
  EXPECT_NE(d.SelfLog().find("Query route failed."), std::string::npos) << d.SelfLog();

  // A request without an address is 0.0.0.0, which no route holds here.
  RawResult raw = RawCall(ch, "/rpc.Vt/Detect", "");
  ASSERT_TRUE(raw.status.ok()) << raw.status.error_message();
  ASSERT_EQ(raw.messages.size(), 1u);
  rpc::Response resp;
  ASSERT_TRUE(resp.ParseFromString(raw.messages[0]));
  EXPECT_EQ(resp.mod(), 25u);
}

TEST_F(DetectTest, AnAnsweringPeerGetsOurTwentyFourBytes) {
  KnowPeer();
  int capture = peer_.RawIcmpSocket();
  ASSERT_GE(capture, 0);
  DetectResult r = CallDetect(channel_, Ip("10.9.0.2"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kLink}, {2, 28, "recieve 10.9.0.2 icmp reply"}}));

  // Exactly one echo request from the daemon reached the peer.
  const std::string request("\x08\x00\x8e\x1d\x00\x00\x00\x00HELLO-R-U-THERE.", 24);
  int requests = 0;
  for (const std::string& p : Received(capture)) {
    size_t hl = (static_cast<uint8_t>(p[0]) & 0x0f) * 4;
    if (p.size() <= hl || p[hl] != 8) continue;
    requests++;
    EXPECT_EQ(p.substr(hl), request);
    EXPECT_EQ(p.substr(12, 4), std::string("\x0a\x09\x00\x01", 4));  // from 10.9.0.1
  }
  EXPECT_EQ(requests, 1);
  ::close(capture);
}

TEST_F(DetectTest, APeerThatSendsItsOwnRequestsButDropsOursTimesOutOnTime) {
  KnowPeer();
  peer_.Run("iptables -A INPUT -p icmp --icmp-type echo-request -j DROP");
  int sender = peer_.RawIcmpSocket();
  ASSERT_GE(sender, 0);
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (uint16_t seq = 0; !stop; seq++) {
      SendEchoRequest(sender, Ip("10.9.0.1"), seq);
      std::this_thread::sleep_for(100ms);
    }
  });
  DetectResult r = CallDetect(channel_, Ip("10.9.0.2"));
  stop = true;
  pinger.join();
  ::close(sender);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kLink}, {2, 30, "to 10.9.0.2 request timed out"}}));
  // Four seconds of probe, and the refresh before it; never a wait that
  // starts again with every packet.
  EXPECT_GE(r.took, 4s);
  EXPECT_LT(r.took, 7s);
}

TEST_F(DetectTest, AnUnusedAddressOnTheLink) {
  DetectResult r = CallDetect(channel_, Ip("10.9.0.77"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kLink},
                                         {2, 31, "missing destination 10.9.0.77 arp"},
                                         {3, 30, "to 10.9.0.77 request timed out"}}));
  EXPECT_GE(r.took, 4s);
  EXPECT_LT(r.took, 7s);
  EXPECT_NE(d_.SelfLog().find("Query destination arp failed."), std::string::npos);
}

TEST_F(DetectTest, GatewayRoutesAndTheLongestPrefix) {
  InDaemonNet(d_, "ip route add default via 10.9.0.2 && ip route add 198.51.100.0/25 via 10.9.0.3");
  // 198.51.100.7 takes the /25 through 10.9.0.3, which nobody answers for.
  DetectResult r = CallDetect(channel_, Ip("198.51.100.7"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.found.size(), 3u) << testing::PrintToString(r.found);
  EXPECT_EQ(r.found[0],
            (Found{1, 26, "Destination[198.51.100.0]    Mask[255.255.255.128]    Gateway[10.9.0.3]    Iface[vd0]"}));
  EXPECT_EQ(r.found[1], (Found{2, 14, "missing gataway 10.9.0.3 arp"}));
  EXPECT_EQ(r.found[2], (Found{3, 30, "to 198.51.100.7 request timed out"}));
  EXPECT_NE(d_.SelfLog().find("Query route arp failed."), std::string::npos);

  // 198.51.100.200 is outside the /25: the default route, whose gateway
  // has no neighbour entry yet.
  r = CallDetect(channel_, Ip("198.51.100.200"));
  ASSERT_GE(r.found.size(), 3u) << testing::PrintToString(r.found);
  EXPECT_EQ(r.found[0], (Found{1, 26, "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.9.0.2]    Iface[vd0]"}));
  EXPECT_EQ(r.found[1], (Found{2, 14, "missing gataway 10.9.0.2 arp"}));
  EXPECT_TRUE(r.found[2].mod == 30 || r.found[2].mod == 28) << r.found[2].mod;
}

TEST_F(DetectTest, DropRulesForTheAddressComeBeforeTheProbe) {
  KnowPeer();
  WriteFile(d_.Root() + "/rules",
            "*filter\n"
            ":INPUT ACCEPT [0:0]\n"
            ":FORWARD ACCEPT [0:0]\n"
            ":OUTPUT ACCEPT [0:0]\n"
            "[5:300] -A INPUT -s 10.77.0.0/16 -j DROP\n"
            "[3:180] -A INPUT -s 10.9.0.2/32 -p icmp -j DROP\n"
            "[4:240] -A OUTPUT -d 10.9.0.3/32 -j DROP\n"
            "[0:0] -A OUTPUT -d 10.9.0.0/24 -p tcp -j DROP\n"
            "COMMIT\n");
  InDaemonNet(d_, "iptables-restore --counters < " + d_.Root() + "/rules");
  std::string listing = InDaemonNet(d_, "iptables -nvL -t filter");
  DetectResult r = CallDetect(channel_, Ip("10.9.0.2"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kLink},
                                         {2, 32, DropFinding(listing, {"DROP       1", "10.9.0.2"})},
                                         {3, 30, "to 10.9.0.2 request timed out"}}));

  // For all addresses (through the default route), every rule with
  // packets and not the one without.
  InDaemonNet(d_, "ip route add default via 10.9.0.2");
  std::string now = InDaemonNet(d_, "iptables -nvL -t filter");
  r = CallDetect(channel_, 0xffffffff);
  std::vector<Found> drops;
  for (const Found& f : r.found) {
    if (f.mod == 32) drops.push_back(f);
  }
  ASSERT_EQ(drops.size(), 3u) << testing::PrintToString(r.found);
  EXPECT_EQ(drops[0].detail, DropFinding(now, {"DROP", "10.77.0.0/16"}));
  EXPECT_EQ(drops[1].detail, DropFinding(now, {"DROP       1", "10.9.0.2"}));
  EXPECT_EQ(drops[2].detail, DropFinding(now, {"DROP", "10.9.0.3"}));
}

TEST_F(DetectTest, APeerThatRejects) {
  KnowPeer();
  peer_.Run("iptables -A INPUT -p icmp --icmp-type echo-request -j REJECT --reject-with icmp-host-unreachable");
  DetectResult r = CallDetect(channel_, Ip("10.9.0.2"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kLink}, {2, 29, "destination 10.9.0.2 unreachable"}}));
}

TEST_F(DetectTest, StrictReversePathFilterWithATimedOutProbe) {
  struct Row {
    const char* value;
    bool needRpFilter;
  };
  for (Row row : {Row{"1", true}, Row{"0", false}, Row{"2", false}}) {
    SCOPED_TRACE(row.value);
    InDaemonNet(d_, std::string("sysctl -qw net.ipv4.conf.all.rp_filter=") + row.value);
    DetectResult r = CallDetect(channel_, Ip("10.9.0.77"));
    EXPECT_EQ(Mods(r.found), (std::vector<uint32_t>{26, 31, 30}));
    if (row.needRpFilter) {
      EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(r.status.error_message(), "needRpFilter");
    } else {
      EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    }
  }
  // An answer is no reason to look at the filter.
  KnowPeer();
  InDaemonNet(d_, "sysctl -qw net.ipv4.conf.all.rp_filter=1");
  DetectResult r = CallDetect(channel_, Ip("10.9.0.2"));
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(Mods(r.found), (std::vector<uint32_t>{26, 28}));
}

// On a host where `sysctl -a` takes seconds, an operator sets rp_filter
// while the start-up pass of the sysctl check is still reading, and calls
// at once: the answer comes from a reading taken after the call began, not
// from the pass under way.
TEST(DetectFresh, ASettingChangedDuringASlowPassIsInTheAnswer) {
  Daemon d;
  Peer peer;
  FakeTool sysctl(d.Root(), "sysctl", "/usr/sbin/sysctl");
  // Reads at once, answers 2 s later.
  sysctl.Run("out=$(/usr/sbin/sysctl \"$@\"); sleep 2; printf '%s\\n' \"$out\"");
  DaemonOptions o = DetectOptions();
  o.fakeBinDir = sysctl.Dir();
  ASSERT_TRUE(d.Start(o));
  peer.Link(d, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
  InDaemonNet(d, "sysctl -qw net.ipv4.conf.all.rp_filter=1");
  DetectResult r = CallDetect(d.NewChannel(), Ip("10.9.0.77"));
  EXPECT_EQ(Mods(r.found), (std::vector<uint32_t>{26, 31, 30}));
  EXPECT_EQ(r.status.error_message(), "needRpFilter");
}

TEST_F(DetectTest, TheDaemonsOwnAddress) {
  DetectResult r = CallDetect(channel_, Ip("10.9.0.1"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 26, kLink},
                                         {2, 31, "missing destination 10.9.0.1 arp"},
                                         {3, 28, "recieve 10.9.0.1 icmp reply"}}));
}

TEST_F(DetectTest, TheAllZeroAndAllOnesAddresses) {
  InDaemonNet(d_, "ip route add default via 10.9.0.2");
  KnowPeer();
  // 0.0.0.0 takes the default route; the probe goes to this host itself.
  DetectResult zero = CallDetect(channel_, 0);
  ASSERT_TRUE(zero.status.ok()) << zero.status.error_message();
  EXPECT_EQ(zero.found,
            (std::vector<Found>{{1, 26, "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.9.0.2]    Iface[vd0]"},
                                {2, 28, "recieve 0.0.0.0 icmp reply"}}));

  // The broadcast address cannot be probed: no probe finding, the reason
  // in the self log.
  DetectResult all = CallDetect(channel_, 0xffffffff);
  ASSERT_TRUE(all.status.ok()) << all.status.error_message();
  EXPECT_EQ(Mods(all.found), (std::vector<uint32_t>{26}));
  EXPECT_NE(d_.SelfLog().find("connect raw ICMP socket to 255.255.255.255"), std::string::npos) << d_.SelfLog();
}

TEST_F(DetectTest, TwoCallsAtOnceOnTwoConnections) {
  Peer other;
  std::string otherMac = other.Link(d_, "vd1", "10.8.0.1/24", "vp1", "10.8.0.2/24");
  KnowPeer();
  InDaemonNet(d_, "ip neigh replace 10.8.0.2 lladdr " + otherMac + " dev vd1 nud permanent");
  auto second = d_.NewChannel();
  const std::vector<Found> toPeer = {{1, 26, kLink}, {2, 28, "recieve 10.9.0.2 icmp reply"}};
  const std::vector<Found> toOther = {
      {1, 26, "Destination[10.8.0.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[vd1]"},
      {2, 28, "recieve 10.8.0.2 icmp reply"}};
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    auto a = std::async(std::launch::async, [&] { return CallDetect(channel_, Ip("10.9.0.2")); });
    auto b = std::async(std::launch::async, [&] { return CallDetect(second, Ip("10.8.0.2")); });
    DetectResult ra = a.get(), rb = b.get();
    EXPECT_TRUE(ra.status.ok() && rb.status.ok());
    EXPECT_EQ(ra.found, toPeer);
    EXPECT_EQ(rb.found, toOther);
  }
}

TEST_F(DetectTest, TwoHundredCallsLeaveNoDescriptorBehind) {
  KnowPeer();
  // One call first, so everything the daemon keeps open for good exists.
  ASSERT_EQ(Mods(CallDetect(channel_, Ip("10.9.0.2")).found), (std::vector<uint32_t>{26, 28}));
  int before = d_.FdCount();
  for (int i = 0; i < 200; i++) {
    DetectResult r = CallDetect(channel_, Ip("10.9.0.2"));
    ASSERT_EQ(Mods(r.found), (std::vector<uint32_t>{26, 28})) << "call " << i;
  }
  EXPECT_EQ(d_.FdCount(), before);
}

TEST_F(DetectTest, TheClientSaysWhetherThePathWorks) {
  if (!HaveClient()) GTEST_SKIP() << "the client is not part of this build";
  KnowPeer();
  ClientResult answered = RunClient(d_, {"detect", "10.9.0.2"});
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  EXPECT_EQ(answered.out.find("error"), std::string::npos) << answered.out;
  // The route table's route and the kernel's (explain mode is the client's default).
  EXPECT_NE(answered.out.find("3 findings: 2 routes, 1 reply.\n"
                              "10.9.0.2 answered the echo and no problem was found on the path.\n"),
            std::string::npos)
      << answered.out;

  InDaemonNet(d_, "sysctl -qw net.ipv4.conf.all.rp_filter=1");
  ClientResult unused = RunClient(d_, {"detect", "10.9.0.77"});
  EXPECT_EQ(unused.status, 2) << unused.out << unused.err;
  EXPECT_NE(unused.out.find("ModDirectNoArp: missing destination 10.9.0.77 arp"), std::string::npos) << unused.out;
  // needRpFilter is part of the one verdict line, which ends the output.
  EXPECT_TRUE(unused.out.ends_with("\nA problem was found on the path to 10.9.0.77 (needRpFilter): the echo got no "
                                   "answer, and the reverse-path filter (net.ipv4.conf.all.rp_filter = 1) may drop "
                                   "the replies; see sysctl -a | grep rp_filter.\n"))
      << unused.out;
  EXPECT_EQ(unused.out.find("Status:"), std::string::npos) << unused.out;
  EXPECT_EQ(unused.err, "");

  ClientResult bad = RunClient(d_, {"detect", "10.9.0"});
  EXPECT_EQ(bad.status, 3);
}

// The daemon started without CAP_NET_RAW in its bounding set: the probe
// cannot open its socket; the call still ends, with the reason in the self
// log and no probe finding.
TEST(DetectWithoutRawSockets, NoProbeFindingAndASelfLogLine) {
  const char* named = std::getenv("VT_E2E_DAEMON");
  const std::optional<std::string> original = named ? std::optional<std::string>(named) : std::nullopt;
  std::string daemon =
      original ? *original
               : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "server/vantoreld")
                     .string();
  Daemon d;
  std::string wrapper = d.Root() + "/no-net-raw";
  WriteFile(wrapper, "#!/bin/sh\nexec setpriv --bounding-set -net_raw -- '" + daemon + "'\n");
  ::chmod(wrapper.c_str(), 0755);
  ::setenv("VT_E2E_DAEMON", wrapper.c_str(), 1);
  bool started = d.Start(DetectOptions());
  if (original) {
    ::setenv("VT_E2E_DAEMON", original->c_str(), 1);
  } else {
    ::unsetenv("VT_E2E_DAEMON");
  }
  ASSERT_TRUE(started);
  Peer peer;
  peer.Link(d, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
  DetectResult r = CallDetect(d.NewChannel(), Ip("10.9.0.1"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(Mods(r.found), (std::vector<uint32_t>{26, 31}));
  EXPECT_NE(d.SelfLog().find("open raw ICMP socket: Operation not permitted"), std::string::npos) << d.SelfLog();
}

}  // namespace
}  // namespace e2e
