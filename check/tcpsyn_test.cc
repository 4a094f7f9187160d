/*
 * Tests the SYN_RECV check: ClassifySyn against the pass's and Check's fractions, then a TCPSyn
 * fed by two CannedSources whose answers the test swaps between passes. Each Perform reads the
 * count and the limit, keeps the last good values and logs a warning or an error by the pass
 * fraction; Findings runs Check on what is stored, by the Check fraction. Failed reads go to the
 * captured self log, and CheckTest's fake clock decides when the check is asleep.
 */
#include "check/tcpsyn.h"

#include <gtest/gtest.h>

#include <mutex>

#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using namespace std::chrono_literals;
using testutil::CannedSource;
using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;

// The text every finding and log line carries, so an expectation needs only the two numbers.
std::string SynText(int64_t cur, int64_t max) {
  return "The tcp current SYN_RECV status connection is " + std::to_string(cur) +
         ",tcp_max_syn_backlog is " + std::to_string(max) + ".";
}

TEST(ClassifySyn, PassAtNinetyCheckAtEighty) {
  struct Row {
    const char* name;
    int64_t cur, max;
    std::optional<vt::ModType> pass, check;
  };
  // The rows pin the marks at a limit of 128: the pass warns from 115 (128 × 0.9 = 115.2,
  // truncated) and Check from 102 (128 × 0.8 = 102.4); any cur at or above max is full, even 0 of
  // 0.
  const Row rows[] = {
      {"128: 110 is near only for Check (102)", 110, 128, std::nullopt, vt::ModSynQueueNearFull},
      {"128: 115 is near for both (115.2 truncated)", 115, 128, vt::ModSynQueueNearFull, vt::ModSynQueueNearFull},
      {"128: 114 just below the pass's mark", 114, 128, std::nullopt, vt::ModSynQueueNearFull},
      {"128: 101 below both", 101, 128, std::nullopt, std::nullopt},
      {"128: full", 128, 128, vt::ModSynQueueFull, vt::ModSynQueueFull},
      {"128: over full", 300, 128, vt::ModSynQueueFull, vt::ModSynQueueFull},
      {"10: 9 near for both", 9, 10, vt::ModSynQueueNearFull, vt::ModSynQueueNearFull},
      {"10: 8 near for Check only", 8, 10, std::nullopt, vt::ModSynQueueNearFull},
      {"no half-open connection", 0, 4096, std::nullopt, std::nullopt},
      {"a limit read as 0 is a limit", 0, 0, vt::ModSynQueueFull, vt::ModSynQueueFull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pass = ClassifySyn(row.cur, row.max, kSynPassFraction);
    auto check = ClassifySyn(row.cur, row.max, kSynCheckFraction);
    ASSERT_EQ(pass.has_value(), row.pass.has_value());
    ASSERT_EQ(check.has_value(), row.check.has_value());
    if (pass) {
      EXPECT_EQ(pass->mod, *row.pass);
      EXPECT_EQ(pass->text, SynText(row.cur, row.max));
    }
    if (check) {
      EXPECT_EQ(check->mod, *row.check);
    }
  }
  // A count or a limit never read gives no result at all, neither near-full nor full.
  EXPECT_FALSE(ClassifySyn(std::nullopt, 10, kSynCheckFraction));
  EXPECT_FALSE(ClassifySyn(5, std::nullopt, kSynCheckFraction));
}

// A TCPSyn whose count and limit are the test's own outputs (or failures).
class TCPSynTest : public CheckTest {
 protected:
  // The check holds copies of the sources, which share state with count_ and max_, so a Set after
  // Make changes what the next pass reads.
  std::unique_ptr<TCPSyn> Make(int64_t seconds = 10) {
    return std::make_unique<TCPSyn>(seconds, count_.source(), max_.source());
  }
  void Set(support::Result<std::string> count, support::Result<std::string> max) {
    count_.Set(std::move(count));
    max_.Set(std::move(max));
  }

  DailyLogs logs_;
  CannedSource count_{"0\n"};
  CannedSource max_{"128\n"};
};

TEST_F(TCPSynTest, PassLogsAtNinetyEveryTimeAndCheckReportsAtEighty) {
  auto s = Make();
  Set("110\n", "128\n");
  s->Perform();
  // 110 of 128 is under the pass's mark, so nothing is logged, yet over Check's, so Check reports
  // near-full.
  EXPECT_TRUE(logs_.Messages("warning").empty());
  EXPECT_EQ(Findings(*s), (FindingList{{vt::ModSynQueueNearFull, SynText(110, 128)}}));

  Set("115\n", "128\n");
  s->Perform();
  s->Perform();
  Set("128\n", "128\n");
  s->Perform();
  // Each pass at 115 logs its own warning, so two passes give two; the pass at 128 logs an error
  // instead.
  EXPECT_EQ(logs_.Messages("warning"), (std::vector<std::string>{SynText(115, 128), SynText(115, 128)}));
  EXPECT_EQ(logs_.Messages("error"), (std::vector<std::string>{SynText(128, 128)}));
  EXPECT_EQ(Findings(*s), (FindingList{{vt::ModSynQueueFull, SynText(128, 128)}}));
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
  s->Init();  // keeps the numbers
  EXPECT_EQ(Findings(*s).size(), 1u);
}

TEST_F(TCPSynTest, FailedReadsGoToTheSelfLogAndKeepTheLastGoodValues) {
  auto s = Make();
  Set("9\n", "10\n");
  s->Perform();
  struct Row {
    const char* name;
    support::Result<std::string> count, max;
    std::vector<std::string> selfLog;
  };
  const Row rows[] = {
      {"count times out", support::Fail("signal: killed"), "10\n", {"signal: killed\n"}},
      {"netstat missing: the shell's complaint is no number",
       "bash: line 1: netstat: command not found\n0\n",
       "10\n",
       {"\"netstat -ant|grep SYN_RECV|wc -l\" result is not number: parsing \"bash: line 1: netstat: "
        "command not found\\n0\": invalid syntax\n"}},
      {"limit unreadable", "9\n", support::Fail("exit status 1"), {"exit status 1\n"}},
      {"limit garbage", "9\n", "lots\n", {std::string(kSynBacklogPath) + ": parsing \"lots\": invalid syntax lots\\n\n"}},
  };
  // Each row fails one read and leaves the other at the value already stored, so the finding stays
  // 9 of 10.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedSelfLog::Get().Clear();
    Set(row.count, row.max);
    s->Perform();
    EXPECT_EQ(CapturedSelfLog::Get().Texts(), row.selfLog);
    EXPECT_EQ(Findings(*s), (FindingList{{vt::ModSynQueueNearFull, SynText(9, 10)}}));
  }
  // The five are the pass before the loop and the four rows, each at 9 of 10, which reaches the
  // pass's mark of 9 for a limit of 10.
  EXPECT_EQ(logs_.Messages("warning").size(), 5u) << "every pass classifies what is stored";
}

TEST_F(TCPSynTest, NeverReadIsNotFull) {
  // Switched off: no pass reads anything, and Check finds no queue "full,
  // 0 of 0".
  auto off = Make(0);
  off->Perform();
  EXPECT_TRUE(off->IsSleep());
  EXPECT_TRUE(Findings(*off).empty());

  // The limit never read: nothing, until it is.
  auto s = Make();
  Set("5\n", support::Fail("exit status 1"));
  s->Perform();
  // With the limit unknown, the count of 5 is neither classified nor logged; once 5 is read as the
  // limit, 5 of 5 is full.
  EXPECT_TRUE(Findings(*s).empty());
  EXPECT_TRUE(logs_.Messages("error").empty());
  Set("5\n", "5\n");
  s->Perform();
  EXPECT_EQ(Findings(*s), (FindingList{{vt::ModSynQueueFull, SynText(5, 5)}}));
}

TEST_F(TCPSynTest, IntervalCountsFromTheEndOfTheLastPass) {
  auto s = Make();
  EXPECT_FALSE(s->IsSleep());
  s->Perform();
  EXPECT_TRUE(s->IsSleep());
  // The fake clock stands still during Perform, so only Advance moves time; 10 s is Make's default
  // interval.
  clock_.Advance(10s);
  EXPECT_FALSE(s->IsSleep());
}

}  // namespace
}  // namespace check
