// The iptables check through the real daemon: rules with counters loaded
// by iptables-restore in the daemon's network namespace, the findings of
// Check, and the info log that remembers a rule until its lines change.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "tests/e2e_net.h"

namespace e2e {
namespace {

// INPUT: a network with packets, one without, and a commented rule whose
// comment holds a percent sign; FORWARD with the policy DROP and a rule
// with packets.
std::string Rules(int tenNetPackets) {
  return "*filter\n"
         ":INPUT ACCEPT [120:9800]\n"
         ":FORWARD DROP [7:420]\n"
         ":OUTPUT ACCEPT [95:7600]\n"
         "[" + std::to_string(tenNetPackets) + ":" + std::to_string(tenNetPackets * 60) +
         "] -A INPUT -s 10.0.0.0/8 -j DROP\n"
         "[0:0] -A INPUT -s 172.16.0.0/12 -j DROP\n"
         "[4:240] -A INPUT -p tcp -m tcp --dport 22 -m comment --comment \"100% blocked\" -j DROP\n"
         "[2:120] -A FORWARD -d 192.0.2.0/24 -j DROP\n"
         "COMMIT\n";
}

// How many times the finding stands in the log as a whole entry: the
// stamp's line ends, then the three lines indented.
size_t Logged(const std::string& log, const std::string& finding) {
  std::string entry = "] \n    " + finding + "\n";
  size_t n = 0;
  for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) n++;
  return n;
}

// Today's info log of a daemon on UTC.
std::string TodaysInfoLog() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "info_%Y-%m-%d.log", &tm);
  return buf;
}

class IptablesE2E : public ::testing::Test {
 protected:
  void Load(Daemon& d, int tenNetPackets) {
    WriteFile(d.Root() + "/rules", Rules(tenNetPackets));
    InDaemonNet(d, "iptables-restore --counters < " + d.Root() + "/rules");
  }
  // The three findings of the rules with packets, from the current listing.
  static std::vector<std::string> Expected(const Daemon& d) {
    std::string listing = InDaemonNet(d, "iptables -nvL -t filter");
    return {DropFinding(listing, {"DROP", "10.0.0.0/8"}), DropFinding(listing, {"100% blocked"}),
            DropFinding(listing, {"DROP", "192.0.2.0/24"})};
  }
};

TEST_F(IptablesE2E, ADropRuleIsLoggedOnceUntilItsCountersGrow) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"iptables", "3600"}});
  o.env = {{"TZ", "UTC"}};
  ASSERT_TRUE(d.Start(o));
  Load(d, 5);
  auto ch = d.NewChannel();
  std::vector<std::string> want = Expected(d);

  CheckResult r = CallCheck(ch, 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 32, want[0]}, {2, 32, want[1]}, {3, 32, want[2]}}));
  // The chain with the policy DROP shows only with its rule; the rule
  // without packets never.
  EXPECT_EQ(want[2].rfind("Chain FORWARD (policy DROP 7 packets, 420 bytes)\n", 0), 0u) << want[2];
  for (const Found& f : r.found) EXPECT_EQ(f.detail.find("172.16.0.0/12"), std::string::npos);

  std::string info = d.DailyLog(TodaysInfoLog());
  for (const std::string& f : want) EXPECT_EQ(Logged(info, f), 1u) << f << "\n" << info;
  // The comment's percent sign is in the log as it is.
  EXPECT_NE(info.find("/* 100% blocked */\n"), std::string::npos) << info;
  EXPECT_EQ(info.find("172.16.0.0/12"), std::string::npos);

  // Nothing changed: nothing logged again.
  ASSERT_TRUE(CallCheck(ch, 7).status.ok());
  EXPECT_EQ(d.DailyLog(TodaysInfoLog()), info);

  // The 10/8 rule dropped more: it alone is logged again.
  Load(d, 9);
  std::vector<std::string> grown = Expected(d);
  ASSERT_TRUE(CallCheck(ch, 7).status.ok());
  info = d.DailyLog(TodaysInfoLog());
  EXPECT_EQ(Logged(info, grown[0]), 1u) << info;
  EXPECT_EQ(Logged(info, want[0]), 1u);
  EXPECT_EQ(Logged(info, want[1]), 1u);
  EXPECT_EQ(Logged(info, want[2]), 1u);
}

TEST_F(IptablesE2E, MidnightLogsTheRulesAgain) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"iptables", "3600"}});
  o.env = {{"TZ", "UTC"}};
  o.fakeTime = "@2021-03-31 23:59:50";
  ASSERT_TRUE(d.Start(o));
  Load(d, 5);
  auto ch = d.NewChannel();
  std::vector<std::string> want = Expected(d);
  ASSERT_TRUE(CallCheck(ch, 7).status.ok());
  std::string before = d.DailyLog("info_2021-03-31.log");
  for (const std::string& f : want) EXPECT_EQ(Logged(before, f), 1u) << before;

  // After midnight the day's memory is gone, and the rollover's refresh
  // logs every rule again into the new day's log.
  ASSERT_TRUE(WaitUntil([&] { return Logged(d.DailyLog("info_2021-04-01.log"), want[2]) == 1; }, 30s))
      << d.DailyLog("info_2021-04-01.log") << "\nself log:\n" << d.SelfLog();
  std::string after = d.DailyLog("info_2021-04-01.log");
  for (const std::string& f : want) EXPECT_EQ(Logged(after, f), 1u) << after;
  EXPECT_EQ(d.DailyLog("info_2021-03-31.log"), before);
}

// A stand-in iptables that fails, prints garbage or hangs: one self-log
// line each, no finding, and nothing left running.
TEST_F(IptablesE2E, ABrokenListingIsOneSelfLogLine) {
  Daemon d;
  std::string bin = d.Root() + "/fakebin";
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/iptables",
            "#!/bin/sh\n"
            "case \"$(cat " + bin + "/mode)\" in\n"
            "  fail) echo 'iptables: Permission denied' >&2; exit 4 ;;\n"
            "  garbage) printf '%s\\n' 'x DROP' '  9 DROP 10.0.0.0/8' ;;\n"
            "  hang) sleep 30 ;;\n"
            "esac\n");
  ::chmod((bin + "/iptables").c_str(), 0755);
  DaemonOptions o;
  o.config = QuietConfig({{"iptables", "3600"}});
  o.fakeBinDir = bin;
  WriteFile(bin + "/mode", "fail");
  ASSERT_TRUE(d.Start(o));
  auto ch = d.NewChannel();

  struct Row {
    const char* mode;
    const char* selfLog;
    size_t findings;
  };
  for (Row row : {Row{"fail", "iptables -nvL -t filter: exit status 4: iptables: Permission denied\\n", 0},
                  Row{"garbage", "iptables -nvL -t filter printed no chain: x DROP\\n  9 DROP 10.0.0.0/8\\n", 0},
                  Row{"hang", "iptables -nvL -t filter: time-out after 8 s: signal: killed", 0}}) {
    SCOPED_TRACE(row.mode);
    WriteFile(bin + "/mode", row.mode);
    std::string before = d.SelfLog();
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    // Garbage without a chain is not the listing: it gives no finding,
    // though it has lines with DROP.
    EXPECT_EQ(r.found.size(), row.findings) << testing::PrintToString(r.found);
    std::string added = d.SelfLog().substr(before.size());
    if (row.selfLog) {
      EXPECT_NE(added.find(row.selfLog), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
    // The killed group's sleep is handed to the namespace's init, which is
    // the daemon here, and the runner reaps it with the group: nothing, not
    // even a zombie, is left.
    EXPECT_EQ(Descendants(d.Pid()), std::vector<Proc>{});
  }
}

}  // namespace
}  // namespace e2e
