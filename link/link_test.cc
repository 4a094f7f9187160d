#include "link/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/testing.h"
#include "support/ipv4.h"
#include "vt/module.h"

namespace vtlink {
namespace {

using namespace std::chrono_literals;
using check::testutil::CapturedSelfLog;
using check::testutil::RecordingStream;

struct Found {
  int32_t id;
  uint32_t mod;
  std::string detail;
  bool operator==(const Found&) const = default;
};
void PrintTo(const Found& f, std::ostream* os) { *os << "{" << f.id << ", " << f.mod << ", \"" << f.detail << "\"}"; }

constexpr uint32_t kDip = 0x0a000105;  // 10.0.1.5

support::Result<Outcome> Answer(uint8_t type) { return Outcome::Answered(Message{type}); }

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
  void SetUp() override {
    CapturedSelfLog::Get().Clear();
    support::SetSelfLogLevel(0);
    lookups_.fetchFib = [this](uint32_t dip) {
      asked_.push_back("route " + support::FormatIPv4(dip));
      return route_;
    };
    lookups_.routeString = [](const check::RouteMessage& r) {
      return "Destination[" + support::FormatIPv4(r.dst) + "]    Mask[" + support::FormatIPv4(r.mask) + "]    Gateway[" + support::FormatIPv4(r.gw) +
             "]    Iface[" + r.ifi + "]";
    };
    lookups_.hasArp = [this](const std::string& address) {
      asked_.push_back("arp " + address);
      return arp_;
    };
    lookups_.matchIptables = [this](uint32_t dip, vt::Reply* reply) {
      asked_.push_back("iptables " + support::FormatIPv4(dip));
      for (const std::string& rule : rules_) reply->Send(vt::ModIptablesFilter, rule);
    };
    lookups_.rpFilterIsOne = [this] {
      asked_.push_back("rp_filter");
      return rpFilter_;
    };
    lookups_.ping = [this](const std::string& address, std::chrono::nanoseconds timeout) {
      asked_.push_back("ping " + address + " " + std::to_string(timeout / 1s) + "s");
      return ping_;
    };
  }
  void TearDown() override { support::SetSelfLogLevel(2); }

  std::vector<Found> Run(uint32_t dip = kDip) {
    RecordingStream stream;
    vt::Reply reply{0, 7, &stream};
    status_ = Detect(dip, reply, lookups_);
    std::vector<Found> out;
    for (const vt::Response& r : stream.sent) out.push_back({r.id, r.mod, r.detail});
    return out;
  }

  Lookups lookups_;
  std::shared_ptr<const check::RouteMessage> route_ = Route(0x0a000100, 0xffffff00, 0, 0x1);
  bool arp_ = true;
  std::vector<std::string> rules_;
  bool rpFilter_ = false;
  support::Result<Outcome> ping_ = Answer(0);
  std::vector<std::string> asked_;
  support::Status status_;
};

const std::string kDirect = "Destination[10.0.1.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[eth0]";
const std::string kDefault = "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.0.0.1]    Iface[eth0]";

TEST_F(DetectTest, NoRouteIsTheOnlyFinding) {
  route_ = nullptr;
  EXPECT_EQ(Run(), (std::vector<Found>{{1, vt::ModRouteMissing, "missing route"}}));
  EXPECT_TRUE(status_);
  EXPECT_EQ(asked_, (std::vector<std::string>{"route 10.0.1.5"}));
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{"Query route failed.\n"}));
}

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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedSelfLog::Get().Clear();
    ping_ = row.ping;
    rpFilter_ = row.rpFilter;
    std::vector<Found> want = {{1, vt::ModRouteTable, kDirect}};
    want.insert(want.end(), row.probeFinding.begin(), row.probeFinding.end());
    EXPECT_EQ(Run(), want);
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

TEST_F(DetectTest, TheAddressPrintedMostSignificantByteFirst) {
  Run(0xffffffff);
  EXPECT_EQ(asked_.back(), "ping 255.255.255.255 4s");
}

}  // namespace
}  // namespace vtlink
