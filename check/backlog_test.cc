/*
 * Tests ParseSoftnet against a table of good and bad texts, and Backlog's passes through a file
 * written in a temporary directory. They cover which totals reach the error log, what Check
 * reports, and what goes to the self log. They also cover that overlapping passes log one rise
 * once, and that the interval and a switched-off setting gate Perform.
 */
#include "check/backlog.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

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

// cat /proc/net/softnet_stat, Linux 6.18, two CPUs; column 1 of the second
// line edited to 2 drops.
constexpr const char* kTwoCpus =
    "0000000e 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000000 00000000 00000000 00000000 00000000\n"
    "0000021e 00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000000 00000000 00000001 00000000 00000000\n";

// Four CPUs whose column 1 reads 0, 2, 0 and 0xa.
std::string FourCpus(const char* third = "00000000") {
  // Column 1 reads 0, 2, third and 0xa, so the default third of 0 sums to 12, and a bad third
  // makes the third line refuse the whole text.
  return std::string("00001a2b 00000000 00000000 00000000\n") +
         "00000c3d 00000002 00000000 00000001\n" + "00000004 " + third + " 00000000 00000002\n" +
         "00000bb8 0000000a 00000003 00000003\n";
}

TEST(ParseSoftnet, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<uint64_t> dropped;  // nullopt: an error
    int64_t cpus;
  };
  // The cpus of failing rows is never compared, since no total comes back. The "empty line" row
  // fails because a blank line has no column 1.
  const Row rows[] = {
      {"real sample", kTwoCpus, 2, 2},
      {"four cpus", FourCpus(), 12, 4},
      {"upper case hex", "1 0000000A\n2 0000000b\n", 21, 2},
      {"last line without line feed", "1 2\n3 4", 6, 2},
      {"tabs and runs of blanks", "  1\t\t5   7\n", 5, 1},
      {"empty file", "", 0, 0},
      {"largest counter", "0 ffffffffffffffff\n", UINT64_MAX, 1},
      {"not hex in the third line", FourCpus("0000000g"), std::nullopt, 0},
      {"0x prefix", "1 0x10\n", std::nullopt, 0},
      {"minus", "1 -1\n", std::nullopt, 0},
      {"over 64 bits", "1 10000000000000000\n", std::nullopt, 0},
      {"one field", "00000001\n", std::nullopt, 0},
      {"empty line", "1 2\n\n3 4\n", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseSoftnet(row.text);
    // When success differs from the expectation, the parse error is printed to show why.
    ASSERT_EQ(got.has_value(), row.dropped.has_value()) << (got ? "" : got.error().message);
    if (!got) continue;
    EXPECT_EQ(got->dropped, *row.dropped);
    EXPECT_EQ(got->cpus, row.cpus);
  }
}

class BacklogTest : public CheckTest {
 protected:
  void SetStat(const std::string& text) { files_.Write("softnet_stat", text); }
  std::unique_ptr<Backlog> Make(int64_t seconds = 60) {
    // Init right after building starts the stored total at 0, as on a new day.
    auto b = std::make_unique<Backlog>(seconds, FileSource(files_.path() + "/softnet_stat"));
    b->Init();
    return b;
  }
  // A total of 0 maps to no finding, matching Check's early return.
  static std::vector<std::pair<uint32_t, std::string>> Reported(uint64_t n) {
    if (n == 0) return {};
    return {{vt::ModBacklogDrop, "/proc/net/softnet_stat backlog over limit " + std::to_string(n)}};
  }
  static std::vector<std::string> Logged(std::initializer_list<uint64_t> totals) {
    std::vector<std::string> out;
    for (uint64_t n : totals) out.push_back("/proc/net/softnet_stat backlog over limit " + std::to_string(n));
    return out;
  }

  TempDir files_;
  DailyLogs logs_;
};

TEST_F(BacklogTest, LogsOnlyARiseAndReportsTheHighestTotal) {
  auto b = Make();
  struct Step {
    const char* name;
    std::string stat;
    std::vector<std::string> logged;  // the error log after the pass
    uint64_t reported;                // 0: Check sends nothing
  };
  // The steps share one Backlog and run in order, so each compares against the total the earlier
  // steps left. 0xb = 11 is below 12 and is kept; 0x14 = 20 is a rise. In the last two steps the
  // first line's 0x20 = 32 would be a rise, but the whole text is refused, so 20 stays.
  const Step steps[] = {
      {"first pass logs the whole total", FourCpus(), Logged({12}), 12},
      {"same total: nothing new", FourCpus(), Logged({12}), 12},
      {"lower total (a CPU went offline): kept", "0 0000000b\n", Logged({12}), 12},
      {"a rise logs the new total", "0 00000014\n", Logged({12, 20}), 20},
      {"bad line: compares nothing", "0 00000020\n1 zz\n", Logged({12, 20}), 20},
      {"missing column 1: compares nothing", "0 00000020\n1\n", Logged({12, 20}), 20},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SetStat(step.stat);
    b->Perform();
    EXPECT_EQ(logs_.Messages("error"), step.logged);
    EXPECT_EQ(Findings(*b), Reported(step.reported));
  }
  // Each failed pass wrote exactly one error.
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{"parsing \"zz\": invalid syntax\n",
                                      "softnet_stat line 2 has no column 1: \"1\"\n"}));

  // A new day forgets the highest total: the next pass logs it whole again.
  b->Init();
  // Init set the stored total to 0, so Check sends nothing.
  EXPECT_TRUE(Findings(*b).empty());
  SetStat("0 00000014\n");
  b->Perform();
  // 0x14 = 20 is logged again, since after Init any total above 0 is a rise.
  EXPECT_EQ(logs_.Messages("error"), Logged({12, 20, 20}));
}

TEST_F(BacklogTest, AllZeroLogsAndReportsNothing) {
  auto b = Make();
  // Both column-1 values are 0: the sum of 0 is not above the stored 0, so nothing is logged.
  SetStat("00001a2b 00000000 00000000\n00000c3d 00000000 00000000\n");
  b->Perform();
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_TRUE(Findings(*b).empty());
}

TEST_F(BacklogTest, UnreadableFileGoesToTheSelfLogOnly) {
  auto b = Make();
  SetStat("0 5\n");
  b->Perform();
  // With the file gone the second pass fails in the source, and the stored 5 stays for Check.
  std::filesystem::remove(files_.path() + "/softnet_stat");
  b->Perform();
  EXPECT_EQ(logs_.Messages("error"), Logged({5}));
  EXPECT_EQ(Findings(*b), Reported(5));
  auto texts = CapturedSelfLog::Get().Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "open " + files_.path() + "/softnet_stat: No such file or directory\n");
}

TEST_F(BacklogTest, OverlappingPassesLogOneRiseOnce) {
  auto b = Make();
  SetStat(FourCpus());
  constexpr int kPasses = 8;
  // The latch holds all eight threads until each has arrived, so their passes overlap. Only the
  // one that first stores 12 under mu_ logs it.
  std::latch start(kPasses);
  std::vector<std::thread> passes;
  for (int i = 0; i < kPasses; i++) {
    passes.emplace_back([&] {
      start.arrive_and_wait();
      b->Perform();
    });
  }
  for (std::thread& t : passes) t.join();
  EXPECT_EQ(logs_.Messages("error"), Logged({12}));
  EXPECT_EQ(Findings(*b), Reported(12));
}

TEST_F(BacklogTest, IntervalAndSwitchedOff) {
  SetStat("0 5\n");
  {
    auto b = Make();
    EXPECT_FALSE(b->IsSleep()) << "never ran";
    b->Perform();
    EXPECT_TRUE(b->IsSleep());
    // The 60 s interval counts from the end of the pass, so 1 ns short of it the check still
    // sleeps.
    clock_.Advance(60s - 1ns);
    EXPECT_TRUE(b->IsSleep());
    clock_.Advance(1ns);
    EXPECT_FALSE(b->IsSleep());
  }
  // A setting of 0 sleeps from the start, and Perform returns without reading. The error log is
  // the fixture's, so it still holds the first check's 5.
  auto off = Make(0);
  EXPECT_TRUE(off->IsSleep());
  off->Perform();
  EXPECT_TRUE(Findings(*off).empty());
  EXPECT_EQ(logs_.Messages("error"), Logged({5}));  // only the first check's pass
}

}  // namespace
}  // namespace check
