#include "check/ethtool.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <mutex>

#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using namespace std::chrono_literals;
using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;

// cat /proc/net/dev, Linux 6.18, a VM with two ifb devices.
constexpr const char* kHostNetDev =
    R"(Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0
  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0
  ifb1:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0
  eth0: 19035265     753    0    0    0     0          0         0    46988     623    0    0    0     0       0          0
)";

constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

struct Dev {
  std::string name;
  int64_t rxErr = 0, rxFifo = 0, txErr = 0, txFifo = 0;
};

// /proc/net/dev as the kernel prints it ("%6s: %7llu ..."), with the four
// watched counters of each device set and the others as on a busy link.
std::string NetDev(const std::vector<Dev>& devs) {
  std::string out = kHeader;
  for (const Dev& d : devs) {
    out += support::Format("%6s: %7d %7d %4d %4d %4d %5d %10d %9d %8d %7d %4d %4d %4d %5d %7d %10d\n",
                           d.name, 123456, 789, d.rxErr, 0, d.rxFifo, 0, 0, 0, 654321, 987, d.txErr, 0,
                           d.txFifo, 0, 0, 0);
  }
  return out;
}

TEST(ParseProcNetDev, RealFileGivesOneEntryPerDeviceBySlot) {
  auto lines = ParseProcNetDev(kHostNetDev);
  ASSERT_EQ(lines.size(), 4u);
  const char* names[] = {"lo:", "ifb0:", "ifb1:", "eth0:"};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(lines[i].slot, i);
    EXPECT_EQ(lines[i].name, names[i]);
    EXPECT_EQ(lines[i].rcvErr, 0);
    EXPECT_EQ(lines[i].sendFifo, 0);
  }
}

TEST(ParseProcNetDev, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<size_t> slots;  // the entries' slots
    // Of the first entry.
    std::optional<int64_t> rcvErr = std::nullopt, sendErr = std::nullopt, rcvFifo = std::nullopt,
                           sendFifo = std::nullopt;
    std::string rcvErrText = "";
  };
  const std::string twoDevs = NetDev({{"eth0", 3, 5, 11, 13}, {"eth1"}});
  const Row rows[] = {
      {"fields 3, 11, 5, 13", twoDevs, {0, 1}, 3, 11, 5, 13, "3"},
      {"counters above 2^32",
       NetDev({{"eth0", 5000000000, 1, 4294967296, 9223372036854775807}}),
       {0}, 5000000000, 4294967296, 1, 9223372036854775807, "5000000000"},
      {"a field past int64 or not a number is nothing, the others stay",
       std::string(kHeader) +
           "  eth0: 1 2 9223372036854775808 4 x 6 7 8 9 10 11 12 -13 14 15 16\n",
       {0}, std::nullopt, 11, std::nullopt, -13},
      {"a sign is kept in the text", std::string(kHeader) + "eth0: 1 2 +3 4 5 6 7 8 9 10 11 12 13\n",
       {0}, 3, 11, 5, 13, "+3"},
      {"13 fields: ignored, the next line keeps slot 1",
       std::string(kHeader) + "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12\n" + twoDevs.substr(twoDevs.find("  eth0")),
       {1, 2}, 3, 11, 5, 13},
      {"a name of 15 bytes", NetDev({{"abcdefghijklmno", 1, 2, 3, 4}}), {0}, 1, 3, 2, 4},
      {"tabs", std::string(kHeader) + "eth0:\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\n", {0}, 3, 11, 5, 13},
      {"last line without a line feed is not read", twoDevs.substr(0, twoDevs.size() - 1), {0}, 3, 11, 5, 13},
      {"headers only", kHeader, {}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto lines = ParseProcNetDev(row.text);
    std::vector<size_t> slots;
    for (const auto& l : lines) slots.push_back(l.slot);
    EXPECT_EQ(slots, row.slots);
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].rcvErr, row.rcvErr);
    EXPECT_EQ(lines[0].sendErr, row.sendErr);
    EXPECT_EQ(lines[0].rcvFifo, row.rcvFifo);
    EXPECT_EQ(lines[0].sendFifo, row.sendFifo);
    if (!row.rcvErrText.empty()) {
      EXPECT_EQ(lines[0].rcvErrText, row.rcvErrText);
    }
  }
}

TEST(ParseProcNetDev, SixtySixDevicesFillTheSixtyFourSlots) {
  std::vector<Dev> devs;
  for (int i = 0; i < 66; i++) devs.push_back({"veth" + std::to_string(i), i});
  auto lines = ParseProcNetDev(NetDev(devs));
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[63].slot, 63u);
  EXPECT_EQ(lines[63].name, "veth63:");
  EXPECT_EQ(lines[63].rcvErr, 63);
}

// ethtool -S eth0, ethtool 6.1, virtio_net (Linux 6.18): neither statistic.
constexpr const char* kVirtioStats = R"(NIC statistics:
     rx_drops: 0
     rx_xdp_packets: 0
     rx_kicks: 128
     tx_xdp_tx: 0
     tx_kicks: 584
     tx_tx_timeouts: 0
     rx0_drops: 0
     tx0_kicks: 584
)";

// The same output with the two lines a physical NIC's driver adds.
std::string NicStats(const std::string& txRestart, const std::string& lscInt) {
  return std::string(kVirtioStats) + "     tx_restart_queue: " + txRestart + "\n     lsc_int: " + lscInt + "\n";
}

TEST(ParseEthtoolStats, Table) {
  using V = DriverStats::Value;
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::pair<bool, int64_t>> values;  // (lscInt, value) in order
    bool hasTxRestart, hasLscInt;
    std::vector<std::pair<bool, std::string>> problems;  // (warning, text)
  };
  const Row rows[] = {
      {"virtio: neither", kVirtioStats, {}, false, false, {}},
      {"both, in line order", NicStats("4", "2"), {{false, 4}, {true, 2}}, true, true, {}},
      {"lsc_int first", "     lsc_int: 7\n     tx_restart_queue: 0\n", {{true, 7}, {false, 0}}, true, true, {}},
      {"name inside a longer name", "     tx_queue_3_tx_restart_queue: 9\n", {{false, 9}}, true, false, {}},
      {"above 2^32", NicStats("4294967296", "0"), {{false, 4294967296}, {true, 0}}, true, true, {}},
      {"a name without a value",
       "     tx_restart_queue:\n",
       {},
       true,
       false,
       {{true, "Filed      tx_restart_queue:\n length is less than 2."}}},
      {"a value that is no number",
       "     lsc_int: n/a\n",
       {},
       false,
       true,
       {{false, "parsing \"n/a\": invalid syntax"}}},
      {"a last line without its line feed is not read", "     tx_restart_queue: 3", {}, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DriverStats got = ParseEthtoolStats(row.text);
    std::vector<std::pair<bool, int64_t>> values;
    for (const V& v : got.values) values.emplace_back(v.lscInt, v.value);
    EXPECT_EQ(values, row.values);
    EXPECT_EQ(got.hasTxRestart, row.hasTxRestart);
    EXPECT_EQ(got.hasLscInt, row.hasLscInt);
    std::vector<std::pair<bool, std::string>> problems;
    for (const auto& p : got.problems) problems.emplace_back(p.warning, p.text);
    EXPECT_EQ(problems, row.problems);
  }
}

// A VtEthtool reading the test's /proc/net/dev text and ethtool outputs,
// with the day's logs and the self log caught.
class VtEthtoolTest : public CheckTest {
 protected:
  std::unique_ptr<VtEthtool> Make(int64_t seconds = 600) {
    return std::make_unique<VtEthtool>(
        seconds,
        [this]() -> support::Result<std::string> {
          std::lock_guard lock(mu_);
          if (!netDev_) return support::Fail("open /proc/net/dev: No such file or directory");
          return *netDev_;
        },
        [this](const std::string& dev) -> EthtoolRun {
          std::function<void()> hook;
          std::optional<std::string> out;
          bool noStats = false;
          {
            std::lock_guard lock(mu_);
            asked_.push_back(dev);
            hook = hook_;
            auto it = ethtool_.find(dev);
            if (it != ethtool_.end()) out = it->second;
            noStats = noStats_.contains(dev);
          }
          if (hook) hook();
          if (noStats) {
            return {support::Fail(support::ErrorKind::kExit,
                                  "ethtool -S " + dev + ": exit status 94: no stats available\\n"),
                    true};
          }
          if (!out) return {support::Fail(support::ErrorKind::kExit, "ethtool -S " + dev + ": exit status 1")};
          return {*out};
        });
  }

  void SetNetDev(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    netDev_ = std::move(text);
  }
  // The output of `ethtool -S dev`; nothing makes the tool fail.
  void SetEthtool(const std::string& dev, std::optional<std::string> out) {
    std::lock_guard lock(mu_);
    if (out) ethtool_[dev] = *out;
    else ethtool_.erase(dev);
  }
  // The driver of dev keeps no statistics (or has them again).
  void SetNoStats(const std::string& dev, bool none) {
    std::lock_guard lock(mu_);
    if (none) noStats_.insert(dev);
    else noStats_.erase(dev);
  }
  std::vector<std::string> TakeAsked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

  DailyLogs logs_;
  std::mutex mu_;
  std::optional<std::string> netDev_;
  std::map<std::string, std::string> ethtool_;
  std::set<std::string> noStats_;
  std::vector<std::string> asked_;
  std::function<void()> hook_;  // runs inside every ethtool run, unlocked
};

TEST_F(VtEthtoolTest, LogsEachChangeOnceAndReportsEveryCounterThatIsNotZero) {
  auto e = Make();
  SetNetDev(NetDev({{"lo"}, {"eth0", 3, 0, 5000000000, 7}}));
  e->Perform();
  EXPECT_EQ(logs_.Messages("error"),
            (std::vector<std::string>{"eth0: Receive packet error increase to 3",
                                      "eth0: Send packet error increase to 5000000000",
                                      "eth0: Send Ring buffer is full 7"}));
  const FindingList first = {
      {vt::ModNicTxErr, "eth0: Send packet errors 5000000000"},
      {vt::ModNicRxErr, "eth0: Receive packet errors 3"},
      {vt::ModNicTxFifo, "eth0: Droping Send packet by fifo over limit 7"},
  };
  EXPECT_EQ(Findings(*e), first);

  // Nothing moved: nothing logged, the same report.
  e->Perform();
  EXPECT_EQ(logs_.Messages("error").size(), 3u);
  EXPECT_EQ(Findings(*e), first);

  // Receive errors rise to 5, the FIFO counter falls (a device reset), and
  // the receive FIFO overruns: each is logged once with the field's text.
  SetNetDev(NetDev({{"lo"}, {"eth0", 5, 2, 5000000000, 1}}));
  e->Perform();
  auto errors = logs_.Messages("error");
  EXPECT_EQ(std::vector<std::string>(errors.begin() + 3, errors.end()),
            (std::vector<std::string>{"eth0: Receive packet error increase to 5",
                                      "eth0: Receive Ring buffer is full 2",
                                      "eth0: Send Ring buffer is full 1"}));
  EXPECT_EQ(Findings(*e), (FindingList{
                              {vt::ModNicTxErr, "eth0: Send packet errors 5000000000"},
                              {vt::ModNicRxErr, "eth0: Receive packet errors 5"},
                              {vt::ModNicTxFifo, "eth0: Droping Send packet by fifo over limit 1"},
                              {vt::ModNicRxFifo, "eth0: Droping Recieve packet by fifo over limit 2"},
                          }));

  // After midnight the first pass logs every counter that is not zero again.
  e->Init();
  EXPECT_TRUE(Findings(*e).empty());
  e->Perform();
  EXPECT_EQ(logs_.Messages("error").size(), 10u);
  EXPECT_TRUE(logs_.Messages("warning").empty());
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

TEST_F(VtEthtoolTest, DriverStatisticsOfEachNamedSlot) {
  auto e = Make();
  SetNetDev(NetDev({{"lo"}, {"eth0"}, {"eth1"}}));
  SetEthtool("eth0", NicStats("0", "0"));
  SetEthtool("eth1", NicStats("4", "2"));
  e->Perform();
  // Asked by interface name, in slot order; lo has no statistics (the tool
  // fails) and is skipped without a word.
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"lo", "eth0", "eth1"}));
  EXPECT_EQ(logs_.Messages("warning"),
            (std::vector<std::string>{"eth1: tx_restart_queue = 4", "eth1: lsc_int = 2"}));
  EXPECT_EQ(Findings(*e), (FindingList{{vt::ModNicQueueRestart, "eth1: tx_restart_queue = 4"},
                                       {vt::ModNicRestart, "eth1: lsi_int = 2"}}));

  // The tool fails for eth1 now: its values stay, silently.
  SetEthtool("eth1", std::nullopt);
  SetEthtool("eth0", NicStats("4294967297", "0"));
  e->Perform();
  EXPECT_EQ(logs_.Messages("warning").back(), "eth0: tx_restart_queue = 4294967297");
  EXPECT_EQ(Findings(*e), (FindingList{{vt::ModNicQueueRestart, "eth0: tx_restart_queue = 4294967297"},
                                       {vt::ModNicQueueRestart, "eth1: tx_restart_queue = 4"},
                                       {vt::ModNicRestart, "eth1: lsi_int = 2"}}));

  // A malformed line: its message in the self log, no value.
  SetEthtool("eth0", "     tx_restart_queue:\n     lsc_int: x\n");
  e->Perform();
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{"Filed      tx_restart_queue:\n length is less than 2.\n",
                                      "parsing \"x\": invalid syntax\n"}));
  EXPECT_EQ(logs_.Messages("warning").size(), 3u);
  EXPECT_TRUE(logs_.Messages("error").empty());
}

TEST_F(VtEthtoolTest, DeviceWithoutTheStatisticsIsNotAskedAgainUntilTheSlotChangesOrMidnight) {
  auto e = Make();
  SetNetDev(NetDev({{"eth0"}, {"eth1"}}));
  SetEthtool("eth0", kVirtioStats);
  SetEthtool("eth1", "     tx_restart_queue: 1\n");
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth0", "eth1"}));
  // eth0 has neither; eth1 has one of the two, so it is still watched.
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth1"}));

  // eth0 goes away: eth1 moves into slot 0 and is compared with eth0's
  // values there; slot 1 is left with eth1's old name and asked as before.
  SetNetDev(NetDev({{"eth1", 0, 0, 2}}));
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth1", "eth1"}));
  EXPECT_EQ(logs_.Messages("error"), (std::vector<std::string>{"eth1: Send packet error increase to 2"}));
  EXPECT_EQ(logs_.Messages("warning"), (std::vector<std::string>{"eth1: tx_restart_queue = 1",
                                                                 "eth1: tx_restart_queue = 1"}));

  // A new day asks every device again.
  SetNetDev(NetDev({{"eth0"}, {"eth1"}}));
  e->Perform();
  TakeAsked();
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth1"}));
  e->Init();
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth0", "eth1"}));
}

// A driver without statistics (lo) answers once: its device is not asked
// again, not even after midnight, and nothing reaches the self log, until
// another device takes its slot.
TEST_F(VtEthtoolTest, DeviceWithoutAnyStatisticsIsAskedOnceWhileItHoldsItsSlot) {
  auto e = Make();
  SetNetDev(NetDev({{"lo"}, {"eth0"}}));
  SetNoStats("lo", true);
  SetEthtool("eth0", NicStats("0", "0"));
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"lo", "eth0"}));
  e->Perform();
  e->Init();
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth0", "eth0"}));

  // lo gone: eth0 moves into its slot and is asked there, and the name
  // that takes the slot next is asked again.
  SetNetDev(NetDev({{"eth0"}}));
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth0", "eth0"}));
  SetNetDev(NetDev({{"lo"}, {"eth0"}}));
  SetNoStats("lo", false);
  SetEthtool("lo", NicStats("0", "3"));
  e->Perform();
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"lo", "eth0"}));
  EXPECT_EQ(logs_.Messages("warning"), (std::vector<std::string>{"lo: lsc_int = 3"}));
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

// The real ethtool on this host: lo has no statistics on every Linux, which
// is the device's answer and no failed command; a device that does not
// exist is one.
TEST_F(VtEthtoolTest, RealEthtoolOnLoCountsNoFailure) {
  int asked = 0;
  EthtoolRunner real = EthtoolCommand();
  VtEthtool e(600, TextSource(NetDev({{"lo"}, {"vtnosuch0"}})), [&](const std::string& dev) {
    asked++;
    return real(dev);
  });
  e.Perform();
  clock_.Advance(600s);
  e.Perform();
  EXPECT_EQ(asked, 3) << "lo once, vtnosuch0 twice";
  EXPECT_EQ(e.Stats().commandFailures.load(), 2u);
  EthtoolRun lo = real("lo");
  EXPECT_TRUE(lo.noStats);
  EXPECT_FALSE(lo.output.has_value());
  EXPECT_FALSE(real("vtnosuch0").noStats);
}

TEST_F(VtEthtoolTest, ShortLineKeepsItsSlotAndUnreadableFileEndsThePass) {
  auto e = Make();
  SetNetDev(NetDev({{"eth0", 1}, {"eth1", 2}}));
  e->Perform();
  TakeAsked();
  // eth0's line lost its transmit columns: slot 0 keeps eth0 and its
  // values; eth1 stays in slot 1.
  std::string text = NetDev({{"eth0", 9}, {"eth1", 2}});
  size_t at = text.find("  eth0:");
  text.replace(at, text.find('\n', at) - at, "  eth0: 1 2 9 4 5 6 7 8 9 10 11 12");
  SetNetDev(text);
  e->Perform();
  EXPECT_EQ(Findings(*e), (FindingList{{vt::ModNicRxErr, "eth0: Receive packet errors 1"},
                                       {vt::ModNicRxErr, "eth1: Receive packet errors 2"}}));
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"eth0", "eth1"}));

  SetNetDev(std::nullopt);
  e->Perform();
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{"open /proc/net/dev: No such file or directory\n"}));
  EXPECT_TRUE(TakeAsked().empty()) << "no driver statistics without the file";
  EXPECT_EQ(Findings(*e).size(), 2u);
  EXPECT_TRUE(e->IsSleep()) << "the failed pass still counts";
}

TEST_F(VtEthtoolTest, CheckIsNotHeldUpWhileEthtoolRuns) {
  auto e = Make();
  SetNetDev(NetDev({{"eth0", 4}}));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  hook_ = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  std::thread pass([&] { e->Perform(); });
  entered.get_future().wait();
  // The pass is inside ethtool now; Check answers from the stored slots.
  auto report = std::async(std::launch::async, [&] { return Findings(*e); });
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready) << "Check waited for ethtool";
  EXPECT_EQ(report.get(), (FindingList{{vt::ModNicRxErr, "eth0: Receive packet errors 4"}}));
  release.set_value();
  pass.join();
}

// A hanging ethtool costs one time-out a pass, not one per device: the
// pass that meets it asks no further device, says so once, and the next
// pass asks every device again. A missing tool is the same. Other
// failures stay silent and the round goes on.
TEST_F(VtEthtoolTest, ATimeOutEndsThePassRoundOfDevices) {
  struct Row {
    const char* name;
    std::string error;  // what `ethtool -S ifb0` fails with
    support::ErrorKind kind;
    bool endsRound;
  };
  const Row rows[] = {
      {"time-out", "ethtool -S ifb0: time-out after 5 s: signal: killed", support::ErrorKind::kTimeout, true},
      {"missing tool", "start ethtool -S ifb0: No such file or directory", support::ErrorKind::kStart, true},
      {"failed exit", "ethtool -S ifb0: exit status 1: Cannot get stats strings information",
       support::ErrorKind::kExit, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedSelfLog::Get().Clear();
    std::vector<std::string> asked;
    bool broken = true;
    VtEthtool c(600, TextSource(kHostNetDev), [&](const std::string& dev) -> EthtoolRun {
      asked.push_back(dev);
      if (dev == "ifb0" && broken) return {support::Fail(row.kind, row.error)};
      return {std::string("NIC statistics:\n     tx_restart_queue: 0\n     lsc_int: 0\n")};
    });
    c.Perform();
    if (row.endsRound) {
      EXPECT_EQ(asked, (std::vector<std::string>{"lo", "ifb0"}));
      EXPECT_EQ(CapturedSelfLog::Get().Texts(),
                (std::vector<std::string>{row.error + "; 2 more devices not asked this pass\n"}));
    } else {
      EXPECT_EQ(asked, (std::vector<std::string>{"lo", "ifb0", "ifb1", "eth0"}));
      EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
    }
    asked.clear();
    broken = false;
    clock_.Advance(600s);
    c.Perform();
    EXPECT_EQ(asked, (std::vector<std::string>{"lo", "ifb0", "ifb1", "eth0"})) << "every device again";
  }
}

TEST_F(VtEthtoolTest, SwitchedOffNeverReads) {
  auto e = Make(0);
  SetNetDev(NetDev({{"eth0", 4}}));
  EXPECT_TRUE(e->IsSleep());
  e->Perform();
  EXPECT_TRUE(TakeAsked().empty());
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_TRUE(Findings(*e).empty());
}

}  // namespace
}  // namespace check
