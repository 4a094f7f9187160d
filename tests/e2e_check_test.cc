// The RPC Check through the real socket, against a daemon whose conntrack
// counters (a stand-in cat) and softnet_stat (a fixture over /proc/net) are
// known: the findings streamed per level mask, their ids and order, the same
// findings in the day's logs and through CheckHistoryLog, and failing reads.
#include <thread>

#include "tests/e2e_checks.h"

namespace e2e {
namespace {

// The date of the day's logs, from their file names: the daemon runs in
// UTC, which need not be this test's time zone.
std::string LogDate(const Daemon& d) {
  auto dates = DailyLogDates(d.LogDir());
  EXPECT_EQ(dates["error"].size(), 1u);
  EXPECT_EQ(dates["error"], dates["warning"]);
  EXPECT_EQ(dates["error"], dates["info"]);
  return dates["error"].empty() ? "" : *dates["error"].begin();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

DaemonOptions CheckOptions(const FakeCat& cat, bool softnet) {
  DaemonOptions o;
  // Runs an hour apart: after the start-up pass only Check's Refresh runs
  // the two checks, so every log line below comes from a known call.
  o.config =
      QuietConfig({{"nf_conntrack", "3600"}, {"netdev_max_backlog", softnet ? "3600" : "0"}});
  o.fakeBinDir = cat.Dir();
  if (softnet) o.procNet = {{"softnet_stat", kSoftnet12}};
  o.env = {{"TZ", "UTC"}};
  return o;
}

TEST(Check, StreamsTheFindingsOfTheMaskAndLogsEveryPass) {
  Daemon d;
  FakeCat cat(d.Root());
  cat.Set("9", "10");
  ASSERT_TRUE(d.Start(CheckOptions(cat, true)));
  // The scheduler's first pass at start-up: the nearly full table and the
  // backlog total, each once.
  ASSERT_TRUE(WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    if (dates["error"].size() != 1) return false;
    std::string day = *dates["error"].begin();
    return Lines(d.DailyLog("error_" + day + ".log")) >= 1 &&
           Lines(d.DailyLog("warning_" + day + ".log")) >= 1;
  })) << d.SelfLog();
  const std::string date = LogDate(d);
  std::vector<std::string> errorLog = {kBacklog12};
  std::vector<std::string> warningLog = {ConntrackText(9, 10)};

  struct Case {
    const char* name;
    const char* count;
    const char* max;
    int32_t mask;
    std::vector<Found> want;
    std::vector<std::string>* log;  // where this call's conntrack pass logs
    std::string logged;
  };
  const Found backlog1{1, 23, kBacklog12}, backlog2{2, 23, kBacklog12};
  const Case cases[] = {
      {"nearly full, mask 0 streams nothing", "9", "10", 0, {}, &warningLog, ConntrackText(9, 10)},
      {"nearly full, mask 1: the backlog error only",
       "9",
       "10",
       1,
       {backlog1},
       &warningLog,
       ConntrackText(9, 10)},
      {"nearly full, mask 2: the warning only",
       "9",
       "10",
       2,
       {{1, 20, ConntrackText(9, 10)}},
       &warningLog,
       ConntrackText(9, 10)},
      {"nearly full, mask 4: nothing at info level",
       "9",
       "10",
       4,
       {},
       &warningLog,
       ConntrackText(9, 10)},
      {"nearly full, mask 7: conntrack before backlog",
       "9",
       "10",
       7,
       {{1, 20, ConntrackText(9, 10)}, backlog2},
       &warningLog,
       ConntrackText(9, 10)},
      {"full, mask 1: two errors",
       "10",
       "10",
       1,
       {{1, 19, ConntrackText(10, 10)}, backlog2},
       &errorLog,
       ConntrackText(10, 10)},
      {"full, mask 2 streams nothing", "10", "10", 2, {}, &errorLog, ConntrackText(10, 10)},
      {"over full, mask 7",
       "12",
       "10",
       7,
       {{1, 19, ConntrackText(12, 10)}, backlog2},
       &errorLog,
       ConntrackText(12, 10)},
      {"below 80%, mask 7: the backlog alone", "7", "10", 7, {backlog1}, nullptr, ""},
      {"max 7: 80% truncates to 5, mask 3",
       "5",
       "7",
       3,
       {{1, 20, ConntrackText(5, 7)}, backlog2},
       &warningLog,
       ConntrackText(5, 7)},
  };
  auto ch = d.NewChannel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cat.Set(c.count, c.max);
    CheckResult r = CallCheck(ch, c.mask);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, c.want);
    EXPECT_FALSE(r.briefOrRefSet);
    if (c.log != nullptr) c.log->push_back(c.logged);
  }

  // Every pass logged the conntrack condition again; the backlog total, which
  // never rose, only once. Nothing reached the info log.
  std::string errorFile = d.DailyLog("error_" + date + ".log");
  std::string warningFile = d.DailyLog("warning_" + date + ".log");
  EXPECT_EQ(LogMessages(errorFile, date), errorLog);
  EXPECT_EQ(LogMessages(warningFile, date), warningLog);
  EXPECT_EQ(d.DailyLog("info_" + date + ".log"), "");

  // CheckHistoryLog hands out the same bytes.
  const std::pair<int32_t, std::string> files[] = {{1, errorFile}, {2, warningFile}, {4, ""}};
  for (const auto& [level, bytes] : files) {
    SCOPED_TRACE("history of level " + std::to_string(level));
    HistoryResult h = CheckHistoryLog(ch, level, date);
    EXPECT_TRUE(h.status.ok()) << h.status.error_message();
    std::string joined;
    for (const auto& p : h.pieces) joined += p;
    EXPECT_EQ(joined, bytes);
  }
  ch.reset();

  if (HaveClient()) {
    // The command line's view; its exit status is the worst level streamed.
    // The table is nearly full again (5 of 7), and each call logs it once more.
    ClientResult warn = RunClient(d, {"check", "--level", "warning"});
    EXPECT_EQ(warn.status, 1) << warn.out << warn.err;
    EXPECT_NE(warn.out.find("ModConntrackNearFull"), std::string::npos) << warn.out;
    EXPECT_NE(warn.out.find(ConntrackText(5, 7)), std::string::npos) << warn.out;
    EXPECT_EQ(warn.out.find("ModBacklogDrop"), std::string::npos) << warn.out;
    ClientResult err = RunClient(d, {"check", "--level", "error"});
    EXPECT_EQ(err.status, 2) << err.out << err.err;
    EXPECT_NE(err.out.find("ModBacklogDrop"), std::string::npos) << err.out;
    EXPECT_NE(err.out.find(kBacklog12), std::string::npos) << err.out;
    EXPECT_EQ(err.out.find("ModConntrack"), std::string::npos) << err.out;
    warningLog.push_back(ConntrackText(5, 7));
    warningLog.push_back(ConntrackText(5, 7));
    ClientResult hist = RunClient(d, {"history", "--level", "warning", "--date", date});
    EXPECT_EQ(hist.status, 0) << hist.err;
    EXPECT_EQ(hist.out, d.DailyLog("warning_" + date + ".log"));
    EXPECT_EQ(LogMessages(hist.out, date), warningLog);
  }
}

// A read of a counter that fails (cat exits non-zero, or prints no number)
// goes to the self log and keeps the stored value; a value never read gives
// no finding (a host without conntrack has no "full, 0 of 0" table).
TEST(Check, FailedConntrackReadsGoToTheSelfLogAndKeepTheValues) {
  Daemon d;
  FakeCat cat(d.Root());
  cat.Set("exit 1", "exit 1");
  ASSERT_TRUE(d.Start(CheckOptions(cat, false)));
  const std::string date = LogDate(d);
  // The start-up pass: two errors in the self log, each naming its file,
  // and no finding. (The ARP check is off, and its Init reads nothing.)
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(d.SelfLog(), "exit status 1") >= 2; }))
      << d.SelfLog();
  EXPECT_EQ(Occurrences(d.SelfLog(), "conntrack.cc"), 2u) << d.SelfLog();
  EXPECT_EQ(Occurrences(d.SelfLog(), "exit status 1"), 2u) << d.SelfLog();
  EXPECT_EQ(Occurrences(d.SelfLog(), std::string("cat ") + kCountPath + ": exit status 1"), 1u) << d.SelfLog();
  EXPECT_EQ(Occurrences(d.SelfLog(), std::string("cat ") + kMaxPath + ": exit status 1"), 1u) << d.SelfLog();

  struct Case {
    const char* name;
    const char* count;
    const char* max;
    std::vector<Found> want;
    std::vector<std::string> selfLog;  // texts the call adds to the self log (a
                                       // parse error ends with cat's output)
  };
  const Case cases[] = {
      {"neither read works: no finding", "exit 1", "exit 1", {}, {"exit status 1", "exit status 1"}},
      {"both read", "9", "10", {{1, 20, ConntrackText(9, 10)}}, {}},
      {"count fails, max is no number: both kept",
       "exit 3",
       "1O",
       {{1, 20, ConntrackText(9, 10)}},
       {"exit status 3", std::string(kMaxPath) + ": parsing \"1O\": invalid syntax 1O\\n\n"}},
      {"empty output keeps the count", "", "12", {{1, 20, ConntrackText(9, 12)}}, {"parsing"}},
  };
  auto ch = d.NewChannel();
  std::vector<std::string> errorLog;
  std::vector<std::string> warningLog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cat.Set(c.count, c.max);
    size_t before = d.SelfLog().size();
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, c.want);
    std::string added = d.SelfLog().substr(before);
    std::map<std::string, size_t> want, got;
    for (const auto& t : c.selfLog) want[t]++;
    for (const auto& [t, n] : want) got[t] = Occurrences(added, t);
    EXPECT_EQ(got, want) << added;
    if (c.selfLog.empty()) {
      EXPECT_EQ(added, "");
    }
    if (!c.want.empty()) (c.want[0].mod == 19 ? errorLog : warningLog).push_back(c.want[0].detail);
  }
  // The failures reach the self log only; the daily logs hold the findings.
  EXPECT_EQ(LogMessages(d.DailyLog("error_" + date + ".log"), date), errorLog);
  EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date), warningLog);
}

}  // namespace
}  // namespace e2e
