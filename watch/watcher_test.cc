#include "watch/watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/testing.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "vt/testing.h"

namespace watch {
namespace {

using namespace std::chrono_literals;

const ProbeResult kUp{true, 2500us, "", ""};
const ProbeResult kBlackhole{false, 0ns, "blackhole route", "not_sent"};
const ProbeResult kNeigh{false, 0ns, "NEIGH_FAILED in neigh_invalidate", "NEIGH_FAILED"};

// One episode after another: down once, again only on a new cause, up with
// the length of the episode, and the counts.
TEST(ApplyTest, DownOncePerEpisodeAndOnEachNewCause) {
  const support::TimePoint t0 = std::chrono::system_clock::from_time_t(1700000000);
  const support::SteadyPoint s0{100h};
  struct Step {
    const char* name;
    ProbeResult result;
    int at;  // seconds after t0
    std::optional<PathLine> line;
    bool up;
    int downSince;  // seconds after t0, when down
  } steps[] = {
      {"the first round fails", kBlackhole, 0, PathLine{43, "path to 10.9.0.2 down: blackhole route"}, false, 0},
      {"the same cause again", kBlackhole, 5, std::nullopt, false, 0},
      {"a new cause, the same episode", kNeigh, 10, PathLine{43, "path to 10.9.0.2 down: NEIGH_FAILED in neigh_invalidate"}, false, 0},
      {"it answers", kUp, 17, PathLine{44, "path to 10.9.0.2 up again after 17 s"}, true, 0},
      {"and answers", kUp, 22, std::nullopt, true, 0},
      {"a new episode", kNeigh, 27, PathLine{43, "path to 10.9.0.2 down: NEIGH_FAILED in neigh_invalidate"}, false, 27},
      {"up after one round", kUp, 32, PathLine{44, "path to 10.9.0.2 up again after 5 s"}, true, 0},
  };
  PathState s;
  s.target = "10.9.0.2";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(Apply(s, step.result, t0 + std::chrono::seconds(step.at), s0 + std::chrono::seconds(step.at)), step.line);
    EXPECT_EQ(s.up, step.up);
    if (!step.up) {
      EXPECT_EQ(s.downSince, t0 + std::chrono::seconds(step.downSince));
      EXPECT_EQ(s.cause, step.result.cause);
      EXPECT_EQ(s.label, step.result.label);
    }
  }
  EXPECT_EQ(s.probes, 7u);
  EXPECT_EQ(s.failures, (std::map<std::string, uint64_t>{{"not_sent", 2}, {"NEIGH_FAILED", 2}}));
  EXPECT_EQ(s.rtt, 2500us);

  // A target that answers from the start has nothing to say.
  PathState fresh;
  fresh.target = "2001:db8::7";
  EXPECT_EQ(Apply(fresh, kUp, t0, s0), std::nullopt);
  EXPECT_TRUE(fresh.up);
}

// Daily logs in a directory of the test's own, at a fixed time in UTC.
class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    support::testutil::CapturedSelfLog::Get().Clear();
    vt::Cfg() = vt::Settings{};
    vt::Cfg().logpath = dir_.path() + "/";
    support::SetClock(&clock_);
    vt::LogInit(clock_.Now());
  }
  void TearDown() override {
    vt::LogClose();
    support::SetClock(nullptr);
  }
  std::string Log(const std::string& level) const {
    std::ifstream in(dir_.path() + "/" + level + "_2023-11-14.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Sent(const Watcher& w, int32_t level, bool all) {
    vt::testutil::RecordingStream stream;
    vt::Reply reply{0, level, &stream};
    if (all) {
      w.ReportAll(reply);
    } else {
      w.ReportDown(reply);
    }
    std::vector<std::string> out;
    for (const vt::Response& r : stream.sent) out.push_back(std::to_string(r.mod) + " " + r.detail);
    return out;
  }

  support::testutil::TempDir dir_;
  // 2023-11-14 22:13:20 UTC.
  support::FakeClock clock_{std::chrono::system_clock::from_time_t(1700000000)};
};

// A round that probes each target with probe, one after another.
Watcher::RoundFn Each(std::function<support::Result<ProbeResult>(const support::Address&)> probe) {
  return [probe](const std::vector<support::Address>& targets) {
    std::vector<support::Result<ProbeResult>> out;
    for (const support::Address& a : targets) out.push_back(probe(a));
    return out;
  };
}

std::vector<support::Address> Targets(std::initializer_list<const char*> texts) {
  std::vector<support::Address> out;
  for (const char* t : texts) out.push_back(*support::ParseAddress(t));
  return out;
}

TEST_F(WatcherTest, RoundsLogTheChangesAndReportTheState) {
  std::map<std::string, ProbeResult> results = {
      {"10.9.0.2", kUp}, {"198.51.100.5", kBlackhole}, {"2001:db8::7", kNeigh}};
  std::atomic<int> rounds{0};
  Watcher w(Targets({"198.51.100.5", "10.9.0.2", "2001:db8::7"}), 5s,
            Each([&](const support::Address& a) -> support::Result<ProbeResult> { return results.at(a.String()); }),
            [&] { rounds++; });
  // Not probed yet: nothing to report.
  EXPECT_TRUE(Sent(w, vt::LevelError | vt::LevelInfo, true).empty());

  w.RunRound();
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_EQ(Log("error"), "   1. [2023-11-14 22:13:20] path to 198.51.100.5 down: blackhole route\n"
                          "   2. [2023-11-14 22:13:20] path to 2001:db8::7 down: NEIGH_FAILED in neigh_invalidate\n");
  EXPECT_EQ(Log("info"), "");

  // Check: the targets down, in the setting's order; Paths: every target,
  // the mask as for Check.
  const std::vector<std::string> down = {
      "43 path to 198.51.100.5 down since 2023-11-14 22:13:20: blackhole route",
      "43 path to 2001:db8::7 down since 2023-11-14 22:13:20: NEIGH_FAILED in neigh_invalidate"};
  EXPECT_EQ(Sent(w, vt::LevelError | vt::LevelWarning | vt::LevelInfo, false), down);
  EXPECT_EQ(Sent(w, vt::LevelError | vt::LevelInfo, true),
            (std::vector<std::string>{down[0], "45 path to 10.9.0.2 up: rtt 2.500 ms", down[1]}));
  EXPECT_EQ(Sent(w, vt::LevelInfo, true), (std::vector<std::string>{"45 path to 10.9.0.2 up: rtt 2.500 ms"}));
  EXPECT_EQ(Sent(w, vt::LevelInfo, false), std::vector<std::string>{});

  // 30 s later the blackhole is gone; the neighbour still fails.
  clock_.Advance(30s);
  results["198.51.100.5"] = ProbeResult{true, 800us, "", ""};
  w.RunRound();
  EXPECT_EQ(Log("info"), "   1. [2023-11-14 22:13:50] path to 198.51.100.5 up again after 30 s\n");
  EXPECT_EQ(Sent(w, vt::LevelError, false), (std::vector<std::string>{down[1]}));

  std::vector<PathSample> samples = w.Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].target, "198.51.100.5");
  EXPECT_TRUE(samples[0].up);
  EXPECT_DOUBLE_EQ(samples[0].rttSeconds, 0.0008);
  EXPECT_EQ(samples[0].downSinceSeconds, 0);
  EXPECT_EQ(samples[0].probes, 2u);
  EXPECT_EQ(samples[0].failures, (std::map<std::string, uint64_t>{{"not_sent", 1}}));
  EXPECT_FALSE(samples[2].up);
  EXPECT_EQ(samples[2].downSinceSeconds, 1700000000);
}

// A probe that cannot be made leaves its target's state alone, and the
// self log says why once while the reason stays the same.
TEST_F(WatcherTest, AProbeThatFailsSaysNothingOfThePath) {
  bool broken = false;
  Watcher w(Targets({"10.9.0.2"}), 5s, Each([&](const support::Address&) -> support::Result<ProbeResult> {
              if (broken) return support::Fail("socket: Operation not permitted");
              return kUp;
            }));
  w.RunRound();
  broken = true;
  w.RunRound();
  w.RunRound();
  EXPECT_EQ(Sent(w, vt::LevelInfo, true), (std::vector<std::string>{"45 path to 10.9.0.2 up: rtt 2.500 ms"}));
  EXPECT_EQ(w.States()[0].probes, 1u);
  int said = 0;
  for (const std::string& t : support::testutil::CapturedSelfLog::Get().Texts()) {
    if (t.find("watch: no probe of 10.9.0.2: socket: Operation not permitted") != std::string::npos) said++;
  }
  EXPECT_EQ(said, 1);
  EXPECT_EQ(Log("error"), "");
}

// The thread runs a first round at once, and Stop waits for the round
// under way: no probe outlives the watcher.
TEST_F(WatcherTest, StartsAtOnceAndStopsAfterTheRoundUnderWay) {
  support::SetClock(nullptr);  // the thread's waits are real
  std::atomic<int> probing{0}, probed{0};
  auto w = std::make_unique<Watcher>(Targets({"10.9.0.2", "10.9.0.3"}), 3600s,
                                     Each([&](const support::Address&) -> support::Result<ProbeResult> {
                                       probing++;
                                       std::this_thread::sleep_for(300ms);
                                       probing--;
                                       probed++;
                                       return kUp;
                                     }));
  ASSERT_TRUE(w->Start().has_value());
  for (int i = 0; i < 200 && probed.load() + probing.load() == 0; i++) std::this_thread::sleep_for(10ms);
  w->Stop();
  EXPECT_EQ(probing.load(), 0);
  EXPECT_EQ(probed.load(), 2);
  w->Stop();  // twice is fine
}

}  // namespace
}  // namespace watch
