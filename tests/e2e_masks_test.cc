// Every check built so far at once, each with a finding, through the real
// socket: the NIC counters (a /proc/net/dev fixture and a stand-in for one
// NIC's driver statistics), conntrack (a stand-in cat), a real half-open
// SYN queue, the softnet backlog (a fixture) and real qdiscs. Check with
// each mask from 1 to 7 streams the findings of that mask in registry
// order with ids 1, 2, 3 ..., and the daily logs hold what the passes
// found, byte for byte. The listings whose findings a mask leaves out are
// not run in its Check step.
#include <algorithm>

#include "tests/e2e_netns.h"

namespace e2e {
namespace {

constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n"
    "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0\n"
    "  eth0: 19035265     753    3    0    0     0          0         0    46988     623    0    0    0     0       0          0\n";

const std::string kHtb =
    "qdisc htb 1: dev va root refcnt 5 r2q 10 default 0x10 direct_packets_stat 0 direct_qlen 1000\n";
const std::string kPfifo = "qdisc pfifo 10: dev va parent 1:10 limit 100p\n";

std::string SynText(int cur, int max) {
  return "The tcp current SYN_RECV status connection is " + std::to_string(cur) +
         ",tcp_max_syn_backlog is " + std::to_string(max) + ".";
}

// The level of each module that shows up here.
int32_t Level(uint32_t mod) {
  switch (mod) {
    case 7: case 21: case 23: return 1;
    case 11: case 20: return 2;
    default: return 4;
  }
}

TEST(Masks, EveryMaskStreamsItsFindingsInRegistryOrder) {
  Daemon d;
  FakeCat cat(d.Root());
  cat.Set("9", "10");
  FakeTool ethtool(d.Root(), "ethtool", "/usr/sbin/ethtool");
  ethtool.Run("if [ \"$2\" = eth0 ]; then printf 'NIC statistics:\\n     tx_restart_queue: 4\\n'; "
              "else exec /usr/sbin/ethtool \"$@\"; fi");
  // tc and iptables run for real, each run counted.
  const std::string tcRuns = d.Root() + "/tc.runs", iptablesRuns = d.Root() + "/iptables.runs";
  FakeTool tc(d.Root(), "tc", "/usr/sbin/tc");
  tc.Run("echo run >> '" + tcRuns + "'; exec /usr/sbin/tc \"$@\"");
  FakeTool iptables(d.Root(), "iptables", "/usr/sbin/iptables");
  iptables.Run("echo run >> '" + iptablesRuns + "'; exec /usr/sbin/iptables \"$@\"");
  DaemonOptions o;
  // An hour apart: after the start-up pass only the Checks' Refresh runs them.
  o.config = QuietConfig({{"ethtool", "3600"},
                          {"nf_conntrack", "3600"},
                          {"tcp_syn", "3600"},
                          {"netdev_max_backlog", "3600"},
                          {"tc", "3600"}});
  o.env = {{"TZ", "UTC"}};
  o.fakeBinDir = cat.Dir();
  o.procNet = {{"dev", kNetDev}, {"softnet_stat", kSoftnet12}};
  ASSERT_TRUE(d.Start(o));
  // The start-up pass: the NIC's receive errors and the backlog (errors),
  // its queue restarts and the nearly full conntrack table (warnings).
  std::string date;
  ASSERT_TRUE(WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    if (dates["error"].size() != 1) return false;
    date = *dates["error"].begin();
    return Lines(d.DailyLog("error_" + date + ".log")) >= 2 &&
           Lines(d.DailyLog("warning_" + date + ".log")) >= 2;
  })) << d.SelfLog();
  ASSERT_TRUE(NoCommandRunning(d.Pid()));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(LogMessages(d.DailyLog("error_" + date + ".log"), date)),
            sorted({"eth0: Receive packet error increase to 3", kBacklog12}));
  EXPECT_EQ(sorted(LogMessages(d.DailyLog("warning_" + date + ".log"), date)),
            sorted({"eth0: tx_restart_queue = 4", ConntrackText(9, 10)}));

  // Now a full SYN queue and an htb with a pfifo child.
  HalfOpenQueue queue(d.Pid(), 4);
  ASSERT_TRUE(queue.Grow(4)) << queue.SynRecv();
  ShellResult sh = ShellInNetns(d.Pid(),
                                "set -e\n"
                                "ip link add va numtxqueues 4 type veth peer name vb numtxqueues 4\n"
                                "tc qdisc add dev va root handle 1: htb default 10\n"
                                "tc class add dev va parent 1: classid 1:10 htb rate 10mbit\n"
                                "tc qdisc add dev va parent 1:10 handle 10: pfifo limit 100\n");
  ASSERT_EQ(sh.status, 0) << sh.out;

  const std::vector<std::pair<uint32_t, std::string>> all = {
      {7, "eth0: Receive packet errors 3"},
      {11, "eth0: tx_restart_queue = 4"},
      {20, ConntrackText(9, 10)},
      {21, SynText(4, 4)},
      {23, kBacklog12},
      {24, kHtb},
      {24, kPfifo},
  };
  auto ch = d.NewChannel();
  for (int32_t mask = 0; mask <= 7; mask++) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    std::vector<Found> want;
    for (const auto& [mod, text] : all) {
      if (Level(mod) & mask) want.push_back({int32_t(want.size() + 1), mod, text});
    }
    size_t tcBefore = Lines(ReadFile(tcRuns)), iptablesBefore = Lines(ReadFile(iptablesRuns));
    CheckResult r = CallCheck(ch, mask);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, want);
    // Both list info findings only. The Refresh runs tc's pass whatever the
    // mask; iptables is switched off, so only a Check step lists it.
    size_t infoStep = (mask & 4) != 0 ? 1 : 0;
    EXPECT_EQ(Lines(ReadFile(tcRuns)) - tcBefore, 1 + infoStep);
    EXPECT_EQ(Lines(ReadFile(iptablesRuns)) - iptablesBefore, infoStep);
  }

  // Each of the eight calls' passes logged the two threshold conditions
  // again, the qdiscs once; the counters did not move.
  auto tail = [&](const std::string& kind, size_t from) {
    auto m = LogMessages(d.DailyLog(kind + "_" + date + ".log"), date);
    return std::vector<std::string>(m.begin() + std::min(from, m.size()), m.end());
  };
  EXPECT_EQ(tail("error", 2), std::vector<std::string>(8, SynText(4, 4)));
  EXPECT_EQ(tail("warning", 2), std::vector<std::string>(8, ConntrackText(9, 10)));
  EXPECT_EQ(tail("info", 0), (std::vector<std::string>{kHtb.substr(0, kHtb.size() - 1),
                                                       kPfifo.substr(0, kPfifo.size() - 1)}));
  EXPECT_EQ(Leftovers(d.Pid()), std::vector<Proc>{});
}

}  // namespace
}  // namespace e2e
