// The sysctl drift check on the real kernel: the daemon's namespace's own
// net.* values, as the set-up script writes them, against expected values
// with drift, "###" lines and no tcp_tw_recycle.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "tests/e2e_checks.h"

namespace e2e {
namespace {

const std::string kTwLine = "The net.ipv4.tcp_tw_recycle configuration changed";

// What the set-up script writes as expected values on a host that is a
// fresh network namespace with its loopback up, as the daemon's is.
std::string SetupSysctlDefault(const Daemon& d) {
  std::string out = d.Root() + "/generated";
  std::string cmd = "unshare --net sh -ec 'ip link set lo up; " VT_SOURCE_DIR
                    "/scripts/setup.sh sysctl-default' > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(out);
}

// Without the line the script adds for tcp_tw_recycle.
std::string WithoutTwRecycle(std::string text) {
  const std::string line = "net.ipv4.tcp_tw_recycle = 0\n";
  size_t at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

// The daemon's date of today, once the first pass has logged into kind.
std::string WaitForLog(const Daemon& d, const std::string& kind) {
  std::string date;
  bool ok = WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    if (dates[kind].size() != 1) return false;
    date = *dates[kind].begin();
    return Lines(d.DailyLog(kind + "_" + date + ".log")) >= 1;
  });
  EXPECT_TRUE(ok) << d.SelfLog();
  return date;
}

TEST(SysctlCheck, NamespaceValuesAgainstExpectedWithDrift) {
  Daemon d;
  std::string generated = SetupSysctlDefault(d);
  ASSERT_NE(generated.find("net.ipv4.conf.###.rp_filter = "), std::string::npos) << generated;
  DaemonOptions o;
  o.config = QuietConfig({{"sysctl", "3600"}});
  o.env = {{"TZ", "UTC"}};
  // Later lines override: rp_filter expected 2 on every interface, all and
  // default; somaxconn expected 1024.
  o.sysctlDefault = WithoutTwRecycle(generated) +
                    "net.ipv4.conf.###.rp_filter = 2\n"
                    "net.core.somaxconn = 1024\n";
  ASSERT_TRUE(d.Start(o));
  std::string date = WaitForLog(d, "info");

  // sysctl -a prints the keys sorted.
  const std::vector<std::string> drift = {
      "net.core.somaxconn = 4096",
      "net.ipv4.conf.all.rp_filter = 0",
      "net.ipv4.conf.default.rp_filter = 0",
      "net.ipv4.conf.lo.rp_filter = 0",
  };
  std::vector<std::string> info;
  std::vector<Found> want;
  for (const std::string& line : drift) {
    info.push_back("sysctl has changed,current sysctl:" + line);
    want.push_back({static_cast<int32_t>(want.size() + 1), 4,
                    "sysctl has changed,current sysctl: " + line});
  }
  want.push_back({5, 5, kTwLine});
  auto ch = d.NewChannel();
  CheckResult r = CallCheck(ch, 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.found, want);
  EXPECT_EQ(CallCheck(ch, 2).found, (std::vector<Found>{{1, 5, kTwLine}}));
  EXPECT_EQ(CallCheck(ch, 1).found, std::vector<Found>{});
  // Logged once, in the first pass, however many passes followed.
  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date), info);
  EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date),
            std::vector<std::string>{"The net.ipv4.tcp_tw_recycle=1"});

  // somaxconn set to its expected value: logged once more with it, and no
  // longer reported; then to a third value: a new drift.
  InDaemonNet(d, "sysctl -qw net.core.somaxconn=1024");
  r = CallCheck(ch, 4);
  EXPECT_EQ(r.found.size(), 3u);
  info.push_back("sysctl has changed,current sysctl:net.core.somaxconn = 1024");
  InDaemonNet(d, "sysctl -qw net.core.somaxconn=2048");
  r = CallCheck(ch, 4);
  ASSERT_EQ(r.found.size(), 4u);
  EXPECT_EQ(r.found[0], (Found{1, 4, "sysctl has changed,current sysctl: net.core.somaxconn = 2048"}));
  info.push_back("sysctl has changed,current sysctl:net.core.somaxconn = 2048");
  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date), info);
  EXPECT_EQ(Lines(d.DailyLog("warning_" + date + ".log")), 1u);
}

TEST(SysctlCheck, SetupValuesGiveNoFinding) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"sysctl", "3600"}});
  o.sysctlDefault = SetupSysctlDefault(d);
  ASSERT_TRUE(d.Start(o));
  CheckResult r = CallCheck(d.NewChannel(), 7);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.found, std::vector<Found>{});
}

// Secrets of the namespace: its Fast Open key and an interface's stable
// address secret, both readable by root only. The set-up script leaves
// them out of what it writes; a drift of either, listed by hand, shows
// "<hidden>" on Check and in the day's log, and neither value is in any
// file the daemon writes.
TEST(SysctlCheck, SecretKeysStayOutOfTheFileAndTheLogs) {
  Daemon d;
  const std::string key = "1a2b3c4d-5e6f7a8b-9c0d1e2f-3a4b5c6d";
  const std::string secret = "2001:db8::5ec:7e7";
  std::string out = d.Root() + "/generated";
  std::string cmd = "unshare --net sh -ec 'ip link set lo up; sysctl -qw net.ipv4.tcp_fastopen_key=" + key +
                    " net.ipv6.conf.lo.stable_secret=" + secret + "; sysctl -a 2>/dev/null | grep -c " +
                    "-e tcp_fastopen_key -e stable_secret >&2; " VT_SOURCE_DIR
                    "/scripts/setup.sh sysctl-default' > " + out + " 2>" + d.Root() + "/listed";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(ReadFile(d.Root() + "/listed"), "2\n") << "sysctl -a shows both to root";
  std::string generated = ReadFile(out);
  EXPECT_NE(generated.find("net.ipv4.tcp_fastopen = "), std::string::npos) << generated;
  EXPECT_EQ(generated.find("tcp_fastopen_key"), std::string::npos) << generated;
  EXPECT_EQ(generated.find("stable_secret"), std::string::npos) << generated;

  DaemonOptions o;
  o.config = QuietConfig({{"sysctl", "3600"}});
  o.env = {{"TZ", "UTC"}};
  o.sysctlDefault = generated +
                    "net.ipv4.tcp_fastopen_key = 00000000-00000000-00000000-00000001\n"
                    "net.ipv6.conf.###.stable_secret = 2001:db8::1\n";
  ASSERT_TRUE(d.Start(o));
  InDaemonNet(d, "sysctl -qw net.ipv4.tcp_fastopen_key=" + key + " net.ipv6.conf.lo.stable_secret=" + secret);
  CheckResult r = CallCheck(d.NewChannel(), 4);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  const std::vector<Found> want = {
      {1, 4, "sysctl has changed,current sysctl: net.ipv4.tcp_fastopen_key = <hidden>"},
      {2, 4, "sysctl has changed,current sysctl: net.ipv6.conf.lo.stable_secret = <hidden>"},
  };
  EXPECT_EQ(r.found, want);
  std::string date = WaitForLog(d, "info");
  std::vector<std::string> info = LogMessages(d.DailyLog("info_" + date + ".log"), date);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "sysctl has changed,current sysctl:net.ipv6.conf.lo.stable_secret = <hidden>"),
            info.end());
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.VarLogDir())) {
    if (!e.is_regular_file()) continue;
    std::string text = ReadFile(e.path().string());
    EXPECT_EQ(text.find(key), std::string::npos) << e.path();
    EXPECT_EQ(text.find("2001:0db8:0000:0000:0000:0000:05ec:07e7"), std::string::npos) << e.path();
  }
}

// A stand-in for sysctl that prints the real output with a few lines only a
// broken kernel or tool would print, or fails when told to.
TEST(SysctlCheck, OddValuesAndAFailingRun) {
  Daemon d;
  std::string bin = d.Root() + "/fakebin";
  std::filesystem::create_directory(bin);
  std::string real = std::filesystem::exists("/usr/sbin/sysctl") ? "/usr/sbin/sysctl" : "/sbin/sysctl";
  WriteFile(bin + "/sysctl",
            "#!/bin/sh\n"
            "if [ -e " + bin + "/fail ]; then echo 'sysctl: cannot open \"/proc/sys\"' >&2; exit 255; fi\n" +
            real + " \"$@\"\n"
            "printf 'net.odd.tab = 1\\t2\\nnet.odd.cr = 1\\r\\nnet.odd.eq = a=b\\nnet.odd.cut = 9'\n");
  ::chmod((bin + "/sysctl").c_str(), 0755);
  DaemonOptions o;
  o.config = QuietConfig({{"sysctl", "3600"}});
  o.env = {{"TZ", "UTC"}};
  o.fakeBinDir = bin;
  o.sysctlDefault =
      "net.odd.tab = 1\t3\n"
      "net.odd.cr = 1\r\n"
      "net.odd.eq = a=c\n"
      "net.odd.cut = 8\n"
      "net.ipv4.tcp_tw_recycle = 0\n";
  ASSERT_TRUE(d.Start(o));
  std::string date = WaitForLog(d, "info");
  auto ch = d.NewChannel();
  const std::vector<Found> want = {{1, 4, "sysctl has changed,current sysctl: net.odd.tab = 1\t2"}};
  EXPECT_EQ(CallCheck(ch, 7).found, want);

  // A failing run keeps the drift the last good one found.
  WriteFile(bin + "/fail", "");
  EXPECT_EQ(CallCheck(ch, 7).found, want);
  EXPECT_NE(d.SelfLog().find("exit status 255"), std::string::npos) << d.SelfLog();
  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date),
            std::vector<std::string>{"sysctl has changed,current sysctl:net.odd.tab = 1\t2"});
  EXPECT_TRUE(RpFilter(ch).status.ok()) << "serves on";
}

TEST(SysctlCheck, MissingExpectedValuesEndStartWithStatus10) {
  Daemon d;
  DaemonOptions o;
  o.sysctlDefault = std::nullopt;
  ASSERT_TRUE(d.Spawn(o));
  EXPECT_EQ(d.Wait(), 10);
  EXPECT_NE(d.SelfLog().find(" get sysctlDefault info error: stat /etc/vantorel/sysctlDefault: "
                             "No such file or directory\n"),
            std::string::npos)
      << d.SelfLog();
  EXPECT_FALSE(std::filesystem::exists(d.SocketPath()));
}

}  // namespace
}  // namespace e2e
