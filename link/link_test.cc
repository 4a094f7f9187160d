/*
 * Tests Detect, which takes a destination address, a Reply and a Lookups table of host queries,
 * and sends numbered findings about the path to that address. The DetectTest fixture replaces
 * every lookup with a lambda that appends a tag to asked_ and returns a field the test sets
 * beforehand. Each test can then check three things after Run: the findings sent, which queries
 * were made and in what order, and the returned status and self log. StandIn replaces the kernel
 * drop tracer through SetDropWatchStarter and counts its live watches, so a test can see when a
 * watch exists.
 */
#include "link/link.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "link/drop_watch.h"
#include "support/ipv4.h"
#include "support/testing.h"
#include "vt/module.h"
#include "vt/testing.h"

namespace vtlink {
namespace {

using namespace std::chrono_literals;
using support::testutil::CapturedSelfLog;
using vt::testutil::RecordingStream;

// One sent response reduced to its id, module and detail; the defaulted operator== lets expected
// results be written as vector literals.
struct Found {
  int32_t id;
  uint32_t mod;
  std::string detail;
  bool operator==(const Found&) const = default;
};
// gtest calls this to print a Found in a failure message instead of its raw bytes.
void PrintTo(const Found& f, std::ostream* os) { *os << "{" << f.id << ", " << f.mod << ", \"" << f.detail << "\"}"; }

// Most expected strings below embed this address's dotted form, so changing it means changing them
// too.
constexpr uint32_t kDip = 0x0a000105;  // 10.0.1.5

// A successful probe that got an ICMP reply of the given type; the tests use 0 for an echo reply,
// 3 for unreachable, 11 for time exceeded and 5 for a type Detect does not know.
support::Result<Outcome> Answer(uint8_t type) { return Outcome::Answered(Message{type}); }

// Builds a route as route -n would list it, always on eth0; a flag with kRouteFlagGateway set
// makes Detect ask ARP about gw instead of the destination.
std::shared_ptr<const check::RouteMessage> Route(uint32_t dst, uint32_t mask, uint32_t gw, uint32_t flag) {
  auto r = std::make_shared<check::RouteMessage>();
  r->dst = dst;
  r->mask = mask;
  r->gw = gw;
  r->flag = flag;
  r->ifi = "eth0";
  return r;
}

// The host as detection sees it, set per test, with a record of what
// detection asked.
class DetectTest : public ::testing::Test {
 protected:
  // The log level is set to 0 so that debug lines, such as the route string and the gateway, are
  // captured. Each lambda reads its fixture field when it is called, so a test changes the field
  // rather than the lambda, even between two Runs.
  void SetUp() override {
    CapturedSelfLog::Get().Clear();
    support::SetSelfLogLevel(0);
    // A null route_ stands for no route at all, which ends detection after the first finding.
    lookups_.fetchFib = [this](uint32_t dip) {
      asked_.push_back("route " + support::FormatIPv4(dip));
      return route_;
    };
    // For the two routes the tests use, this yields kDirect and kDefault.
    lookups_.routeString = [](const check::RouteMessage& r) {
      return "Destination[" + support::FormatIPv4(r.dst) + "]    Mask[" + support::FormatIPv4(r.mask) + "]    Gateway[" + support::FormatIPv4(r.gw) +
             "]    Iface[" + r.ifi + "]";
    };
    lookups_.hasArp = [this](const std::string& address) {
      asked_.push_back("arp " + address);
      return arp_;
    };
    // The rules are sent through Detect's own reply, so each one becomes a finding numbered in the
    // place where Detect makes this call.
    lookups_.matchIptables = [this](uint32_t dip, vt::Reply* reply) {
      asked_.push_back("iptables " + support::FormatIPv4(dip));
      for (const std::string& rule : rules_) reply->Send(vt::ModIptablesFilter, rule);
    };
    lookups_.rpFilterIsOne = [this] {
      asked_.push_back("rp_filter");
      return rpFilter_;
    };
    // The timeout is recorded in whole seconds, and tests expect 4s. The echo id is kept so
    // explain mode can compare it with the trace's id.
    lookups_.ping = [this](uint32_t dip, std::chrono::nanoseconds timeout, uint16_t echoId) {
      asked_.push_back("ping " + support::FormatIPv4(dip) + " " + std::to_string(timeout / 1s) + "s");
      echoIds_.push_back(echoId);
      return ping_;
    };
    lookups_.kernelRoute = [this](uint32_t dip) {
      asked_.push_back("kernel route " + support::FormatIPv4(dip));
      return kernelRoute_;
    };
    // The trace returned here reports nftRules_ and logs "nft finish" when Detect calls Finish on
    // it.
    lookups_.startNftTrace = [this](uint32_t dip, uint16_t echoId) -> std::unique_ptr<NftTrace> {
      asked_.push_back("nft trace " + support::FormatIPv4(dip));
      traceIds_.push_back(echoId);
      return std::make_unique<StandInTrace>(*this);
    };
  }
  // Restores the self log level that SetUp lowered.
  void TearDown() override { support::SetSelfLogLevel(2); }

  // Returns everything Detect sent, in order, and keeps its status in status_. The ids in the
  // expectations show that the reply numbers findings from 1.
  std::vector<Found> Run(uint32_t dip = kDip, bool explain = false) {
    RecordingStream stream;
    vt::Reply reply{0, 7, &stream};
    status_ = Detect(dip, reply, lookups_, explain);
    std::vector<Found> out;
    for (const vt::Response& r : stream.sent) out.push_back({r.id, r.mod, r.detail});
    return out;
  }

  Lookups lookups_;
  std::shared_ptr<const check::RouteMessage> route_ = Route(0x0a000100, 0xffffff00, 0, 0x1);
  bool arp_ = true;
  std::vector<std::string> rules_;
  bool rpFilter_ = false;
  // By default the probe gets an echo reply, so rp_filter is never asked.
  support::Result<Outcome> ping_ = Answer(0);
  std::vector<std::string> asked_;
  std::vector<uint16_t> echoIds_;
  RouteLookup kernelRoute_ = RouteLookup{KernelRoute{1, 254, 0, "", 2, "eth0", 0x0a000101}, 0, "", std::nullopt};
  std::vector<std::string> nftRules_;
  std::vector<uint16_t> traceIds_;
  support::Status status_;

 private:
  // Holds the fixture by reference, so Finish returns nftRules_ as it is when Detect finishes the
  // trace, not as it was when the trace started.
  struct StandInTrace final : NftTrace {
    explicit StandInTrace(DetectTest& t) : test(t) {}
    std::vector<std::string> Finish() override {
      test.asked_.push_back("nft finish");
      return test.nftRules_;
    }
    DetectTest& test;
  };
};

// Keeps only the module numbers, for checks on the order of findings without their texts.
std::vector<uint32_t> Mods(const std::vector<Found>& found) {
  std::vector<uint32_t> out;
  for (const Found& f : found) out.push_back(f.mod);
  return out;
}

const std::string kDirect = "Destination[10.0.1.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[eth0]";
const std::string kDefault = "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.0.0.1]    Iface[eth0]";

// Without a route, Detect sends one finding and still succeeds, and no other lookup is made.
TEST_F(DetectTest, NoRouteIsTheOnlyFinding) {
  route_ = nullptr;
  EXPECT_EQ(Run(), (std::vector<Found>{{1, vt::ModRouteMissing, "missing route"}}));
  EXPECT_TRUE(status_);
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 10.0.1.5"}));
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{"Query route failed.\n"}));
}

// The query order is route, ARP, iptables, ping. rp_filter is not asked because an echo reply
// arrived.
TEST_F(DetectTest, EverythingFineOnADirectRoute) {
  EXPECT_EQ(Run(), (std::vector<Found>{
                       {1, vt::ModRouteTable, kDirect},
                       {2, vt::ModIcmpReply, "recieve 10.0.1.5 icmp reply"},
                   }));
  EXPECT_TRUE(status_);
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 10.0.1.5", "arp 10.0.1.5", "iptables 10.0.1.5",
                                              "ping 10.0.1.5 4s"}));
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{kDirect + "\n"}));
}

// A missing ARP entry adds a finding, but the iptables check and the probe still run after it.
TEST_F(DetectTest, MissingArpEntriesDoNotStopTheDetection) {
  arp_ = false;
  EXPECT_EQ(Run(), (std::vector<Found>{
                       {1, vt::ModRouteTable, kDirect},
                       {2, vt::ModDirectNoArp, "missing destination 10.0.1.5 arp"},
                       {3, vt::ModIcmpReply, "recieve 10.0.1.5 icmp reply"},
                   }));
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{kDirect + "\n", "Query destination arp failed.\n"}));

  // Through a gateway, the gateway's entry is the one asked for.
  CapturedSelfLog::Get().Clear();
  asked_.clear();
  // Through a gateway, ARP is asked about the gateway, and the gateway is logged whether or not
  // its entry is found.
  route_ = Route(0, 0, 0x0a000001, 0x1 | check::kRouteFlagGateway);
  EXPECT_EQ(Run(), (std::vector<Found>{
                       {1, vt::ModRouteTable, kDefault},
                       {2, vt::ModGatewayArpMissing, "missing gataway 10.0.0.1 arp"},
                       {3, vt::ModIcmpReply, "recieve 10.0.1.5 icmp reply"},
                   }));
  EXPECT_EQ(asked_[1], "arp 10.0.0.1");
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{kDefault + "\n", "Query route arp failed.\n", "10.0.0.1\n"}));

  // Found: no finding, the gateway still in the debug log.
  CapturedSelfLog::Get().Clear();
  arp_ = true;
  EXPECT_EQ(Run().size(), 2u);
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{kDefault + "\n", "10.0.0.1\n"}));
}

// The iptables rules come after the ARP finding and before the probe's finding, one finding per
// rule.
TEST_F(DetectTest, DropRulesComeBetweenTheRouteAndTheProbe) {
  arp_ = false;
  rules_ = {"Chain INPUT rule one", "Chain OUTPUT rule two"};
  ping_ = Outcome::NoAnswer();
  EXPECT_EQ(Run(), (std::vector<Found>{
                       {1, vt::ModRouteTable, kDirect},
                       {2, vt::ModDirectNoArp, "missing destination 10.0.1.5 arp"},
                       {3, vt::ModIptablesFilter, "Chain INPUT rule one"},
                       {4, vt::ModIptablesFilter, "Chain OUTPUT rule two"},
                       {5, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"},
                   }));
}

// rp_filter is consulted only when the probe got time exceeded or no answer. When it is 1, Detect
// returns the error "needRpFilter" after it has sent the timeout finding. An unknown reply type or
// a failed probe gives no finding, only a self log line.
TEST_F(DetectTest, ProbeOutcomes) {
  struct Row {
    const char* name;
    support::Result<Outcome> ping;
    bool rpFilter;
    std::vector<Found> probeFinding;  // after the route's finding
    bool needRpFilter;
    std::vector<std::string> selfLog;  // after the route's debug line
  };
  const std::vector<Row> rows = {
      {"echo reply", Answer(0), true, {{2, vt::ModIcmpReply, "recieve 10.0.1.5 icmp reply"}}, false, {}},
      {"unreachable", Answer(3), true, {{2, vt::ModIcmpUnreachable, "destination 10.0.1.5 unreachable"}}, false, {}},
      {"time exceeded, rp_filter 1", Answer(11), true, {{2, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"}},
       true, {}},
      {"time exceeded, rp_filter not 1", Answer(11), false,
       {{2, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"}}, false, {}},
      {"timed out, rp_filter 1", Outcome::NoAnswer(), true,
       {{2, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"}}, true, {}},
      {"timed out, rp_filter not 1", Outcome::NoAnswer(), false,
       {{2, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"}}, false, {}},
      {"another type", Answer(5), true, {}, false, {"unknown icmp failed : 5"}},
      {"failed probe", support::Fail("open raw ICMP socket: Operation not permitted"), true, {}, false,
       {"open raw ICMP socket: Operation not permitted\n"}},
      {"short packet", support::Fail("recv packet length is smaller than 21"), true, {}, false,
       {"recv packet length is smaller than 21\n"}},
      // Only the outcome says "no answer": a failure is logged, whatever its text.
      {"failure that mentions a timeout", support::Fail("read from 10.0.1.5: timeout"), true, {}, false,
       {"read from 10.0.1.5: timeout\n"}},
  };
  // The captured log is cleared for each row because it persists across Runs. SCOPED_TRACE names
  // the failing row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedSelfLog::Get().Clear();
    ping_ = row.ping;
    rpFilter_ = row.rpFilter;
    std::vector<Found> want = {{1, vt::ModRouteTable, kDirect}};
    want.insert(want.end(), row.probeFinding.begin(), row.probeFinding.end());
    EXPECT_EQ(Run(), want);
    // The status is an error exactly when the row expects rp_filter to be needed.
    if (row.needRpFilter) {
      ASSERT_FALSE(status_);
      EXPECT_EQ(status_.error().message, "needRpFilter");
    } else {
      EXPECT_TRUE(status_);
    }
    std::vector<std::string> log = {kDirect + "\n"};
    log.insert(log.end(), row.selfLog.begin(), row.selfLog.end());
    EXPECT_EQ(CapturedSelfLog::Get().Texts(), log);
  }
}

// Every other lookup keeps its default, so the ping is the last query made.
TEST_F(DetectTest, TheAddressPrintedMostSignificantByteFirst) {
  Run(0xffffffff);
  EXPECT_EQ(asked_.back(), "ping 255.255.255.255 4s");
}

// The text Detect builds from the fixture's default kernelRoute_.
const std::string kKernelRoute = "kernel route to 10.0.1.5: dev eth0 src 10.0.1.1";

// Explain mode: the same findings in the same order, the kernel's route
// right after the route, the nftables rules after the probe.
TEST_F(DetectTest, ExplainAddsTheKernelsView) {
  // Explain mode adds three queries: the kernel route right after route -n's route, an nft trace
  // started before the ping, and its Finish after the ping. rp_filter still comes last.
  arp_ = false;
  rules_ = {"Chain OUTPUT rule"};
  nftRules_ = {"nft table inet filter chain output: ip daddr 10.0.1.5 counter drop (packets 1)"};
  ping_ = Outcome::NoAnswer();
  EXPECT_EQ(Run(kDip, true), (std::vector<Found>{
                                 {1, vt::ModRouteTable, kDirect},
                                 {2, vt::ModKernelRoute, kKernelRoute},
                                 {3, vt::ModDirectNoArp, "missing destination 10.0.1.5 arp"},
                                 {4, vt::ModIptablesFilter, "Chain OUTPUT rule"},
                                 {5, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"},
                                 {6, vt::ModNftablesDrop, nftRules_[0]},
                             }));
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 10.0.1.5", "kernel route 10.0.1.5", "arp 10.0.1.5",
                                              "iptables 10.0.1.5", "nft trace 10.0.1.5", "ping 10.0.1.5 4s",
                                              "nft finish", "rp_filter"}));
  // The trace follows the probe's own echo identifier.
  ASSERT_EQ(traceIds_.size(), 1u);
  // In explain mode the trace is started with the same nonzero echo id the probe uses.
  EXPECT_EQ(traceIds_[0], echoIds_[0]);
  // Without explain: the echo identifier 0, and nothing asked of the kernel or nft.
  asked_.clear();
  Run(kDip, false);
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 10.0.1.5", "arp 10.0.1.5", "iptables 10.0.1.5",
                                              "ping 10.0.1.5 4s", "rp_filter"}));
  ASSERT_EQ(echoIds_.size(), 2u);
  // Without explain, the probe is given echo id 0.
  EXPECT_NE(echoIds_[0], 0);
  EXPECT_EQ(echoIds_[1], 0);

  // With no route the kernel's route still follows the missing one, and
  // nothing more when the kernel has none either.
  route_ = nullptr;
  RouteLookup other = kernelRoute_;
  // A kernel lookup that fails with ENETUNREACH and has no route gives "none (no route)", and
  // detection stops there.
  kernelRoute_ = RouteLookup{std::nullopt, ENETUNREACH, "", std::nullopt};
  EXPECT_EQ(Run(kDip, true), (std::vector<Found>{{1, vt::ModRouteMissing, "missing route"},
                                                 {2, vt::ModKernelRoute, "kernel route to 10.0.1.5: none (no route)"}}));

  // Where only another table routes it, the rest follows, without the ARP
  // check that needs route -n's route; without explain nothing changes.
  other.route->table = 100;
  kernelRoute_ = other;
  asked_.clear();
  EXPECT_EQ(Mods(Run(kDip, true)), (std::vector<uint32_t>{25, 35, 32, 30, 36}));
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 10.0.1.5", "kernel route 10.0.1.5", "iptables 10.0.1.5",
                                              "nft trace 10.0.1.5", "ping 10.0.1.5 4s", "nft finish",
                                              "rp_filter"}));
  // Without explain, the kernel is not asked, so only the missing-route finding remains.
  EXPECT_EQ(Mods(Run(kDip, false)), (std::vector<uint32_t>{25}));
}

// A probe the kernel refused to send gets a reason in explain mode. The reason comes from the
// kernel's own route lookup, from a refusing rule, or from the type of the route it found.
TEST_F(DetectTest, ARequestTheKernelWouldNotSend) {
  struct Row {
    const char* name;
    int err;
    int routeErr;  // of the kernel's route lookup; 0: it found a route
    std::optional<RefusingRule> rule;
    uint8_t routeType;  // of the route it found
    const char* want;
  };
  const Row rows[] = {
      {"blackhole", EINVAL, EINVAL, std::nullopt, 0, "echo request to 10.0.1.5 not sent: blackhole route"},
      {"prohibit", EACCES, EACCES, std::nullopt, 0, "echo request to 10.0.1.5 not sent: prohibit route"},
      {"unreachable", EHOSTUNREACH, EHOSTUNREACH, std::nullopt, 0, "echo request to 10.0.1.5 not sent: unreachable route"},
      {"throw, no route after it", ENETUNREACH, ENETUNREACH, std::nullopt, 0, "echo request to 10.0.1.5 not sent: no route"},
      {"blackhole rule", EINVAL, EINVAL, RefusingRule{FR_ACT_BLACKHOLE, 100}, 0,
       "echo request to 10.0.1.5 not sent: blackhole rule"},
      {"prohibit rule", EACCES, EACCES, RefusingRule{FR_ACT_PROHIBIT, 100}, 0,
       "echo request to 10.0.1.5 not sent: prohibit rule"},
      {"unreachable rule", ENETUNREACH, ENETUNREACH, RefusingRule{FR_ACT_UNREACHABLE, 100}, 0,
       "echo request to 10.0.1.5 not sent: unreachable rule"},
      {"firewall", EPERM, 0, std::nullopt, RTN_UNICAST, "echo request to 10.0.1.5 not sent: dropped by a local firewall rule"},
      // A broadcast address has a route; the socket only may not send to it.
      {"broadcast", EACCES, 0, std::nullopt, RTN_BROADCAST,
       "echo request to 10.0.1.5 not sent: broadcast address (the probe does not broadcast)"},
      {"another refusal on a route", EACCES, 0, std::nullopt, RTN_UNICAST,
       "echo request to 10.0.1.5 not sent: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedSelfLog::Get().Clear();
    // A routeErr of 0 means the kernel found a route of routeType, so the errno has to be
    // explained some other way, such as a firewall or a broadcast address.
    if (row.routeErr != 0) {
      kernelRoute_ = RouteLookup{std::nullopt, row.routeErr, "", row.rule};
    } else {
      kernelRoute_ = RouteLookup{KernelRoute{row.routeType, 254, 0, "", 2, "eth0", 0}, 0, "", std::nullopt};
    }
    ping_ = Outcome::Refused({support::ErrnoError("connect raw ICMP socket to 10.0.1.5", row.err), row.err});
    auto found = Run(kDip, true);
    // The three findings are route -n's route, the kernel's route and the not-sent reason.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2], (Found{3, vt::ModProbeNotSent, row.want}));
    EXPECT_TRUE(status_);
    // The self log says what it said without explain.
    EXPECT_EQ(CapturedSelfLog::Get().Texts().back(),
              support::ErrnoError("connect raw ICMP socket to 10.0.1.5", row.err).message + "\n");
    CapturedSelfLog::Get().Clear();
    // Without explain, only the route finding is sent, while the self log carries the same errno
    // text as in explain mode.
    EXPECT_EQ(Run(kDip, false).size(), 1u);
    EXPECT_EQ(CapturedSelfLog::Get().Texts().back(),
              support::ErrnoError("connect raw ICMP socket to 10.0.1.5", row.err).message + "\n");
  }
}

// A stand-in for the drop tracer: what it was started for, and the drops
// it hands over once.
struct StandIn {
  // Static, so it is shared by every test: tests reset started and fail themselves before relying
  // on them.
  static inline std::vector<std::pair<uint32_t, uint16_t>> started;
  static inline std::vector<KernelDrop> drops;
  static inline bool fail = false;
  // The number of Watch objects alive at this moment.
  static inline int live = 0;

  class Watch : public DropWatch {
   public:
    Watch() { live++; }
    ~Watch() override { live--; }
    // Hands over the drops once; exchange leaves the list empty for the next Collect.
    std::vector<KernelDrop> Collect() override { return std::exchange(drops, {}); }
  };
  // Records the address and echo id even when it then fails.
  static support::Result<std::unique_ptr<DropWatch>> Start(uint32_t address, uint16_t echoId) {
    started.emplace_back(address, echoId);
    if (fail) return support::Fail("kernel drop tracing unavailable: no BTF");
    return std::unique_ptr<DropWatch>(new Watch);
  }
};

// The ping lambda is replaced so it can record the live watch count and set the drops during the
// probe, as the tracer would see them.
TEST_F(DetectTest, KernelDropsOfTheProbe) {
  StandIn::started.clear();
  StandIn::fail = false;
  // A global setting, undone with nullptr at the end of the test.
  SetDropWatchStarter(&StandIn::Start);
  ping_ = Outcome::NoAnswer();
  // The watch is on while the probe runs, and gone when Detect returns.
  std::vector<int> liveWhileProbing;
  lookups_.ping = [&](uint32_t, std::chrono::nanoseconds, uint16_t echoId) {
    liveWhileProbing.push_back(StandIn::live);
    echoIds_.push_back(echoId);
    StandIn::drops = {{false, "NEIGH_FAILED", "neigh_invalidate"}, {true, "IP_RPFILTER", "0xffffffff81a0b0c0"}};
    return ping_;
  };
  auto found = Run(kDip, true);
  EXPECT_EQ(StandIn::live, 0);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[2], (Found{3, vt::ModIcmpTimeout, "to 10.0.1.5 request timed out"}));
  EXPECT_EQ(found[3], (Found{4, vt::ModKernelDrop, "kernel dropped the echo request to 10.0.1.5: NEIGH_FAILED in neigh_invalidate"}));
  // The first field of a drop tells the echo request from the echo reply.
  EXPECT_EQ(found[4], (Found{5, vt::ModKernelDrop, "kernel dropped the echo reply from 10.0.1.5: IP_RPFILTER in 0xffffffff81a0b0c0"}));
  ASSERT_EQ(StandIn::started.size(), 1u);
  EXPECT_EQ(StandIn::started[0], (std::pair<uint32_t, uint16_t>{kDip, echoIds_.back()}));

  // Not in plain mode; and a starter that fails gives no 33 and no more.
  Run(kDip, false);
  EXPECT_EQ(StandIn::started.size(), 1u);
  StandIn::fail = true;
  // With a failing starter, the timeout still gets its finding, but no kernel drop finding follows
  // and nothing else is sent.
  EXPECT_EQ(Mods(Run(kDip, true)), (std::vector<uint32_t>{26, 35, 30}));
  EXPECT_EQ(StandIn::started.size(), 2u);
  // A watch existed only while the explain-mode probe ran: none in plain mode, and none when
  // starting failed.
  EXPECT_EQ(liveWhileProbing, (std::vector<int>{1, 0, 0}));
  SetDropWatchStarter(nullptr);
}

}  // namespace
}  // namespace vtlink
