#include "check/tc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;

// tc qdisc show, iproute2 6.1, Linux 6.18: lo, a veth pair vb (a
// pfifo_fast of its own) and va (htb with a pfifo and a tbf child).
constexpr const char* kHtb =
    "qdisc noqueue 0: dev lo root refcnt 2 \n"
    "qdisc pfifo_fast 8004: dev vb root refcnt 5 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n"
    "qdisc htb 1: dev va root refcnt 5 r2q 10 default 0x10 direct_packets_stat 0 direct_qlen 1000\n"
    "qdisc pfifo 10: dev va parent 1:10 limit 100p\n"
    "qdisc tbf 20: dev va parent 1:20 rate 1Mbit burst 10Kb lat 50ms \n";

// The same host with an mq on va (four transmit queues), whose children
// the kernel made.
constexpr const char* kMq =
    "qdisc noqueue 0: dev lo root refcnt 2 \n"
    "qdisc noqueue 0: dev vb root refcnt 2 \n"
    "qdisc mq 8003: dev va root \n"
    "qdisc pfifo_fast 0: dev va parent 8003:4 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n"
    "qdisc pfifo_fast 0: dev va parent 8003:3 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n"
    "qdisc pfifo_fast 0: dev va parent 8003:2 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n"
    "qdisc pfifo_fast 0: dev va parent 8003:1 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n";

const std::string kMqLine = "qdisc mq 8003: dev va root \n";
const std::string kHtbLine =
    "qdisc htb 1: dev va root refcnt 5 r2q 10 default 0x10 direct_packets_stat 0 direct_qlen 1000\n";
const std::string kPfifoLine = "qdisc pfifo 10: dev va parent 1:10 limit 100p\n";
const std::string kTbfLine = "qdisc tbf 20: dev va parent 1:20 rate 1Mbit burst 10Kb lat 50ms \n";
const std::string kOwnFastLine =
    "qdisc pfifo_fast 8004: dev vb root refcnt 5 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n";
// An mqprio (not in this kernel) goes on over an indented line.
const std::string kMqprio =
    "qdisc mqprio 8001: dev eth1 root tc 2 map 0 0 0 0 1 1 1 1 1 1 1 1 1 1 1 1\n"
    "             queues:(0:1) (2:3)\n";
const std::string kMqprioLine = kMqprio.substr(0, kMqprio.find('\n') + 1);

TEST(TcLines, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"htb with children, a pfifo_fast with its own handle", kHtb,
       {kOwnFastLine, kHtbLine, kPfifoLine, kTbfLine}},
      {"mq: handle 0 children of the kernel's kinds do not count", kMq, {kMqLine}},
      {"only the kernel's defaults",
       "qdisc noqueue 0: dev lo root refcnt 2 \n"
       "qdisc pfifo_fast 0: dev eth0 root refcnt 2 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\n",
       {}},
      {"a continuation line repeats its qdisc line", kMqprio + kMqLine, {kMqprioLine, kMqprioLine, kMqLine}},
      {"a continuation of a default qdisc counts neither",
       "qdisc noqueue 0: dev lo root refcnt 2 \n   more\n" + kMqLine, {kMqLine}},
      {"a line before any qdisc line gives nothing", "Error: something\n" + kMqLine, {kMqLine}},
      {"last line without a line feed is not read", kMqLine + "qdisc htb 1: dev va root", {kMqLine}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = TcLines(row.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), row.want);
  }
}

class TcTest : public CheckTest {
 protected:
  std::unique_ptr<Tc> Make(int64_t seconds = 1200) {
    return std::make_unique<Tc>(seconds, [this] {
      std::lock_guard lock(mu_);
      runs_++;
      return listing_;
    });
  }
  void Set(support::Result<std::string> listing) {
    std::lock_guard lock(mu_);
    listing_ = std::move(listing);
  }
  std::vector<std::string> Info() { return logs_.Messages("info"); }
  static std::string Chomped(const std::string& line) { return line.substr(0, line.size() - 1); }

  DailyLogs logs_;
  std::mutex mu_;
  support::Result<std::string> listing_ = std::string(kHtb);
  int runs_ = 0;  // guarded by mu_
};

// A pass publishes the lines it met, and the export reads that until the
// next complete pass, while Check runs the tool afresh; a Check that wants
// no info runs nothing.
TEST_F(TcTest, PassesPublishTheirLinesAndAMaskWithoutInfoRunsNothing) {
  auto t = Make();
  auto published = [&] { return t->Stats().Found()[vt::ModTcOn]; };
  t->Perform();
  EXPECT_EQ(published(), 4u);
  EXPECT_TRUE(Findings(*t, vt::LevelError | vt::LevelWarning).empty());
  EXPECT_EQ(runs_, 1);

  Set(std::string(kHtb) + kMqprio);
  EXPECT_EQ(Findings(*t).size(), 6u);
  EXPECT_EQ(published(), 4u);
  t->Perform();
  EXPECT_EQ(published(), 6u);
  EXPECT_EQ(runs_, 3);

  // A failed pass keeps the lines met before, as it keeps what it logged.
  Set(support::Fail("signal: killed"));
  t->Perform();
  EXPECT_EQ(published(), 6u);
  FindingCounts others = t->Stats().Found();
  others[vt::ModTcOn] = 0;
  EXPECT_EQ(others, FindingCounts{});
}

TEST_F(TcTest, LogsEachLineWhenItFirstShowsAndReportsEveryLine) {
  auto t = Make();
  t->Perform();
  std::vector<std::string> want = {Chomped(kOwnFastLine), Chomped(kHtbLine), Chomped(kPfifoLine),
                                   Chomped(kTbfLine)};
  EXPECT_EQ(Info(), want);
  // Sent with their line feeds.
  const FindingList all = {{vt::ModTcOn, kOwnFastLine},
                           {vt::ModTcOn, kHtbLine},
                           {vt::ModTcOn, kPfifoLine},
                           {vt::ModTcOn, kTbfLine}};
  EXPECT_EQ(Findings(*t), all);

  // The same listing: nothing new logged, the same report.
  t->Perform();
  EXPECT_EQ(Info(), want);
  EXPECT_EQ(Findings(*t), all);

  // A qdisc with a continuation line joins: its line twice, in this pass
  // only.
  Set(std::string(kHtb) + kMqprio);
  t->Perform();
  t->Perform();
  want.push_back(Chomped(kMqprioLine));
  want.push_back(Chomped(kMqprioLine));
  EXPECT_EQ(Info(), want);

  // The tbf leaves for a pass and comes back: logged again.
  std::string noTbf = std::string(kHtb);
  noTbf.erase(noTbf.find(kTbfLine));
  Set(noTbf);
  t->Perform();
  Set(std::string(kHtb));
  t->Perform();
  want.push_back(Chomped(kTbfLine));
  EXPECT_EQ(Info(), want);

  // After midnight every line is logged again.
  t->Init();
  t->Perform();
  EXPECT_EQ(Info().size(), want.size() + 4);
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

TEST_F(TcTest, FailingToolKeepsThePreviousPassAndSendsNothing) {
  auto t = Make();
  t->Perform();
  Set(support::Fail("signal: killed"));
  t->Perform();
  EXPECT_TRUE(Findings(*t).empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{"signal: killed\n", "signal: killed\n"}));
  // The failed pass left the lines met before: nothing is logged anew.
  Set(std::string(kHtb));
  t->Perform();
  EXPECT_EQ(Info().size(), 4u);
}

// A Check right after a pass whose tool timed out does not wait it out
// again; five seconds later it runs the tool.
TEST_F(TcTest, CheckRightAfterATimedOutPassDoesNotRunTheToolAgain) {
  auto t = Make();
  Set(support::Fail(support::ErrorKind::kTimeout, "tc qdisc show: time-out after 5 s"));
  t->Perform();
  Set(std::string(kHtb));
  EXPECT_TRUE(Findings(*t).empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts().back(),
            "tc qdisc show timed out 0 s ago; not run again for this call\n");
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Findings(*t).size(), 4u);
}

TEST_F(TcTest, SwitchedOffNeverLogsButCheckStillLists) {
  auto t = Make(0);
  t->Perform();
  EXPECT_TRUE(Info().empty());
  EXPECT_EQ(Findings(*t).size(), 4u);
}

TEST_F(TcTest, OverlappingPassesLogANewLineOnce) {
  auto t = Make();
  Set(std::string(kMq));
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; i++) passes.emplace_back([&] { t->Perform(); });
  for (auto& p : passes) p.join();
  EXPECT_EQ(Info(), (std::vector<std::string>{Chomped(kMqLine)}));
}

}  // namespace
}  // namespace check
