/*
 * Tests the classification rules on plain numbers, then a Conntrack whose sources cat two files in
 * a temporary directory, checking what each Perform logs to the day's logs and the self log and
 * what Findings returns for Check. The fixture rewrites or deletes those files between passes to
 * change what the next pass reads. The fixture's clock drives the interval test.
 */
#include "check/conntrack.h"

#include <gtest/gtest.h>

#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using testutil::TempDir;

TEST(ClassifyConntrack, Table) {
  struct Row {
    const char* name;
    int64_t count, max;
    std::optional<vt::ModType> mod;
  };
  // With max 10 the near mark is 8, so 7 gives nothing, 8 a warning and 10 or more an error; with
  // max 1 the mark is 0, so even an empty table counts as nearly full.
  const Row rows[] = {
      {"below near", 7, 10, std::nullopt},
      {"at near", 8, 10, vt::ModConntrackNearFull},
      {"at max", 10, 10, vt::ModConntrackFull},
      {"above max", 12, 10, vt::ModConntrackFull},
      {"near truncated: 5.6 gives 5", 5, 7, vt::ModConntrackNearFull},
      {"just below truncated near", 4, 7, std::nullopt},
      {"max 1: near is 0", 0, 1, vt::ModConntrackNearFull},
      {"max 0 is no limit", 5, 0, std::nullopt},
      {"empty table", 0, 262144, std::nullopt},
      {"large max: 209715.2 truncated", 209714, 262144, std::nullopt},
      {"large max near", 209715, 262144, vt::ModConntrackNearFull},
      {"largest max", INT64_MAX - 1, INT64_MAX, vt::ModConntrackNearFull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ClassifyConntrack(row.count, row.max);
    ASSERT_EQ(got.has_value(), row.mod.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mod, *row.mod);
    EXPECT_EQ(got->text, "nf_conntrack_count = " + std::to_string(row.count) +
                             ", nf_conntrack_max = " + std::to_string(row.max));
  }
}

TEST(ClassifyConntrack, NothingUntilBothValuesWereRead) {
  EXPECT_FALSE(ClassifyConntrack(std::nullopt, 10));
  EXPECT_FALSE(ClassifyConntrack(10, std::nullopt));
  EXPECT_FALSE(ClassifyConntrack(std::nullopt, std::nullopt));
}

// A Conntrack reading two files of the test's own through the real cat, with
// the day's logs and the self log caught.
class ConntrackTest : public CheckTest {
 protected:
  // An empty argument leaves that file as it was, so one counter can change while the other keeps
  // its contents.
  void SetCounters(const std::string& count, const std::string& max) {
    if (!count.empty()) files_.Write("count", count);
    if (!max.empty()) files_.Write("max", max);
  }
  // With the file gone, cat exits with status 1, which the pass reports in the self log.
  void Remove(const char* name) { std::filesystem::remove(files_.path() + "/" + name); }
  // The default of 10 seconds is the interval the timing test measures.
  std::unique_ptr<Conntrack> Make(int64_t seconds = 10) {
    return std::make_unique<Conntrack>(seconds, CatSource(files_.path() + "/count"),
                                       CatSource(files_.path() + "/max"));
  }

  TempDir files_;
  DailyLogs logs_;
};

TEST_F(ConntrackTest, LogsEveryPassWhileTheConditionLasts) {
  auto c = Make();
  SetCounters("8\n", "10\n");
  c->Perform();
  // The second pass logs the same warning again, because a threshold condition is logged on every
  // pass while it lasts.
  c->Perform();
  SetCounters("10\n", "");
  c->Perform();
  SetCounters("7\n", "");
  // 7 is below the mark of 8, so this pass logs nothing.
  c->Perform();

  const std::string near = "nf_conntrack_count = 8, nf_conntrack_max = 10";
  EXPECT_EQ(logs_.Messages("warning"), (std::vector<std::string>{near, near}));
  EXPECT_EQ(logs_.Messages("error"),
            (std::vector<std::string>{"nf_conntrack_count = 10, nf_conntrack_max = 10"}));
  EXPECT_TRUE(logs_.Messages("info").empty());
  // Below near: the last pass logged nothing and Check reports nothing.
  EXPECT_TRUE(Findings(*c).empty());
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());

  SetCounters("9\n", "");
  c->Perform();
  EXPECT_EQ(Findings(*c), (std::vector<std::pair<uint32_t, std::string>>{
                              {vt::ModConntrackNearFull, "nf_conntrack_count = 9, nf_conntrack_max = 10"}}));
}

TEST_F(ConntrackTest, UnreadableValueKeepsItsLastGoodValue) {
  auto c = Make();
  SetCounters("3\n", "10\n");
  c->Perform();
  Remove("max");
  SetCounters("9\n", "");
  // Max cannot be read but keeps its last good 10, so a count of 9 still crosses the mark of 8.
  c->Perform();
  EXPECT_EQ(Findings(*c), (std::vector<std::pair<uint32_t, std::string>>{
                              {vt::ModConntrackNearFull, "nf_conntrack_count = 9, nf_conntrack_max = 10"}}));
  ASSERT_EQ(CapturedSelfLog::Get().Texts().size(), 1u);
  EXPECT_NE(CapturedSelfLog::Get().Texts()[0].find("exit status 1"), std::string::npos)
      << CapturedSelfLog::Get().Texts()[0];

  // Output that is not a number: the error and the output itself, and the
  // value stays.
  CapturedSelfLog::Get().Clear();
  // The count fails to parse and keeps its last good 9; the self log quotes the raw output,
  // newline escaped.
  SetCounters("garbage\n", "10\n");
  c->Perform();
  auto texts = CapturedSelfLog::Get().Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], std::string(kConntrackCountPath) + ": parsing \"garbage\": invalid syntax garbage\\n\n");
  EXPECT_EQ(Findings(*c)[0].second, "nf_conntrack_count = 9, nf_conntrack_max = 10");

  // An empty file reads as nothing to parse.
  CapturedSelfLog::Get().Clear();
  files_.Write("count", "");
  c->Perform();
  ASSERT_EQ(CapturedSelfLog::Get().Texts().size(), 1u);
  EXPECT_EQ(CapturedSelfLog::Get().Texts()[0],
            std::string(kConntrackCountPath) + ": parsing \"\": invalid syntax \n");
}

TEST_F(ConntrackTest, NeverReadIsNotFull) {
  // A host without the conntrack module: two self-log errors a pass, and
  // no finding, neither logged nor reported.
  auto c = Make();
  // Neither file exists, so each of the two sources adds one self-log error.
  c->Perform();
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts().size(), 2u);
  EXPECT_TRUE(Findings(*c).empty());

  // Only the count readable: still nothing until the size has been read.
  SetCounters("5\n", "");
  c->Perform();
  EXPECT_TRUE(Findings(*c).empty());
  // The count file still holds 5 from the earlier write, so the first readable max of 5 makes the
  // table full.
  SetCounters("", "5\n");
  c->Perform();
  EXPECT_EQ(Findings(*c), (std::vector<std::pair<uint32_t, std::string>>{
                              {vt::ModConntrackFull, "nf_conntrack_count = 5, nf_conntrack_max = 5"}}));
}

TEST_F(ConntrackTest, IntervalCountsFromTheEndOfTheLastPass) {
  auto c = Make();
  SetCounters("1\n", "10\n");
  EXPECT_FALSE(c->IsSleep()) << "never ran";
  c->Perform();
  EXPECT_TRUE(c->IsSleep());
  // The 10-second interval runs from the end of the last pass: one nanosecond short it still
  // sleeps.
  clock_.Advance(10s - 1ns);
  EXPECT_TRUE(c->IsSleep());
  clock_.Advance(1ns);
  EXPECT_FALSE(c->IsSleep());
  c->Init();  // keeps the time of the last run and the counters
  EXPECT_FALSE(c->IsSleep());
}

TEST_F(ConntrackTest, SwitchedOffNeverReadsAndReportsNothing) {
  // An interval of 0 switches the check off: it always sleeps, and Perform neither reads the files
  // nor logs anything.
  auto c = Make(0);
  SetCounters("10\n", "10\n");
  EXPECT_TRUE(c->IsSleep());
  c->Perform();
  EXPECT_TRUE(c->IsSleep());
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_TRUE(Findings(*c).empty());
}

}  // namespace
}  // namespace check
