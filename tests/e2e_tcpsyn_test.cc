// The SYN-queue check through the real socket, on a real queue: a listener
// in the daemon's network namespace and a peer namespace whose SYN-ACKs
// are dropped, so every connection attempt stays half open (SYN_RECV) on
// the daemon's side. The limit is the namespace's own tcp_max_syn_backlog.
#include "tests/e2e_netns.h"

namespace e2e {
namespace {

std::string SynText(int cur, int max) {
  return "The tcp current SYN_RECV status connection is " + std::to_string(cur) +
         ",tcp_max_syn_backlog is " + std::to_string(max) + ".";
}

TEST(TcpSyn, RealHalfOpenQueueAgainstTheNamespacesLimit) {
  Daemon d;
  FakeTool netstat(d.Root(), "netstat", "/usr/bin/netstat");
  DaemonOptions o;
  // An hour apart: after the start-up pass only a Check's Refresh runs it.
  o.config = QuietConfig({{"tcp_syn", "3600"}});
  o.env = {{"TZ", "UTC"}};
  o.fakeBinDir = netstat.Dir();
  ASSERT_TRUE(d.Start(o));
  ASSERT_TRUE(NoCommandRunning(d.Pid()));
  HalfOpenQueue queue(d.Pid(), 10);
  auto ch = d.NewChannel();

  struct Step {
    const char* name;
    int total;  // half-open connections after this step
    int32_t mask;
    std::vector<Found> want;
  };
  const Step steps[] = {
      {"none yet", 0, 7, {}},
      {"8 of 10: nearly full for Check (80%), not for the pass (90%)", 8, 7, {{1, 22, SynText(8, 10)}}},
      {"9 of 10: nearly full for both", 9, 2, {{1, 22, SynText(9, 10)}}},
      {"9 of 10, mask 1: nothing", 9, 1, {}},
      {"10 of 10: full", 10, 7, {{1, 21, SynText(10, 10)}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(queue.Grow(s.total)) << queue.SynRecv();
    CheckResult r = CallCheck(ch, s.mask);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, s.want);
  }
  auto dates = DailyLogDates(d.LogDir());
  ASSERT_EQ(dates["error"].size(), 1u);
  const std::string date = *dates["error"].begin();
  EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date),
            (std::vector<std::string>{SynText(9, 10), SynText(9, 10)}));
  EXPECT_EQ(LogMessages(d.DailyLog("error_" + date + ".log"), date),
            (std::vector<std::string>{SynText(10, 10)}));

  // netstat missing (the shell's complaint joins the count), or hanging
  // past the 5 s time-out: one self-log line a pass; the count of 10 stays,
  // and the pass logs the full queue again from it.
  struct Bad {
    const char* name;
    std::string body;
    std::string selfLog;
  };
  const Bad bad[] = {
      {"missing", "echo 'bash: line 1: netstat: command not found' >&2; exit 127",
       "\"netstat -ant|grep SYN_RECV|wc -l\" result is not number: parsing \"bash: line 1: netstat: "
       "command not found\\n0\": invalid syntax\n"},
      {"hangs", "exec sleep 100", "signal: killed\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    netstat.Run(b.body);
    std::string before = d.SelfLog();
    CheckResult r = CallCheck(ch, 7);
    EXPECT_EQ(r.found, (std::vector<Found>{{1, 21, SynText(10, 10)}}));
    std::string added = d.SelfLog().substr(before.size());
    EXPECT_TRUE(added.ends_with(b.selfLog)) << added;
    EXPECT_EQ(Occurrences(added, "\n"), 1 + Occurrences(b.selfLog, "\n")) << "a location line and the error";
    EXPECT_EQ(Leftovers(d.Pid()), std::vector<Proc>{});
  }
  EXPECT_EQ(Lines(d.DailyLog("error_" + date + ".log")), 3u);
}

TEST(TcpSyn, SwitchedOffReportsNoQueue) {
  // Never read: no "full, 0 of 0" on a daemon that has the check off.
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig();
  ASSERT_TRUE(d.Start(o));
  CheckResult r = CallCheck(d.NewChannel(), 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, std::vector<Found>{});
}

}  // namespace
}  // namespace e2e
