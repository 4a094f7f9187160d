/*
 * Tests VtRoute, the periodic route check. Each Perform reads route -n as a RouteReading against
 * the current table, reads it afresh when a line changed, then checks the gateways of gateway
 * routes against arp -n, writing warnings and errors to the day's logs and findings to Check.
 * FetchFib answers longest-prefix lookups with shared RouteMessage entries, and Init starts the
 * day's logging again. CannedSource gives fixed output and counts runs: a pass that only compares
 * runs route -n once, one that finds a change runs it twice.
 */
#include "check/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "check/testing.h"
#include "support/clock.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "vt/pub.h"

namespace check {
namespace {

using namespace std::chrono_literals;
using testutil::CannedSource;
using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;
using Texts = std::vector<std::string>;

constexpr const char* kHeader =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";

// `route -n` in a network namespace with a veth pair, a default route
// through 10.1.0.2, two gateway routes and a prohibit route (which route
// prints with "-" for its gateway).
constexpr const char* kTable = R"(Kernel IP routing table
Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
0.0.0.0         10.1.0.2        0.0.0.0         UG    100    0        0 veth0
10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0
10.1.0.77       0.0.0.0         255.255.255.255 UH    0      0        0 veth0
10.9.0.0        10.1.0.3        255.255.0.0     UG    0      0        0 veth0
172.16.0.0      10.1.0.2        255.240.0.0     UG    0      0        0 veth0
198.51.100.0    -               255.255.255.0   !     0      -        0 -
)";

// `arp -n` in the same namespace: 10.1.0.2 and 110.1.0.3 permanent,
// 10.1.0.3 added with `nud incomplete`.
constexpr const char* kListing = R"(Address                  HWtype  HWaddress           Flags Mask            Iface
10.1.0.2                 ether   02:00:0a:01:00:02   CM                    veth0
110.1.0.3                ether   02:00:6e:01:00:03   CM                    veth0
10.1.0.3                         (incomplete)                              veth0
)";

constexpr const char* kListingAll = R"(Address                  HWtype  HWaddress           Flags Mask            Iface
10.1.0.2                 ether   02:00:0a:01:00:02   CM                    veth0
10.1.0.3                 ether   02:00:0a:01:00:03   CM                    veth0
)";

uint32_t Ip(const char* text) { return *vt::ConvertIPToInt(text); }

// Every getter gives zero or an empty name for no entry.
TEST(RouteMessage, GettersWithoutAnEntry) {
  EXPECT_EQ(GetDst(nullptr), 0u);
  EXPECT_EQ(GetMask(nullptr), 0u);
  EXPECT_EQ(GetGw(nullptr), 0u);
  EXPECT_EQ(GetFlag(nullptr), 0u);
  EXPECT_EQ(GetIfi(nullptr), "");
  RouteMessage r{.dst = 1, .mask = 2, .gw = 3, .flag = 4, .hash = 5, .ifi = "eth0"};
  EXPECT_EQ(GetDst(&r), 1u);
  EXPECT_EQ(GetMask(&r), 2u);
  EXPECT_EQ(GetGw(&r), 3u);
  EXPECT_EQ(GetFlag(&r), 4u);
  EXPECT_EQ(GetIfi(&r), "eth0");
}

class RouteTest : public CheckTest {
 protected:
  // seconds is the interval between passes; 0 switches the check off.
  std::unique_ptr<VtRoute> Make(int64_t seconds = 10) {
    return std::make_unique<VtRoute>(seconds, route_.source(), arp_.source());
  }

  // The route check's part of the day's logs: (module level log, text).
  Texts Warnings() const { return logs_.Messages("warning"); }
  Texts Errors() const { return logs_.Messages("error"); }

  DailyLogs logs_;
  CannedSource route_{kTable};
  CannedSource arp_{kListing};
};

// The midnight rollover calls Init while a pass may be waiting on route -n
// or arp -n under the write lock: Init must not wait for it, and the next
// pass still rebuilds the table and logs again.
TEST_F(RouteTest, InitDoesNotWaitForAPassUnderWay) {
  // A tool that blocks inside the pass until it is released.
  std::mutex mu;
  std::condition_variable cv;
  bool inTool = false, release = false;
  VtRoute r(10,
      [&]() -> support::Result<std::string> {
        std::unique_lock lock(mu);
        inTool = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string(kTable);
      },
      arp_.source());
  // The pass enters route -n and waits there.
  std::thread pass([&] { r.Perform(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inTool; });
  }
  // Init runs while the pass is blocked and has two seconds to finish.
  auto init = std::async(std::launch::async, [&] { r.Init(); });
  EXPECT_EQ(init.wait_for(2s), std::future_status::ready) << "Init waited for the tool";
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  pass.join();
  init.wait();
  // After the blocked pass ends, one more pass logs the warning again: Init started the day
  // afresh.
  r.Perform();
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing", "the gateway 10.1.0.3 arp is missing"}))
      << "the pass after Init rebuilt the table and logged again";
}

TEST_F(RouteTest, FirstReadingFindsGatewaysWithoutArpEntries) {
  auto r = Make();
  r->Perform();
  // With an empty table the first reading builds at once, one run.
  EXPECT_EQ(route_.Calls(), 1) << "an empty table is read once";
  // One listing serves every gateway in a pass.
  EXPECT_EQ(arp_.Calls(), 1) << "one listing for every gateway";
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing"}));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(Findings(*r), (FindingList{{vt::ModGatewayArpMissing, "the gateway 10.1.0.3 arp is missing"}}));
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

// A caller that stops reading its Check must not hold up the passes or
// the day cycle's Init.
TEST_F(RouteTest, StalledCheckHoldsUpNeitherPerformNorInit) {
  auto r = Make();
  r->Perform();
  EXPECT_TRUE(testutil::PerformAndInitPassAStalledCheck(*r));
}

TEST_F(RouteTest, UnchangedTableIsComparedNotReadAgain) {
  auto r = Make();
  // Three passes compare and do not rebuild, and the warning stays logged once.
  for (int i = 0; i < 3; i++) r->Perform();
  EXPECT_EQ(route_.Calls(), 3);
  EXPECT_EQ(arp_.Calls(), 3) << "the gateways are checked on every pass";
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing"}));

  // The entry comes back: module 15 once, and Check has nothing more.
  arp_.Set(kListingAll);
  r->Perform();
  r->Perform();
  // The entry's return is logged once, and the gateway leaves the findings.
  EXPECT_EQ(Warnings(),
            (Texts{"the gateway 10.1.0.3 arp is missing", "the gateway 10.1.0.3 arp has added"}));
  EXPECT_TRUE(Findings(*r).empty());
  EXPECT_EQ(route_.Calls(), 5);
}

TEST_F(RouteTest, ChangedLineReadsTheTableAfresh) {
  auto r = Make();
  r->Perform();
  auto before = r->FetchFib(Ip("10.9.1.1"));
  ASSERT_NE(before, nullptr);

  // A metric changed: the reading starts again with a fresh route -n, and
  // the fresh entries log the gateway again.
  std::string table = kTable;
  // The first route's metric changes.
  table.replace(table.find("UG    100"), 9, "UG    200");
  route_.Set(table);
  r->Perform();
  // The first pass ran once; the second twice, comparing and then reading afresh.
  EXPECT_EQ(route_.Calls(), 3);
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing", "the gateway 10.1.0.3 arp is missing"}));
  // The entry handed out before stays whole for its holder.
  EXPECT_EQ(before->String(), "Destination[10.9.0.0]    Mask[255.255.0.0]    Gateway[10.1.0.3]    Iface[veth0]");
  EXPECT_NE(r->FetchFib(Ip("10.9.1.1")), before);

  // A line less: found at the end by the count.
  table.erase(table.find("10.1.0.77"), table.find("10.9.0.0") - table.find("10.1.0.77"));
  route_.Set(table);
  r->Perform();
  EXPECT_EQ(route_.Calls(), 5);
  EXPECT_EQ(r->FetchFib(Ip("10.1.0.77"))->String(),
            "Destination[10.1.0.0]    Mask[255.255.255.0]    Gateway[0.0.0.0]    Iface[veth0]");
}

TEST_F(RouteTest, DefaultRouteGoneAndBack) {
  std::string table = kTable;
  std::string noDefault = table;
  noDefault.erase(noDefault.find("0.0.0.0         10.1.0.2"), noDefault.find("10.1.0.0 ") - noDefault.find("0.0.0.0         10.1.0.2"));
  route_.Set(noDefault);
  auto r = Make();
  r->Perform();
  r->Perform();
  // Two passes, but the missing default route is logged once.
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing", "missing default route."}));
  EXPECT_EQ(Findings(*r), (FindingList{{vt::ModGatewayArpMissing, "the gateway 10.1.0.3 arp is missing"},
                                       {vt::ModNoDefaultRoute, "missing default route"}}));

  route_.Set(table);
  r->Perform();
  r->Perform();
  // The default route's return is logged as an error holding the route.
  EXPECT_EQ(Errors(),
            (Texts{"Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.1.0.2]    Iface[veth0]"}));
  EXPECT_EQ(Findings(*r), (FindingList{{vt::ModGatewayArpMissing, "the gateway 10.1.0.3 arp is missing"}}));

  // A mask-0 route without G is no default route.
  route_.Set(std::string(kHeader) + "0.0.0.0         0.0.0.0         0.0.0.0         U     0      0        0 veth0\n");
  r->Perform();
  EXPECT_EQ(Warnings().back(), "missing default route.");
}

TEST_F(RouteTest, HeaderOnlyIsAnEmptyBuiltTable) {
  route_.Set(kHeader);
  auto r = Make();
  r->Perform();
  r->Perform();
  EXPECT_EQ(Warnings(), (Texts{"missing default route."}));
  EXPECT_EQ(Findings(*r), (FindingList{{vt::ModNoDefaultRoute, "missing default route"}}));
  EXPECT_EQ(r->FetchFib(Ip("8.8.8.8")), nullptr);
  // Two passes, one run each: the empty built table compares as unchanged.
  EXPECT_EQ(route_.Calls(), 2);
  // No gateway route, so no listing.
  EXPECT_EQ(arp_.Calls(), 0) << "no gateway route, no listing";
}

TEST_F(RouteTest, FetchFibLongestMaskFirstAmongEqual) {
  route_.Set(std::string(kHeader) +
             "10.0.0.0        0.0.0.0         255.0.0.0       U     0      0        0 eth0\n"
             "10.1.0.0        0.0.0.0         255.255.0.0     U     0      0        0 eth1\n"
             "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 eth0\n"
             "0.0.0.0         10.0.0.2        0.0.0.0         UG    0      0        0 eth2\n"
             "10.1.0.0        0.0.0.0         255.255.0.0     U     5      0        0 eth3\n");
  arp_.Set(kListingAll);
  auto r = Make();
  // Nothing read yet.
  EXPECT_EQ(r->FetchFib(Ip("10.1.2.3")), nullptr) << "empty table";
  r->Perform();
  EXPECT_EQ(GetIfi(r->FetchFib(Ip("10.1.2.3")).get()), "eth1");
  EXPECT_EQ(GetIfi(r->FetchFib(Ip("10.2.0.1")).get()), "eth0");
  auto def = r->FetchFib(Ip("8.8.8.8"));
  EXPECT_EQ(GetGw(def.get()), Ip("10.0.0.1")) << "the first of two default routes";
}

TEST_F(RouteTest, BadLineEmptiesTheTable) {
  auto r = Make();
  r->Perform();
  ASSERT_NE(r->FetchFib(Ip("10.1.0.5")), nullptr);
  int listings = arp_.Calls();

  const std::string bad = "10.2.0.0        0.0.0.0         255.255.0.0     U     0      0  eth0\n";
  route_.Set(std::string(kHeader) + "10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0\n" +
             bad);
  CapturedSelfLog::Get().Clear();
  r->Perform();
  // The line's error is self-logged twice: alone, and with a "route -n: " prefix.
  const std::string text = bad + ": the ss length is not 7,parse route failed\n";
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Texts{text, "route -n: " + text}));
  EXPECT_EQ(r->FetchFib(Ip("10.1.0.5")), nullptr) << "no half table is left";
  // A failed reading runs no listing.
  EXPECT_EQ(arp_.Calls(), listings) << "no gateway check after a failed reading";

  // Failing again and again never grows the table.
  route_.Set(std::string(kHeader) + "10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0\n" +
             "999.1.1.1       0.0.0.0         255.255.0.0     U     0      0        0 eth0\n");
  CapturedSelfLog::Get().Clear();
  r->Perform();
  r->Perform();
  // Each failing pass self-logs its first error once.
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Texts{"route -n: 999.1.1.1 is not IP.\n", "route -n: 999.1.1.1 is not IP.\n"}));
  EXPECT_EQ(r->FetchFib(Ip("10.1.0.5")), nullptr);

  // A good reading fills the table again.
  route_.Set(kTable);
  r->Perform();
  EXPECT_NE(r->FetchFib(Ip("10.1.0.5")), nullptr);
}

TEST_F(RouteTest, FailedRunLeavesTheTable) {
  auto r = Make();
  r->Perform();
  struct Case {
    const char* name;
    support::Result<std::string> output;
    std::string selfLog;
  };
  // Failed runs and outputs of fewer than two lines; in "one line" the line end is written as \n.
  const Case cases[] = {
      {"missing", support::Fail("start route: No such file or directory"),
       "start route: No such file or directory\n"},
      {"time-out", support::Fail("signal: killed"), "signal: killed\n"},
      {"non-zero exit", support::Fail("exit status 1"), "exit status 1\n"},
      {"no output", std::string(), "route -n printed no routing table: \n"},
      {"one line", std::string("garbage\n"), "route -n printed no routing table: garbage\\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedSelfLog::Get().Clear();
    route_.Set(c.output);
    r->Perform();
    EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Texts{c.selfLog}));
    // The table built before answers as it did.
    EXPECT_EQ(GetIfi(r->FetchFib(Ip("10.1.0.5")).get()), "veth0");
    EXPECT_EQ(Findings(*r), (FindingList{{vt::ModGatewayArpMissing, "the gateway 10.1.0.3 arp is missing"}}));
  }
  // The table was kept as built: the real output again is no change.
  route_.Set(kTable);
  int runs = route_.Calls();
  r->Perform();
  // kTable again compares as unchanged: one run.
  EXPECT_EQ(route_.Calls(), runs + 1);
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing"}));
}

TEST_F(RouteTest, FailedListingKeepsEveryGatewayAsItWas) {
  std::string noDefault = std::string(kHeader) +
                          "10.9.0.0        10.1.0.3        255.255.0.0     UG    0      0        0 veth0\n"
                          "172.16.0.0      10.1.0.2        255.240.0.0     UG    0      0        0 veth0\n";
  route_.Set(noDefault);
  auto r = Make();
  r->Perform();
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing", "missing default route."}));

  // The listing fails, and the ARP entry would be back: one self-log line,
  // neither gateway logged, and the missing one still reported.
  arp_.Set(support::Fail("signal: killed"));
  CapturedSelfLog::Get().Clear();
  r->Perform();
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Texts{"arp -n failed, gateways not checked: signal: killed\n"}));
  EXPECT_EQ(Warnings().size(), 2u);
  EXPECT_EQ(Findings(*r), (FindingList{{vt::ModGatewayArpMissing, "the gateway 10.1.0.3 arp is missing"},
                                       {vt::ModNoDefaultRoute, "missing default route"}}));

  // The default-route half still runs with a failed listing.
  route_.Set(kTable);
  r->Perform();
  // The default route's return is logged even while the listing fails.
  EXPECT_EQ(Errors(),
            (Texts{"Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.1.0.2]    Iface[veth0]"}));
  // A fresh table's gateways are not warned about without a listing.
  EXPECT_EQ(Warnings().size(), 2u) << "no module 14 for a fresh table without a listing";

  arp_.Set(kListingAll);
  r->Perform();
  // A working listing clears the gateway finding.
  EXPECT_TRUE(Findings(*r).empty());
}

TEST_F(RouteTest, ExactGatewayAddress) {
  route_.Set(std::string(kHeader) +
             "0.0.0.0         10.1.0.2        0.0.0.0         UG    0      0        0 veth0\n");
  arp_.Set("Address                  HWtype  HWaddress           Flags Mask            Iface\n"
           "110.1.0.2                ether   02:00:6e:01:00:02   CM                    veth0\n");
  auto r = Make();
  r->Perform();
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.2 arp is missing"}));
}

TEST_F(RouteTest, InitLogsTheDayAgainAndKeepsAnswering) {
  std::string noDefault = std::string(kHeader) +
                          "10.9.0.0        10.1.0.3        255.255.0.0     UG    0      0        0 veth0\n";
  route_.Set(noDefault);
  auto r = Make();
  r->Perform();
  r->Init();
  // Init keeps the findings and entries.
  EXPECT_TRUE(Findings(*r).size() == 1) << "missArp stays with the entries";
  EXPECT_NE(r->FetchFib(Ip("10.9.0.1")), nullptr);
  r->Perform();
  // One run before Init, then two: the pass after Init reads afresh.
  EXPECT_EQ(route_.Calls(), 3) << "the old entries do not count: read afresh";
  EXPECT_EQ(Warnings(), (Texts{"the gateway 10.1.0.3 arp is missing", "missing default route.",
                               "the gateway 10.1.0.3 arp is missing", "missing default route."}));
}

TEST_F(RouteTest, UnterminatedLastLineIsNotRead) {
  // Output cut off in the middle of a line: the lines before it are the
  // table.
  route_.Set(std::string(kTable) + "10.77.0.0       0.0.0.0         255.255.0.0     U     0      0        0 veth0");
  auto r = Make();
  r->Perform();
  r->Perform();
  EXPECT_EQ(route_.Calls(), 2) << "built once, then unchanged";
  // The unterminated route is not in the table: only the default route's mask 0 covers it.
  EXPECT_EQ(GetMask(r->FetchFib(Ip("10.77.0.1")).get()), 0u) << "only the default route covers it";
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

TEST_F(RouteTest, MutatedTablesNeverHangOrCrash) {
  // Whatever route prints, a pass ends (a reading restarts at most once)
  // and Check and FetchFib answer from what it left.
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789.- \t\n!UGHx\xff";
  auto r = Make();
  for (int i = 0; i < 3000; i++) {
    std::string s = kTable;
    // Zero to four edits, so the text is sometimes unchanged.
    int edits = static_cast<int>(rng() % 5);
    for (int e = 0; e < edits && !s.empty(); e++) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, rng() % 40); break;
        case 2: s.insert(at, s.substr(at, rng() % 200)); break;
      }
    }
    route_.Set(s);
    // An arp listing that is route text.
    if (i % 7 == 0) arp_.Set(s);  // a listing that is not one
    if (i % 7 == 1) arp_.Set(kListing);
    // Init now and then between passes.
    if (i % 50 == 0) r->Init();
    r->Perform();
    Findings(*r);
    r->FetchFib(Ip("10.9.0.1"));
  }
}

TEST_F(RouteTest, SwitchedOff) {
  auto r = Make(0);
  // An interval of 0 leaves the check asleep; the pass runs nothing.
  EXPECT_TRUE(r->IsSleep());
  r->Perform();
  EXPECT_EQ(route_.Calls(), 0);
  EXPECT_EQ(r->FetchFib(Ip("10.1.0.5")), nullptr);
  EXPECT_TRUE(r->IsSleep());
}

TEST_F(RouteTest, IntervalCountsFromTheEndOfTheLastPass) {
  auto r = Make();
  EXPECT_FALSE(r->IsSleep());
  route_.Set(support::Fail("exit status 1"));
  r->Perform();
  // IsSleep counts from the end of any pass, failed or not, and wakes after the interval.
  EXPECT_TRUE(r->IsSleep()) << "a failed pass counts";
  clock_.Advance(10s);
  EXPECT_FALSE(r->IsSleep());
}

TEST_F(RouteTest, DebugTableOncePerBuiltTable) {
  support::SetSelfLogLevel(0);
  auto r = Make();
  auto count = [](const std::string& what) {
    size_t n = 0;
    for (const std::string& t : CapturedSelfLog::Get().Texts()) n += t.find(what) != std::string::npos;
    return n;
  };
  r->Perform();
  // kTable's six routes: the table written once, each entry as it is made, and each line read.
  EXPECT_EQ(count("route: Destination["), 6u) << "the table, once";
  EXPECT_EQ(count("route: {dst:"), 6u) << "each entry as it is added";
  EXPECT_EQ(count("route: 10.9.0.0 "), 1u) << "each line read";
  CapturedSelfLog::Get().Clear();
  r->Perform();
  // An unchanged table is not written again, but its lines still are.
  EXPECT_EQ(count("route: Destination["), 0u) << "an unchanged table is not written again";
  EXPECT_EQ(count("route: 10.9.0.0 "), 1u);

  // At level 2 nothing is self-logged.
  support::SetSelfLogLevel(2);
  CapturedSelfLog::Get().Clear();
  route_.Set(std::string(kTable) + "10.10.0.0       0.0.0.0         255.255.0.0     U     0      0        0 veth0\n");
  r->Perform();
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

TEST_F(RouteTest, OverlappingPerformCheckAndFetchFib) {
  std::string other = kTable;
  other.replace(other.find("UG    100"), 9, "UG    200");
  auto r = Make();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        route_.Set((i + t) % 3 == 0 ? std::string(kTable) : other);
        arp_.Set(i % 2 == 0 ? kListing : kListingAll);
        r->Perform();
        if (i % 10 == 0) r->Init();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      auto found = Findings(*r);
      // However passes and Init overlap, Check holds at most two findings.
      EXPECT_LE(found.size(), 2u);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto e = r->FetchFib(Ip("10.9.3.4"));
      if (e) {
        // Any entry found is whole and always this route.
        EXPECT_EQ(e->String(),
                  "Destination[10.9.0.0]    Mask[255.255.0.0]    Gateway[10.1.0.3]    Iface[veth0]");
      }
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
}

// route -n arrives in pieces as the pipe gives them, cut anywhere, lines
// included. Whatever the cuts, the table, its findings and its lookups are
// those of the whole text, and the lookup is the longest-mask scan over
// every line parsed alone.
TEST_F(RouteTest, PiecesGiveTheTableOfTheWholeText) {
  std::string text = std::string(kHeader);
  for (int j = 0; j < 300; j++) {
    text += support::Format("%d.%d.0.0        10.1.0.%d        255.255.%d.0   UG    %d      0        0 veth%d\n",
                            20 + j % 50, j % 256, 2 + j % 2, j % 3 == 0 ? 0 : 255, j % 7, j % 4);
  }
  // kTable's routes after the generated ones, with no second header.
  text += std::string(kTable).substr(std::string(kHeader).size());
  std::vector<RouteMessage> lines;
  ForEachLine(text, LastLine::kSkipUnterminated, [&](std::string_view line) {
    if (auto r = ParseRouteLine(line)) lines.push_back(*r);
    return true;
  });
  // 300 generated and 6 kTable routes.
  ASSERT_EQ(lines.size(), 306u);
  const auto scan = [&](uint32_t dip) -> const RouteMessage* {
    const RouteMessage* best = nullptr;
    for (const RouteMessage& r : lines) {
      // The strict > keeps the first line among equal masks.
      if ((r.dst & r.mask) == (dip & r.mask) && (best == nullptr || r.mask > best->mask)) best = &r;
    }
    return best;
  };
  std::vector<uint32_t> addresses = {Ip("8.8.8.8"), Ip("10.1.0.77"), Ip("10.9.3.4"), Ip("198.51.100.9")};
  // Addresses within generated routes: first part 20 + j % 50, second j % 256, host 5.
  for (int j = 0; j < 300; j += 7) addresses.push_back(Ip("20.0.0.0") + (static_cast<uint32_t>(j % 50) << 24) + (static_cast<uint32_t>(j % 256) << 16) + 5);

  CannedSource route(text);
  auto whole = std::make_unique<VtRoute>(10, route.source(), arp_.source());
  whole->Perform();
  const auto want = Findings(*whole);
  ASSERT_EQ(want.size(), 151u) << "every route through 10.1.0.3";

  // Pieces of 1, 2, 3, 5 bytes cut every line at each place, and 77 and
  // 4096 cut lines where the pipe would.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{77}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    // StreamOf hands each output over in pieces of the given size.
    VtRoute streamed(10, StreamOf(route.source(), piece), StreamOf(arp_.source(), piece));
    streamed.Perform();
    EXPECT_EQ(Findings(streamed), want);
    for (uint32_t dip : addresses) {
      SCOPED_TRACE(support::FormatIPv4(dip));
      auto got = streamed.FetchFib(dip);
      const RouteMessage* expect = scan(dip);
      ASSERT_EQ(got != nullptr, expect != nullptr);
      if (got == nullptr) continue;
      EXPECT_EQ(got->String(), expect->String());
      EXPECT_EQ(got->hash, expect->hash);
      EXPECT_EQ(got->flag, expect->flag);
      EXPECT_EQ(GetIfi(got.get()), expect->ifi);
    }
    // The same text again is no change, however it is cut; a metric
    // changed in a line cut in two is one.
    const int runs = route.Calls();
    streamed.Perform();
    EXPECT_EQ(route.Calls(), runs + 1);
    std::string changed = text;
    // "UG    100" occurs only in kTable's default route.
    changed.replace(changed.find("UG    100"), 9, "UG    101");
    CannedSource other(changed);
    VtRoute again(10, StreamOf(other.source(), piece), StreamOf(arp_.source(), piece));
    again.Perform();
    other.Set(text);
    again.Perform();
    // A build, then a compare that met the change and a fresh reading.
    EXPECT_EQ(other.Calls(), 3) << "the change was seen: read afresh";
    EXPECT_EQ(Findings(again), want);
  }
}

// A run that fails after part of its output leaves the table it found;
// a reading that met a change and then failed keeps answering too.
TEST_F(RouteTest, RunFailingMidwayLeavesTheTable) {
  auto r = Make();
  r->Perform();
  const auto before = Findings(*r);
  int call = 0;
  // The first run gives all its output; each later one half of a changed text, then a time-out.
  VtRoute streamed(10, [&](const OutputSink& sink) -> support::Status {
    call++;
    std::string text = kTable;
    if (call > 1) text.replace(text.find("UG    100"), 9, "UG    300");
    sink(text.substr(0, text.size() / 2));
    if (call > 1) return support::Fail(support::ErrorKind::kTimeout, "route -n: time-out after 5 s: signal: killed");
    sink(text.substr(text.size() / 2));
    return {};
  }, StreamOf(arp_.source()));
  streamed.Perform();
  ASSERT_EQ(Findings(streamed), before);
  CapturedSelfLog::Get().Clear();
  // The change lies in the first half, so the reading meets it and then fails.
  streamed.Perform();
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Texts{"route -n: time-out after 5 s: signal: killed\n"}));
  EXPECT_EQ(Findings(streamed), before);
  // The table kept is the first one, default gateway 10.1.0.2.
  EXPECT_EQ(GetGw(streamed.FetchFib(Ip("8.8.8.8")).get()), Ip("10.1.0.2"));
}

// At debug level a reading writes a bounded number of lines, whatever the
// table's size.
TEST_F(RouteTest, DebugLinesBoundedOnALargeTable) {
  std::string text = std::string(kHeader);
  for (int j = 0; j < 1000; j++) {
    text += support::Format("20.%d.%d.0        10.1.0.2        255.255.255.0   UG    0      0        0 veth0\n",
                            j / 256, j % 256);
  }
  route_.Set(text);
  support::SetSelfLogLevel(0);
  auto r = Make();
  r->Perform();
  const auto texts = CapturedSelfLog::Get().Texts();
  EXPECT_LE(texts.size(), 3 * kDebugRoutes + 10);
  size_t past = 0;
  for (const std::string& t : texts) past += t.find(" more ") != std::string::npos;
  // Each of the three kinds of debug lines is cut short with a count of those left out.
  EXPECT_EQ(past, 3u) << "lines read, entries made, the table: each says how many were left out";
}

// The table keeps a prefix length and an interface number per route; a
// mask that is no prefix and interfaces past 65,535 are kept aside and
// come back as they were read.
TEST_F(RouteTest, OddMasksAndManyInterfaces) {
  std::string text = std::string(kHeader);
  for (int j = 0; j < 70000; j++) {
    text += support::Format("%d.%d.%d.0        0.0.0.0         255.255.255.0   U     0      0        0 if%d\n",
                            20 + j / 65536, j / 256 % 256, j % 256, j);
  }
  text += "30.0.0.7        0.0.0.0         255.0.255.0     U     0      0        0 odd\n";
  route_.Set(text);
  auto r = Make();
  r->Perform();
  EXPECT_EQ(GetIfi(r->FetchFib(Ip("20.0.1.9")).get()), "if1");
  // j = 65535, the index kept beside the records.
  EXPECT_EQ(GetIfi(r->FetchFib(Ip("20.255.255.9")).get()), "if65535");
  EXPECT_EQ(GetIfi(r->FetchFib(Ip("21.17.111.1")).get()), "if69999");
  auto odd = r->FetchFib(Ip("30.9.0.1"));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->String(), "Destination[30.0.0.7]    Mask[255.0.255.0]    Gateway[0.0.0.0]    Iface[odd]");
  EXPECT_EQ(r->FetchFib(Ip("30.9.1.1")), nullptr);
}

TEST(SingleRoute, OneInstanceBehindFetchFib) {
  // SingleRoute returns the same instance each time, and the free FetchFib answers from it.
  EXPECT_EQ(&SingleRoute(), &SingleRoute());
  // Never read here: the table is empty.
  EXPECT_EQ(FetchFib(Ip("10.0.0.1")), nullptr);
}

}  // namespace
}  // namespace check
