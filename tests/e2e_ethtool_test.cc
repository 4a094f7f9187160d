// The NIC-counter check through the real socket: /proc/net/dev from a
// fixture the daemon sees in /proc/self/net, `ethtool -S` real for the
// devices of its namespace and a stand-in for the driver statistics a veth
// cannot show. Findings per mask with their ids, the daily logs byte for
// byte, and a file or tool that fails.
#include "tests/e2e_netns.h"

namespace e2e {
namespace {

constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

// One device line as the kernel prints it, with its receive errors and FIFO
// overruns and its transmit errors and FIFO overruns.
std::string DevLine(const std::string& name, const std::string& rxErr, const std::string& rxFifo,
                    const std::string& txErr, const std::string& txFifo) {
  return "  " + name + ": 19035265     753 " + rxErr + "    0 " + rxFifo +
         "     0          0         0    46988     623 " + txErr + "    0 " + txFifo +
         "     0       0          0\n";
}

// lo; eth0 (not in the namespace: ethtool fails for it) with errors above
// 2^32; va, a real veth without driver statistics; eth1, whose statistics
// the stand-in prints; a line cut short; and a name of 15 bytes.
std::string NetDev(const std::string& eth0RxErr) {
  return std::string(kHeader) + DevLine("lo", "0", "0", "0", "0") +
         DevLine("eth0", eth0RxErr, "0", "5000000000", "7") + DevLine("va", "0", "0", "0", "0") +
         DevLine("eth1", "0", "0", "0", "0") + "  cut0: 1 2 3 4 5 6 7 8 9 10 11 12\n" +
         DevLine("abcdefghijklmno", "0", "2", "0", "0");
}

// ethtool -S of a NIC whose driver keeps both statistics (the lines of a
// virtio_net listing with the two added).
constexpr const char* kEth1Stats =
    "NIC statistics:\n"
    "     rx_drops: 0\n"
    "     tx_kicks: 584\n"
    "     tx_restart_queue: 4\n"
    "     lsc_int: 2\n";

class EthtoolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(ethtool_.Dir() + "/eth1.stats", kEth1Stats);
    Serve("");
  }

  // Every run notes its device; eth1 gets the stand-in's statistics, or
  // runs eth1Body when given; other devices go to the real ethtool.
  void Serve(const std::string& eth1Body) {
    std::string dir = ethtool_.Dir();
    ethtool_.Run("echo \"$2\" >> '" + dir + "/asked'\n"
                 "if [ \"$2\" = eth1 ]; then\n" +
                 (eth1Body.empty() ? "  /bin/cat '" + dir + "/eth1.stats'\n" : "  " + eth1Body + "\n") +
                 "else\n"
                 "  exec /usr/sbin/ethtool \"$@\"\n"
                 "fi");
  }
  std::vector<std::string> TakeAsked() {
    std::string path = ethtool_.Dir() + "/asked";
    std::istringstream in(ReadFile(path));
    WriteFile(path, "");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void SetNetDev(const std::string& text) { WriteFile(d_.Root() + "/procnet/dev", text); }

  DaemonOptions Options() {
    DaemonOptions o;
    // An hour apart: after the start-up pass only a Check's Refresh runs it.
    o.config = QuietConfig({{"ethtool", "3600"}});
    o.env = {{"TZ", "UTC"}};
    o.fakeBinDir = ethtool_.Dir();
    o.procNet = {{"dev", NetDev("3")}};
    return o;
  }

  // The date of the day's logs, once the start-up pass has logged.
  std::string StartUpPass() {
    std::string date;
    EXPECT_TRUE(WaitUntil([&] {
      auto dates = DailyLogDates(d_.LogDir());
      if (dates["warning"].size() != 1) return false;
      date = *dates["warning"].begin();
      return Lines(d_.DailyLog("warning_" + date + ".log")) >= 2;
    })) << d_.SelfLog();
    EXPECT_TRUE(NoCommandRunning(d_.Pid()));
    return date;
  }

  Daemon d_;
  FakeTool ethtool_{d_.Root(), "ethtool", "/usr/sbin/ethtool"};
};

TEST_F(EthtoolE2E, CountersAreLoggedWhenTheyChangeAndReportedByMask) {
  ASSERT_TRUE(d_.Start(Options()));
  const std::string date = StartUpPass();
  ASSERT_EQ(ShellInNetns(d_.Pid(), "ip link add va type veth peer name vb").status, 0);
  std::vector<std::string> errors = {
      "eth0: Receive packet error increase to 3",
      "eth0: Send packet error increase to 5000000000",
      "eth0: Send Ring buffer is full 7",
      "abcdefghijklmno: Receive Ring buffer is full 2",
  };
  const std::vector<std::string> warnings = {"eth1: tx_restart_queue = 4", "eth1: lsc_int = 2"};
  EXPECT_EQ(LogMessages(d_.DailyLog("error_" + date + ".log"), date), errors);
  EXPECT_EQ(LogMessages(d_.DailyLog("warning_" + date + ".log"), date), warnings);
  // Every named slot in order; the line cut short named none.
  EXPECT_EQ(TakeAsked(), (std::vector<std::string>{"lo", "eth0", "va", "eth1", "abcdefghijklmno"}));

  auto ch = d_.NewChannel();
  struct Case {
    const char* name;
    int32_t mask;
    std::vector<Found> want;
  };
  const Found txErr{1, 6, "eth0: Send packet errors 5000000000"};
  const Case cases[] = {
      {"mask 7: slot by slot, the table's order within a slot",
       7,
       {txErr,
        {2, 7, "eth0: Receive packet errors 3"},
        {3, 8, "eth0: Droping Send packet by fifo over limit 7"},
        {4, 11, "eth1: tx_restart_queue = 4"},
        {5, 10, "eth1: lsi_int = 2"},
        {6, 9, "abcdefghijklmno: Droping Recieve packet by fifo over limit 2"}}},
      {"mask 1: the errors",
       1,
       {txErr,
        {2, 7, "eth0: Receive packet errors 3"},
        {3, 8, "eth0: Droping Send packet by fifo over limit 7"},
        {4, 9, "abcdefghijklmno: Droping Recieve packet by fifo over limit 2"}}},
      {"mask 2: the driver statistics",
       2,
       {{1, 11, "eth1: tx_restart_queue = 4"}, {2, 10, "eth1: lsi_int = 2"}}},
      {"mask 4: nothing", 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckResult r = CallCheck(ch, c.mask);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, c.want);
  }
  // Nothing changed, nothing more logged. lo has no statistics at all
  // (the real ethtool says so) and was asked at the start-up pass alone;
  // va (a real veth now) showed neither driver statistic at the first of
  // these passes and is not asked again today; eth0 fails every time and
  // is asked every time.
  EXPECT_EQ(LogMessages(d_.DailyLog("error_" + date + ".log"), date), errors);
  EXPECT_EQ(LogMessages(d_.DailyLog("warning_" + date + ".log"), date), warnings);
  std::vector<std::string> asked = TakeAsked();
  ASSERT_EQ(asked.size(), 4u + 3 * 3) << ::testing::PrintToString(asked);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"eth0", "va", "eth1", "abcdefghijklmno"}));
  EXPECT_EQ(std::vector<std::string>(asked.end() - 3, asked.end()),
            (std::vector<std::string>{"eth0", "eth1", "abcdefghijklmno"}));

  // Receive errors rise from 3 to 5: one line; the report shows 5.
  SetNetDev(NetDev("5"));
  CheckResult r = CallCheck(ch, 1);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found[1], (Found{2, 7, "eth0: Receive packet errors 5"}));
  errors.push_back("eth0: Receive packet error increase to 5");
  EXPECT_EQ(LogMessages(d_.DailyLog("error_" + date + ".log"), date), errors);
  EXPECT_EQ(d_.DailyLog("info_" + date + ".log"), "");
}

TEST_F(EthtoolE2E, UnreadableFileOrFailingToolKeepsTheCounters) {
  ASSERT_TRUE(d_.Start(Options()));
  const std::string date = StartUpPass();
  auto ch = d_.NewChannel();
  const std::vector<Found> all = CallCheck(ch, 7).found;
  ASSERT_EQ(all.size(), 6u);
  const int fds = d_.FdCount();

  // /proc/net/dev gone: one self-log line a pass, no ethtool run, the
  // counters kept.
  std::filesystem::remove(d_.Root() + "/procnet/dev");
  TakeAsked();
  std::string before = d_.SelfLog();
  EXPECT_EQ(CallCheck(ch, 7).found, all);
  std::string added = d_.SelfLog().substr(before.size());
  EXPECT_NE(added.find("open /proc/net/dev: No such file or directory\n"), std::string::npos) << added;
  EXPECT_EQ(Lines(added), 2u) << "a location line and the error:\n" << added;
  EXPECT_EQ(TakeAsked(), std::vector<std::string>{});
  SetNetDev(NetDev("3"));

  // ethtool for eth1 exits non-zero or is missing: skipped without a
  // word. It hangs past its 5 s: the pass asks no further device and says
  // so in one line. Either way its statistics are kept and nothing is left
  // running.
  struct Row {
    const char* body;
    const char* selfLog;  // nullptr: nothing
  };
  const Row rows[] = {
      {"echo 'Cannot get stats strings information: Operation not supported' >&2; exit 94", nullptr},
      {"exec sleep 100", "ethtool -S eth1: time-out after 5 s: signal: killed; "},
      {"exec /nonexistent/ethtool", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Serve(row.body);
    before = d_.SelfLog();
    EXPECT_EQ(CallCheck(ch, 7).found, all);
    added = d_.SelfLog().substr(before.size());
    if (row.selfLog == nullptr) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_EQ(Occurrences(added, row.selfLog), 1u) << added;
      EXPECT_EQ(Lines(added), 2u) << "a location line and the error:\n" << added;
    }
    EXPECT_EQ(Leftovers(d_.Pid()), std::vector<Proc>{});
  }
  // A listing that parses to nothing: eth1 keeps its values too.
  Serve("printf 'tx_restart_queue\\n     lsc_int: x\\n'");
  before = d_.SelfLog();
  EXPECT_EQ(CallCheck(ch, 7).found, all);
  added = d_.SelfLog().substr(before.size());
  EXPECT_NE(added.find("Filed tx_restart_queue\n length is less than 2.\n"), std::string::npos) << added;
  EXPECT_NE(added.find("parsing \"x\": invalid syntax\n"), std::string::npos) << added;
  EXPECT_EQ(LogMessages(d_.DailyLog("warning_" + date + ".log"), date),
            (std::vector<std::string>{"eth1: tx_restart_queue = 4", "eth1: lsc_int = 2"}));
  EXPECT_TRUE(WaitUntil([&] { return d_.FdCount() == fds; })) << d_.FdCount() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace e2e
