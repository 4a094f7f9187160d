// The interface check on the real kernel: veth and bridge devices in the
// daemon's network namespace, set down, brought up and given other MTUs
// between passes, through the real socket and into the daily logs.
#include <cstdlib>

#include "tests/e2e_checks.h"

namespace e2e {
namespace {

TEST(InterfaceCheck, FullPictureThenChangesThenFullPictureAgain) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"interface", "3600"}});
  o.loopbackUp = false;
  o.env = {{"TZ", "UTC"}};
  ASSERT_TRUE(d.Start(o));

  // The scheduler's first pass: the full picture of a namespace with its
  // loopback down.
  std::string date;
  ASSERT_TRUE(WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    if (dates["error"].size() != 1) return false;
    date = *dates["error"].begin();
    return Lines(d.DailyLog("error_" + date + ".log")) >= 1;
  })) << d.SelfLog();
  auto ch = d.NewChannel();
  std::vector<std::string> error = {"The lo interface status is down."};
  std::vector<std::string> info;

  struct Step {
    const char* name;
    std::string script;               // run between the passes
    std::vector<std::string> errors;  // what the pass adds to the logs
    std::vector<std::string> infos;
    std::vector<Found> found;  // Check with mask 7
  };
  const Step steps[] = {
      {"nothing changed: nothing logged", "", {}, {},
       {{1, 2, "The lo interface status is down."}}},
      {"a veth pair and more: the full picture",
       "ip link add va index 10 mtu 9000 type veth peer name vb index 11\n"
       "ip link set va up",
       {"The lo interface status is down.", "The vb interface status is down."},
       {"The va interface MTU is 9000 ,is not equal to 1500."},
       {{1, 2, "The lo interface status is down."},
        {2, 1, "The va interface MTU is not 1500."},
        {3, 2, "The vb interface status is down."}}},
      {"up, MTU changes, up with an MTU change",
       "ip link set lo up\nip link set va mtu 1500\nip link set vb mtu 9000 up",
       {"The lo interface status is up.", "The vb interface status is up."},
       {"The va interface MTU becomes 1500 from 9000.",
        "The vb interface MTU becomes 9000 from 1500."},
       {{1, 1, "The vb interface MTU is not 1500."}}},
      {"taken down with a new MTU: the status only",
       "ip link set va down mtu 1400",
       {"The va interface status is down."},
       {},
       {{1, 2, "The va interface status is down."}, {2, 1, "The vb interface MTU is not 1500."}}},
      {"loopback down", "ip link set lo down",
       {"The lo interface status is down."},
       {},
       {{1, 2, "The lo interface status is down."},
        {2, 2, "The va interface status is down."},
        {3, 1, "The vb interface MTU is not 1500."}}},
      {"a bridge added: the full picture again", "ip link add br0 index 20 type bridge",
       {"The lo interface status is down.", "The va interface status is down.",
        "The br0 interface status is down."},
       {"The vb interface MTU is 9000 ,is not equal to 1500."},
       {{1, 2, "The lo interface status is down."},
        {2, 2, "The va interface status is down."},
        {3, 1, "The vb interface MTU is not 1500."},
        {4, 2, "The br0 interface status is down."}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.script.empty()) InDaemonNet(d, s.script);
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, s.found);
    error.insert(error.end(), s.errors.begin(), s.errors.end());
    info.insert(info.end(), s.infos.begin(), s.infos.end());
    EXPECT_EQ(LogMessages(d.DailyLog("error_" + date + ".log"), date), error);
    EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date), info);
  }

  // Error level only: the downs, renumbered from 1.
  CheckResult r = CallCheck(ch, 1);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 2, "The lo interface status is down."},
                                         {2, 2, "The va interface status is down."},
                                         {3, 2, "The br0 interface status is down."}}));
  EXPECT_EQ(d.DailyLog("warning_" + date + ".log"), "");
  // The only self-log lines are the ARP thresholds, which a network
  // namespace does not have; the interface check itself had nothing to say.
  EXPECT_EQ(d.SelfLog().find("interface.cc"), std::string::npos) << d.SelfLog();
}

// A 15-byte name, the longest the kernel takes, comes through whole.
TEST(InterfaceCheck, LongestInterfaceName) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"interface", "3600"}});
  ASSERT_TRUE(d.Start(o));
  InDaemonNet(d, "ip link add abcdefghijklmno type bridge");
  CheckResult r = CallCheck(d.NewChannel(), 7);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.found, (std::vector<Found>{{1, 2, "The abcdefghijklmno interface status is down."}}));
}

}  // namespace
}  // namespace e2e
