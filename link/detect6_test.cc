/*
 * Tests the IPv6 detection and the either-family Detect against a host built from lambdas. SetUp
 * fills a Lookups6 whose functions read fields a test sets before calling Run, and most of them
 * append a text to asked_, so a test can check both the findings sent and the order of the host
 * queries. The drop watch is registered as a static starter whose record lives in static members;
 * SetUp clears them and TearDown unregisters the starter. Run clears only asked_, so echoIds_,
 * hops_, traceIds_ and the watch's starts build up over the Runs of one test.
 */
#include "link/detect6.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "link/drop_watch.h"
#include "link/ping6.h"
#include "support/testing.h"
#include "vt/module.h"
#include "vt/testing.h"

namespace vtlink {
namespace {

using namespace std::chrono_literals;
using support::testutil::CapturedSelfLog;
using vt::testutil::RecordingStream;

// One finding as a pair, with defaulted equality so whole vectors of findings compare in
// EXPECT_EQ.
struct Found {
  uint32_t mod;
  std::string detail;
  bool operator==(const Found&) const = default;
};
// Lets gtest print a failing finding as {mod, "detail"}.
void PrintTo(const Found& f, std::ostream* os) { *os << "{" << f.mod << ", \"" << f.detail << "\"}"; }

// Only the module numbers, for tests that check the order of findings but not their texts.
std::vector<uint32_t> Mods(const std::vector<Found>& found) {
  std::vector<uint32_t> out;
  for (const Found& f : found) out.push_back(f.mod);
  return out;
}

// A bad literal fails the test but still returns a default Address, so the test runs on.
support::Address Target(const char* text) {
  auto a = support::ParseAddress(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(support::Address{});
}

// inet_pton returns 1 on success; on failure the test fails and the bytes stay zero.
std::array<uint8_t, 16> Bytes(const char* text) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

// From keeps its default unless from is given; the packet-too-big row without a sender relies on
// this to leave the "(from ...)" part out.
Outcome Answer(uint8_t type, uint8_t code = 0, uint32_t mtu = 0, const char* from = nullptr) {
  Message m{type, code, mtu, {}};
  if (from != nullptr) {
    m.From.family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, from, m.From.v6.data()), 1) << from;
  }
  return Outcome::Answered(m);
}

// The default route through the link-local router fe80::1 on eth0 with index 2 and its gateway
// bytes set, so nextHop gives fe80::1; its String() is kRoute.
MainRoute6 ViaRouter() {
  return MainRoute6{"::/0", "fe80::1", "eth0", 2, RTN_UNICAST, Bytes("fe80::1")};
}

// A stand-in for the IPv6 drop tracer.
struct StandIn6 {
  // Static because the starter is registered as a plain function pointer; SetUp clears both
  // vectors.
  static inline std::vector<std::pair<std::array<uint8_t, 16>, uint16_t>> started;
  static inline std::vector<KernelDrop> drops;

  struct Watch : DropWatch {
    // Takes the drops, so each one is collected only once.
    std::vector<KernelDrop> Collect() override { return std::exchange(drops, {}); }
  };
  // Records the address and echo id of each start, and every start succeeds.
  static support::Result<std::unique_ptr<DropWatch>> Start(const std::array<uint8_t, 16>& a, uint16_t echoId) {
    started.emplace_back(a, echoId);
    return std::unique_ptr<DropWatch>(new Watch);
  }
};

// The host as IPv6 detection sees it, set per test, with a record of what
// was asked in which order.
class Detect6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedSelfLog::Get().Clear();
    support::SetSelfLogLevel(0);
    StandIn6::started.clear();
    StandIn6::drops.clear();
    // A non-empty mainRouteError_ makes the query fail; otherwise route_ is the answer.
    l_.mainRoute = [this](const support::Address& a) -> support::Result<std::optional<MainRoute6>> {
      asked_.push_back("route " + a.String());
      if (!mainRouteError_.empty()) return support::Fail(mainRouteError_);
      return route_;
    };
    l_.kernelRoute = [this](const support::Address& a) {
      asked_.push_back("kernel route " + a.String());
      return kernel_;
    };
    l_.formatKernelRoute = [](const support::Address& a, const RouteLookup& r) {
      return "kernel route to " + a.String() + ": " + (r.route ? "dev " + r.route->dev : "none");
    };
    l_.upInterfaces = [this] { return up_; };
    // The empty name stands for all interfaces and answers only through allDisabled_; a named
    // interface is answered from disabled_.
    l_.ipv6Disabled = [this](const std::string& dev) -> std::optional<std::string> {
      asked_.push_back("disable_ipv6 " + dev);
      if (dev.empty()) {
        if (allDisabled_) return "IPv6 is disabled on all (net.ipv6.conf.all.disable_ipv6 = 1)";
        return std::nullopt;
      }
      for (const std::string& d : disabled_) {
        if (d == dev || allDisabled_) return "IPv6 is disabled on " + d + " (net.ipv6.conf." + d + ".disable_ipv6 = 1)";
      }
      return std::nullopt;
    };
    l_.sourceAddress = [this](const std::string& dev, const support::Address&) -> std::optional<std::string> {
      asked_.push_back("source " + dev);
      return source_;
    };
    l_.routerAdvertisementsIgnored = [this] {
      asked_.push_back("accept_ra");
      return ra_;
    };
    l_.neighbour = [this](const std::array<uint8_t, 16>& hop, int oif, const std::string& dev) {
      hops_.push_back(hop);
      asked_.push_back("neighbour " + std::to_string(oif) + " " + dev);
      return neighbour_;
    };
    l_.matchIp6tables = [this](const support::Address& a, vt::Reply* reply) {
      asked_.push_back("ip6tables " + a.String());
      for (const std::string& rule : rules_) reply->Send(vt::ModIptablesFilter, rule);
    };
    // Copies watchDrops_ into the watch's store at probe time, so Collect after the probe returns
    // them as drops seen during it; the timeout is recorded in whole seconds.
    l_.ping = [this](const support::Address& a, std::chrono::nanoseconds timeout, uint16_t echoId) {
      asked_.push_back("ping " + a.String() + " " + std::to_string(timeout / 1s) + "s");
      echoIds_.push_back(echoId);
      StandIn6::drops = watchDrops_;
      return ping_;
    };
    // Records the echo id the trace starts with; its stops are read from nftStops_ only when Ping
    // finishes the trace.
    l_.startNftTrace = [this](const std::array<uint8_t, 16>&, uint16_t echoId) -> std::unique_ptr<NftTrace> {
      traceIds_.push_back(echoId);
      return std::make_unique<Trace>(*this);
    };
    // Registered here and cleared in TearDown, so no other test sees this starter.
    SetDropWatchStarter6(&StandIn6::Start);
  }
  void TearDown() override {
    SetDropWatchStarter6(nullptr);
    support::SetSelfLogLevel(2);
  }

  // Runs the either-family Detect with an empty IPv4 Lookups, expects the OK status that every
  // IPv6 target gets, and returns what was sent, in order.
  std::vector<Found> Run(const char* target = "2001:db8:7::7", bool explain = false) {
    asked_.clear();
    RecordingStream stream;
    vt::Reply reply{0, 7, &stream};
    Lookups unusedV4;
    EXPECT_TRUE(Detect(Target(target), reply, unusedV4, l_, explain));
    std::vector<Found> out;
    for (const vt::Response& r : stream.sent) out.push_back({r.mod, r.detail});
    return out;
  }

  Lookups6 l_;
  std::optional<MainRoute6> route_ = ViaRouter();
  std::string mainRouteError_;
  // The kernel's answer: unicast in table 254 through eth0, index 2, via fe80::1, with no error.
  RouteLookup kernel_ = [] {
    KernelRoute r;
    r.type = RTN_UNICAST;
    r.table = 254;
    r.oif = 2;
    r.dev = "eth0";
    r.gateway6 = Bytes("fe80::1");
    return RouteLookup{r, 0, "", std::nullopt};
  }();
  std::vector<std::string> up_ = {"lo", "eth0", "eth1"};
  std::vector<std::string> disabled_;
  bool allDisabled_ = false;
  std::optional<std::string> source_;
  std::vector<std::string> ra_;
  std::optional<std::string> neighbour_;
  std::vector<std::string> rules_;
  support::Result<Outcome> ping_ = Answer(kIcmp6EchoReply);
  std::vector<KernelDrop> watchDrops_;
  std::vector<std::string> nftStops_;
  std::vector<std::string> asked_;
  std::vector<uint16_t> echoIds_;
  std::vector<uint16_t> traceIds_;
  std::vector<std::array<uint8_t, 16>> hops_;

 private:
  struct Trace final : NftTrace {
    explicit Trace(Detect6Test& t) : test(t) {}
    std::vector<std::string> Finish() override { return test.nftStops_; }
    Detect6Test& test;
  };
};

// The 26 text that RouteCheck sends for ViaRouter.
const std::string kRoute = "Destination[::/0]    Gateway[fe80::1]    Iface[eth0]";

TEST_F(Detect6Test, AnAnsweringPeerThroughALinkLocalRouter) {
  EXPECT_EQ(Run(), (std::vector<Found>{{vt::ModRouteTable, kRoute},
                                       {vt::ModIcmpReply, "recieve 2001:db8:7::7 icmp reply"}}));
  // accept_ra is not asked because a route exists, and no neighbour is asked because the echo was
  // answered; the probe waits 4 s.
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 2001:db8:7::7", "disable_ipv6 eth0", "source eth0",
                                              "ip6tables 2001:db8:7::7", "ping 2001:db8:7::7 4s"}));
  // Every IPv6 probe has an identifier of its own, with or without explain.
  Run("2001:db8:7::7", true);
  // Two Runs, so two probes, each with a non-zero identifier.
  ASSERT_EQ(echoIds_.size(), 2u);
  EXPECT_NE(echoIds_[0], 0);
  EXPECT_NE(echoIds_[1], 0);
}

// Each finding of the full order at once, with and without explain.
TEST_F(Detect6Test, TheOrderOfEveryFinding) {
  // Every lookup is set to give a finding, so one explain Run shows the whole order.
  disabled_ = {"eth0"};
  source_ = "source address 2001:db8::2 on eth0 is tentative";
  rules_ = {"DROP rule"};
  ping_ = Outcome::NoAnswer();
  neighbour_ = "neighbour fe80::1 on eth0 is FAILED";
  watchDrops_ = {{false, "NEIGH_FAILED", "neigh_invalidate"}, {true, "IPV6DISABLED", "ipv6_rcv"}};
  nftStops_ = {"nft table ip6 filter chain output: policy drop"};
  EXPECT_EQ(Run("2001:db8:7::7", true),
            (std::vector<Found>{
                {vt::ModRouteTable, kRoute},
                {vt::ModKernelRoute, "kernel route to 2001:db8:7::7: dev eth0"},
                {vt::ModIpv6Disabled, "IPv6 is disabled on eth0 (net.ipv6.conf.eth0.disable_ipv6 = 1)"},
                {vt::ModSourceAddress, "source address 2001:db8::2 on eth0 is tentative"},
                {vt::ModIptablesFilter, "DROP rule"},
                {vt::ModIcmpTimeout, "to 2001:db8:7::7 request timed out"},
                {vt::ModNeighbour, "neighbour fe80::1 on eth0 is FAILED"},
                {vt::ModKernelDrop, "kernel dropped the echo request to 2001:db8:7::7: NEIGH_FAILED in neigh_invalidate"},
                {vt::ModKernelDrop, "kernel dropped the echo reply from 2001:db8:7::7: IPV6DISABLED in ipv6_rcv"},
                {vt::ModNftablesDrop, "nft table ip6 filter chain output: policy drop"},
            }));
  // The watch and the trace each started once, with the probe's own echo id.
  ASSERT_EQ(StandIn6::started.size(), 1u);
  EXPECT_EQ(StandIn6::started[0].first, Bytes("2001:db8:7::7"));
  EXPECT_EQ(StandIn6::started[0].second, echoIds_.back());
  EXPECT_EQ(traceIds_, (std::vector<uint16_t>{echoIds_.back()}));
  // The next hop whose neighbour entry is asked after is the router.
  EXPECT_EQ(hops_, (std::vector<std::array<uint8_t, 16>>{Bytes("fe80::1")}));

  // Without explain: no kernel route, no trace, no drop watch, no 33-36.
  EXPECT_EQ(Mods(Run("2001:db8:7::7", false)),
            (std::vector<uint32_t>{vt::ModRouteTable, vt::ModIpv6Disabled, vt::ModSourceAddress,
                                   vt::ModIptablesFilter, vt::ModIcmpTimeout, vt::ModNeighbour}));
  // Still one of each, from the explain Run: the plain Run started neither.
  EXPECT_EQ(StandIn6::started.size(), 1u);
  EXPECT_EQ(traceIds_.size(), 1u);
}

TEST_F(Detect6Test, AMissingRoute) {
  // Neither table has a route, so HasPath is false and no probe is sent.
  route_ = std::nullopt;
  kernel_ = RouteLookup{std::nullopt, ENETUNREACH, "", std::nullopt};
  disabled_ = {"eth1"};
  ra_ = {"eth0 ignores router advertisements (forwarding = 1, accept_ra = 1)"};
  // Without explain: 25, then what took the route away or kept it from
  // being learnt, and no probe.
  const std::vector<Found> plain = {
      {vt::ModRouteMissing, "missing route"},
      {vt::ModIpv6Disabled, "IPv6 is disabled on eth1 (net.ipv6.conf.eth1.disable_ipv6 = 1)"},
      {vt::ModRouterAdvertisements, "eth0 ignores router advertisements (forwarding = 1, accept_ra = 1)"}};
  // With no interface, disabledCheck asks about all first, then lo, eth0 and eth1; only eth1
  // answers.
  EXPECT_EQ(Run(), plain);
  EXPECT_EQ(echoIds_.size(), 0u);
  // Only the warning reaches the self log, because an empty answer is no error.
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{"Query route failed.\n"}));
  std::vector<Found> explained = plain;
  // In explain mode, 35 comes right after 25.
  explained.insert(explained.begin() + 1, {vt::ModKernelRoute, "kernel route to 2001:db8:7::7: none"});
  EXPECT_EQ(Run("2001:db8:7::7", true), explained);
  EXPECT_EQ(echoIds_.size(), 0u);

  // all = 1 is said once, not once per interface.
  allDisabled_ = true;
  // Once the all query answers, the up interfaces are not asked.
  EXPECT_EQ(Run(), (std::vector<Found>{
                       {vt::ModRouteMissing, "missing route"},
                       {vt::ModIpv6Disabled, "IPv6 is disabled on all (net.ipv6.conf.all.disable_ipv6 = 1)"},
                       plain[2]}));

  // A link-local target names its interface even without a route.
  allDisabled_ = false;
  Run("fe80::1%lo");
  // The scope name lo serves as dev, accept_ra is asked because there is no route, and no probe
  // follows.
  EXPECT_EQ(asked_, (std::vector<std::string>{"route fe80::1%lo", "disable_ipv6 lo", "source lo", "accept_ra"}));
}

TEST_F(Detect6Test, ARouteOnlyAnotherTableHoldsIsNoDeadEndInExplainMode) {
  route_ = std::nullopt;
  // Only a kernel route, in table 100 through eth1, so HasPath holds in explain mode and the probe
  // runs.
  kernel_.route->dev = "eth1";
  kernel_.route->table = 100;
  auto found = Run("2001:db8:7::7", true);
  // asked_ starts with the main route and kernel route queries, so its items 2 and 3 are the
  // interface checks.
  EXPECT_EQ(Mods(found), (std::vector<uint32_t>{vt::ModRouteMissing, vt::ModKernelRoute, vt::ModIcmpReply}));
  // The kernel's interface is the one whose settings count.
  EXPECT_EQ(asked_[2], "disable_ipv6 eth1");
  EXPECT_EQ(asked_[3], "source eth1");
}

TEST_F(Detect6Test, TheProbesAnswers) {
  struct Row {
    const char* name;
    Outcome outcome;
    std::vector<Found> after;  // the findings after the route
  };
  const std::string a = "2001:db8:7::7";
  // Each row lists the findings after 26: 29 unreachable, 42 too big, 30 timeout, 37 neighbour.
  // Only code 3 and no answer bring a neighbour query, and type 4 sends nothing after the route.
  std::vector<Row> rows = {
      {"no route", Answer(1, 0), {{29, "destination " + a + " unreachable: no route"}}},
      {"prohibited", Answer(1, 1), {{29, "destination " + a + " unreachable: administratively prohibited"}}},
      {"scope", Answer(1, 2), {{29, "destination " + a + " unreachable: beyond scope of source address"}}},
      {"port", Answer(1, 4), {{29, "destination " + a + " unreachable: port unreachable"}}},
      {"policy", Answer(1, 5), {{29, "destination " + a + " unreachable: source address failed ingress/egress policy"}}},
      {"reject route", Answer(1, 6), {{29, "destination " + a + " unreachable: reject route"}}},
      {"unknown code", Answer(1, 9), {{29, "destination " + a + " unreachable: code 9"}}},
      // The host gave up on neighbour discovery: the neighbour says why.
      {"address", Answer(1, 3),
       {{29, "destination " + a + " unreachable: address unreachable"}, {37, "no neighbour entry for fe80::1 on eth0"}}},
      {"too big", Answer(2, 0, 1280, "2001:db8:1::1"), {{42, "packet too big for " + a + ": mtu 1280 (from 2001:db8:1::1)"}}},
      {"too big, sender unknown", Answer(2, 0, 1400), {{42, "packet too big for " + a + ": mtu 1400"}}},
      {"time exceeded", Answer(3, 0), {{30, "to " + a + " request timed out"}}},
      {"no answer", Outcome::NoAnswer(), {{30, "to " + a + " request timed out"}, {37, "no neighbour entry for fe80::1 on eth0"}}},
      {"parameter problem", Answer(4, 0), {}},
  };
  // Set once; only the rows whose probe leads to a neighbour query show it.
  neighbour_ = "no neighbour entry for fe80::1 on eth0";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each Run builds a new Detection6, so the rows share no probe state.
    ping_ = row.outcome;
    std::vector<Found> want = {{26, kRoute}};
    want.insert(want.end(), row.after.begin(), row.after.end());
    EXPECT_EQ(Run(), want);
  }
}

TEST_F(Detect6Test, TheNextHop) {
  ping_ = Outcome::NoAnswer();
  neighbour_ = "x";
  // A direct route: the target itself, out of the route's interface.
  route_ = MainRoute6{"2001:db8:7::/64", "::", "eth1", 3, RTN_UNICAST, std::nullopt};
  Run();
  // In explain mode the kernel's route counts.
  Run("2001:db8:7::7", true);
  // First the target from the direct route, then fe80::1 from the kernel's route on eth0, index 2.
  EXPECT_EQ(hops_, (std::vector<std::array<uint8_t, 16>>{Bytes("2001:db8:7::7"), Bytes("fe80::1")}));
  EXPECT_NE(std::find(asked_.begin(), asked_.end(), "neighbour 2 eth0"), asked_.end());
  // asked_ is cleared by each Run, so the search below sees only this plain Run, back on the main
  // route.
  Run();
  EXPECT_NE(std::find(asked_.begin(), asked_.end(), "neighbour 3 eth1"), asked_.end());
}

TEST_F(Detect6Test, ARequestTheKernelRefused) {
  // A prohibit rule refused the kernel lookup with EACCES, and the probe's connect failed with the
  // same errno.
  kernel_ = RouteLookup{std::nullopt, EACCES, "", RefusingRule{FR_ACT_PROHIBIT, 100}};
  ping_ = Outcome::Refused(NotSent{support::ErrnoError("connect raw ICMPv6 socket to 2001:db8:7::7", EACCES), EACCES});
  // NotSentWords turns the refusing rule into "prohibit rule" for 34.
  EXPECT_EQ(Run("2001:db8:7::7", true),
            (std::vector<Found>{{26, kRoute},
                                {35, "kernel route to 2001:db8:7::7: none"},
                                {34, "echo request to 2001:db8:7::7 not sent: prohibit rule"}}));
  // Without explain nothing is said of the probe but in the self log, and
  // no neighbour is asked after.
  CapturedSelfLog::Get().Clear();
  EXPECT_EQ(Run(), (std::vector<Found>{{26, kRoute}}));
  // Empty across both Runs: an unsent request never leads to a neighbour query.
  EXPECT_TRUE(hops_.empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts().back(),
            support::ErrnoError("connect raw ICMPv6 socket to 2001:db8:7::7", EACCES).message + "\n");
}

TEST_F(Detect6Test, AMainRouteThatCannotBeAskedIsNoMissingRoute) {
  // With the query failing there is no 25, no probe because there is no path, and none of the
  // other checks finds anything.
  mainRouteError_ = "RTM_GETROUTE: Connection refused";
  route_ = std::nullopt;
  EXPECT_EQ(Mods(Run()), std::vector<uint32_t>{});
  // The error is logged before the route warning, so it is the first self-log text.
  EXPECT_NE(CapturedSelfLog::Get().Texts().at(0).find("RTM_GETROUTE: Connection refused"), std::string::npos);
}

// An IPv4 target, given as text or IPv4-mapped, is the IPv4 detection, byte
// for byte, status included.
TEST(DetectEitherFamily, IPv4TextIsTheDottedDetection) {
  support::SetSelfLogLevel(0);
  // One /24 route on eth0 with no ARP entry and rp_filter at 1; the dotted Detect answers it with
  // three findings and the needRpFilter status.
  auto route = std::make_shared<check::RouteMessage>();
  route->dst = 0x0a000100;
  route->mask = 0xffffff00;
  route->flag = 0x1;
  route->ifi = "eth0";
  std::vector<uint32_t> asked;
  Lookups v4;
  v4.fetchFib = [&](uint32_t dip) {
    asked.push_back(dip);
    return route;
  };
  v4.routeString = [](const check::RouteMessage&) { return std::string("Destination[10.0.1.0]"); };
  v4.hasArp = [](const std::string&) { return false; };
  v4.matchIptables = [](uint32_t, vt::Reply*) {};
  v4.rpFilterIsOne = [] { return true; };
  v4.ping = [](uint32_t, std::chrono::nanoseconds, uint16_t) -> support::Result<Outcome> { return Outcome::NoAnswer(); };
  v4.kernelRoute = [](uint32_t) { return RouteLookup{}; };
  // An empty std::function throws when called, so any IPv6 query would fail the test.
  Lookups6 v6;  // never asked: an unset function would throw
  // Both the dotted text and its IPv4-mapped form must take the IPv4 path.
  for (const char* text : {"10.0.1.5", "::ffff:10.0.1.5"}) {
    SCOPED_TRACE(text);
    RecordingStream byDip, byText;
    vt::Reply r1{0, 7, &byDip}, r2{0, 7, &byText};
    support::Status s1 = Detect(0x0a000105, r1, v4, false);
    support::Status s2 = Detect(Target(text), r2, v4, v6, false);
    ASSERT_EQ(byDip.sent.size(), 3u);
    ASSERT_EQ(byText.sent.size(), byDip.sent.size());
    for (size_t i = 0; i < byDip.sent.size(); i++) {
      EXPECT_EQ(byText.sent[i].mod, byDip.sent[i].mod);
      EXPECT_EQ(byText.sent[i].detail, byDip.sent[i].detail);
    }
    ASSERT_FALSE(s1);
    ASSERT_FALSE(s2);
    EXPECT_EQ(s2.error().message, "needRpFilter");
  }
  // fetchFib is asked once per Detect call: twice for each of the two texts.
  EXPECT_EQ(asked, (std::vector<uint32_t>{0x0a000105, 0x0a000105, 0x0a000105, 0x0a000105}));
  support::SetSelfLogLevel(2);
}

}  // namespace
}  // namespace vtlink
