// The day cycle through the real daemon: started ten seconds before local
// midnight (libfaketime, wall clock only), it opens the next date's logs
// after midnight, numbers their lines from 1, and logs the day's conditions
// again because the checks forgot them at the rollover.
#include <thread>

#include "tests/e2e_netns.h"

namespace e2e {
namespace {

TEST(Rollover, StartedAt235950TheDaemonOpensTheNextDaysLogsAfterMidnight) {
  Daemon d;
  FakeCat cat(d.Root());
  cat.Set("9", "10");
  DaemonOptions o;
  // Runs an hour apart, so only the start-up pass, the rollover's refresh
  // and the Check call below log anything.
  o.config = QuietConfig({{"nf_conntrack", "3600"}, {"netdev_max_backlog", "3600"}});
  o.fakeBinDir = cat.Dir();
  o.procNet = {{"softnet_stat", kSoftnet12}};
  o.env = {{"TZ", "UTC"}};
  o.fakeTime = "@2021-03-31 23:59:50";
  ASSERT_TRUE(d.Start(o));

  auto lines = [&](const std::string& name) { return Lines(d.DailyLog(name)); };
  ASSERT_TRUE(WaitUntil(
      [&] { return lines("error_2021-03-31.log") >= 1 && lines("warning_2021-03-31.log") >= 1; },
      5s))
      << "start-up pass not logged on 2021-03-31; logs: "
      << testing::PrintToString(DailyLogDates(d.LogDir())) << "\nself log:\n"
      << d.SelfLog();

  // Ten faked seconds later (real ones: only the wall clock is faked) the
  // day ends; the rollover's refresh logs the nearly full table into the new
  // warning log and, since the rollover cleared the day's memory of it, the
  // backlog total into the new error log, at the same time.
  ASSERT_TRUE(WaitUntil([&] { return lines("warning_2021-04-01.log") >= 1; }, 25s))
      << "no rollover; logs: " << testing::PrintToString(DailyLogDates(d.LogDir()))
      << "\nself log:\n"
      << d.SelfLog();
  EXPECT_TRUE(WaitUntil([&] { return lines("error_2021-04-01.log") >= 1; }, 5s))
      << "the backlog total was not logged again on the new day";
  std::map<std::string, std::set<std::string>> both = {
      {"error", {"2021-03-31", "2021-04-01"}},
      {"warning", {"2021-03-31", "2021-04-01"}},
      {"info", {"2021-03-31", "2021-04-01"}},
  };
  EXPECT_EQ(DailyLogDates(d.LogDir()), both);

  // The finding after midnight is in the new date's file, numbered from 1,
  // and the old day's files got nothing more.
  auto ch = d.NewChannel();
  CheckResult r = CallCheck(ch, 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  std::vector<Found> want = {{1, 20, ConntrackText(9, 10)}, {2, 23, kBacklog12}};
  EXPECT_EQ(r.found, want);

  struct File {
    const char* name;
    const char* date;
    std::vector<std::string> messages;
  };
  const File files[] = {
      {"error_2021-03-31.log", "2021-03-31", {kBacklog12}},
      {"warning_2021-03-31.log", "2021-03-31", {ConntrackText(9, 10)}},
      {"info_2021-03-31.log", "2021-03-31", {}},
      {"error_2021-04-01.log", "2021-04-01", {kBacklog12}},
      {"warning_2021-04-01.log", "2021-04-01", {ConntrackText(9, 10), ConntrackText(9, 10)}},
      {"info_2021-04-01.log", "2021-04-01", {}},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    std::string text = d.DailyLog(f.name);
    EXPECT_EQ(LogMessages(text, f.date), f.messages) << text;
  }

  // And CheckHistoryLog finds the new day's file by its date.
  HistoryResult h = CheckHistoryLog(ch, 2, "2021-04-01");
  ASSERT_TRUE(h.status.ok()) << h.status.error_message();
  std::string joined;
  for (const auto& p : h.pieces) joined += p;
  EXPECT_EQ(joined, d.DailyLog("warning_2021-04-01.log"));
}

// A cat that never returns, read by the conntrack check every second: each
// pass ends at the reads' time-outs, so the run under way at midnight holds
// the rollover for that long at most, and the new day's logs open.
TEST(Rollover, AHangingToolDoesNotStopTheDay) {
  Daemon d;
  FakeTool cat(d.Root(), "cat", "/bin/cat");
  cat.Run(std::string("case \"$1\" in ") + kCountPath + ") exec sleep 1000 ;; esac\nexec /bin/cat \"$@\"");
  DaemonOptions o;
  o.config = QuietConfig({{"nf_conntrack", "1"}});
  o.fakeBinDir = cat.Dir();
  o.env = {{"TZ", "UTC"}};
  o.fakeTime = "@2021-03-31 23:59:55";
  ASSERT_TRUE(d.Start(o));
  EXPECT_TRUE(WaitUntil([&] { return DailyLogDates(d.LogDir())["warning"].contains("2021-04-01"); }, 30s))
      << "no rollover; logs: " << testing::PrintToString(DailyLogDates(d.LogDir())) << "\nself log:\n"
      << d.SelfLog();
  EXPECT_NE(d.SelfLog().find(std::string("cat ") + kCountPath + ": time-out after 5 s"), std::string::npos)
      << d.SelfLog();
}

}  // namespace
}  // namespace e2e
