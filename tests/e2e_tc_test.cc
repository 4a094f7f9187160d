// The traffic-control check through the real socket: real qdiscs on veth
// devices in the daemon's network namespace, logged once into the info log
// and listed on every Check; a tc that fails, hangs or prints garbage.
#include "tests/e2e_netns.h"

namespace e2e {
namespace {

// `tc qdisc show` lines (iproute2 6.1, Linux 6.18) of the devices the
// tests add, with the line feed the report keeps.
const std::string kHtb =
    "qdisc htb 1: dev va root refcnt 5 r2q 10 default 0x10 direct_packets_stat 0 direct_qlen 1000\n";
const std::string kPfifo = "qdisc pfifo 10: dev va parent 1:10 limit 100p\n";
const std::string kTbf = "qdisc tbf 20: dev va parent 1:20 rate 1Mbit burst 10Kb lat 50ms \n";
const std::string kMq = "qdisc mq 2: dev vb root \n";

// A veth pair with four transmit queues each, and on va an htb with a
// pfifo and a tbf below two classes. The devices stay down: a packet sent
// on va (IPv6 router solicitation when it comes up) would change the htb's
// direct_packets_stat in its line.
constexpr const char* kAddHtb =
    "set -e\n"
    "ip link add va numtxqueues 4 type veth peer name vb numtxqueues 4\n"
    "tc qdisc add dev va root handle 1: htb default 10\n"
    "tc class add dev va parent 1: classid 1:10 htb rate 10mbit\n"
    "tc qdisc add dev va parent 1:10 handle 10: pfifo limit 100\n"
    "tc class add dev va parent 1: classid 1:20 htb rate 5mbit\n"
    "tc qdisc add dev va parent 1:20 handle 20: tbf rate 1mbit burst 10k latency 50ms\n";

std::string Chomped(const std::string& line) { return line.substr(0, line.size() - 1); }

DaemonOptions TcOptions(const std::string& interval, const std::string& fakeBin = "") {
  DaemonOptions o;
  // An hour apart: after the start-up pass only a Check's Refresh runs it.
  o.config = QuietConfig({{"tc", interval}});
  o.env = {{"TZ", "UTC"}};
  o.fakeBinDir = fakeBin;
  return o;
}

// The date of the day's logs, once the start-up pass has opened them.
std::string Today(const Daemon& d) {
  std::string date;
  EXPECT_TRUE(WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    if (dates["info"].size() != 1) return false;
    date = *dates["info"].begin();
    return true;
  }));
  return date;
}

std::vector<Found> Numbered(const std::vector<std::string>& lines) {
  std::vector<Found> out;
  for (size_t i = 0; i < lines.size(); i++) out.push_back({int32_t(i + 1), 24, lines[i]});
  return out;
}

TEST(Tc, RealQdiscsAreLoggedWhenTheyFirstShowAndListedOnEveryCheck) {
  Daemon d;
  ASSERT_TRUE(d.Start(TcOptions("3600")));
  const std::string date = Today(d);
  auto ch = d.NewChannel();
  // Only the loopback's own noqueue: nothing.
  CheckResult r = CallCheck(ch, 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, std::vector<Found>{});

  ShellResult sh = ShellInNetns(d.Pid(), kAddHtb);
  ASSERT_EQ(sh.status, 0) << sh.out;
  std::vector<std::string> info;
  for (int call = 0; call < 2; call++) {
    SCOPED_TRACE("call " + std::to_string(call));
    r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, Numbered({kHtb, kPfifo, kTbf}));
    // The first of these passes logged the three lines, the second nothing.
    EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date),
              (std::vector<std::string>{Chomped(kHtb), Chomped(kPfifo), Chomped(kTbf)}));
  }

  // A multiqueue qdisc on vb between two passes: only its line is new; its
  // four pfifo_fast children with handle 0 are the kernel's own.
  sh = ShellInNetns(d.Pid(), "tc qdisc add dev vb root handle 2: mq && tc qdisc show");
  ASSERT_EQ(sh.status, 0) << sh.out;
  ASSERT_NE(sh.out.find("qdisc pfifo_fast 0: dev vb parent 2:4"), std::string::npos) << sh.out;
  r = CallCheck(ch, 4);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, Numbered({kMq, kHtb, kPfifo, kTbf}));
  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date),
            (std::vector<std::string>{Chomped(kHtb), Chomped(kPfifo), Chomped(kTbf), Chomped(kMq)}));
  // Info level only: masks without it stream nothing.
  r = CallCheck(ch, 3);
  EXPECT_EQ(r.found, std::vector<Found>{});
  EXPECT_EQ(d.DailyLog("error_" + date + ".log"), "");
  EXPECT_EQ(d.DailyLog("warning_" + date + ".log"), "");
}

TEST(Tc, SwitchedOffLogsNothingButCheckStillLists) {
  Daemon d;
  ASSERT_TRUE(d.Start(TcOptions("0")));
  ShellResult sh = ShellInNetns(d.Pid(), kAddHtb);
  ASSERT_EQ(sh.status, 0) << sh.out;
  CheckResult r = CallCheck(d.NewChannel(), 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, Numbered({kHtb, kPfifo, kTbf}));
  const std::string date = Today(d);
  EXPECT_EQ(d.DailyLog("info_" + date + ".log"), "");
}

TEST(Tc, FailingHangingOrGarbledToolLosesNothing) {
  Daemon d;
  FakeTool tc(d.Root(), "tc", "/usr/sbin/tc");
  ASSERT_TRUE(d.Start(TcOptions("3600", tc.Dir())));
  const std::string date = Today(d);
  ASSERT_EQ(ShellInNetns(d.Pid(), kAddHtb).status, 0);
  auto ch = d.NewChannel();
  CheckResult r = CallCheck(ch, 7);
  EXPECT_EQ(r.found, Numbered({kHtb, kPfifo, kTbf}));
  const std::vector<std::string> logged = {Chomped(kHtb), Chomped(kPfifo), Chomped(kTbf)};
  const int fds = d.FdCount();

  struct Case {
    const char* name;
    std::string body;
    std::string selfLog;  // in the self log twice: the pass's and Check's run
    // A tool that timed out in the pass is not run again by the Check that
    // follows at once: one error, then a line that says so.
    bool timesOut = false;
  };
  const Case cases[] = {
      {"non-zero exit", "echo 'Error: Cannot talk to rtnetlink' >&2; exit 2", "exit status 2"},
      {"missing", "echo \"bash: line 1: tc: command not found\" >&2; exit 127", "exit status 127"},
      {"hangs past its time-out", "exec sleep 100", "signal: killed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc.Run(c.body);
    std::string before = d.SelfLog();
    r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, std::vector<Found>{});
    std::string added = d.SelfLog().substr(before.size());
    EXPECT_EQ(Occurrences(added, c.selfLog), c.timesOut ? 1u : 2u) << added;
    EXPECT_EQ(Occurrences(added, "not run again for this call"), c.timesOut ? 1u : 0u) << added;
    EXPECT_EQ(Occurrences(added, "\n"), 4u) << "a location line and the error, twice:\n" << added;
    EXPECT_EQ(Leftovers(d.Pid()), std::vector<Proc>{});

    // The failed pass kept what the last good pass met: nothing is new.
    tc.Real();
    r = CallCheck(ch, 7);
    EXPECT_EQ(r.found, Numbered({kHtb, kPfifo, kTbf}));
    EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date), logged);
  }

  // Garbage that is no qdisc listing: nothing sent or logged, the self log
  // names the command and quotes the garbage (once for the pass, once for
  // Check's own run, which sends nothing from it); the pass keeps the lines
  // met before, as after a failed run, so nothing is new when they come
  // back.
  tc.Run("printf 'Object \"qdisc\" is unknown, try \"tc help\".\\n   queues:(0:1)\\n'");
  std::string before = d.SelfLog();
  r = CallCheck(ch, 7);
  EXPECT_EQ(r.found, std::vector<Found>{});
  std::string added = d.SelfLog().substr(before.size());
  EXPECT_EQ(Occurrences(added, "tc qdisc show printed no qdisc: Object \"qdisc\" is unknown"), 1u) << added;
  tc.Real();
  CallCheck(ch, 7);
  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date), logged);
  EXPECT_TRUE(WaitUntil([&] { return d.FdCount() == fds; })) << d.FdCount() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace e2e
