#include "check/sysctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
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
using testutil::TempDir;
using Strings = std::vector<std::string>;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;

const std::string kTwLine = "The net.ipv4.tcp_tw_recycle configuration changed";

// Lines of `sysctl -a` (procps-ng 4.0.2) on this build host.
const char kSysctlOutput[] = R"(kernel.sched_child_runs_first = 0
net.core.somaxconn = 4096
net.ipv4.conf.all.rp_filter = 2
net.ipv4.conf.lo.rp_filter = 0
net.ipv4.ip_forward = 0
net.ipv4.ip_local_port_range = 32768	60999
net.ipv4.tcp_mem = 287862	383818	575724
net.ipv6.conf.lo.disable_ipv6 = 0
)";

TEST(SplitSysctlLine, Table) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Row rows[] = {
      {"as sysctl prints it", "net.ipv4.ip_forward = 0", {{"net.ipv4.ip_forward ", " 0"}}},
      {"no blanks", "net.ipv4.ip_forward=0", {{"net.ipv4.ip_forward", "0"}}},
      {"tabs belong to the value", "net.ipv4.tcp_mem = 1\t2\t3", {{"net.ipv4.tcp_mem ", " 1\t2\t3"}}},
      {"carriage return too", "net.core.somaxconn = 4096\r", {{"net.core.somaxconn ", " 4096\r"}}},
      {"empty value", "net.ipv4.conf.all.stable_secret =", {{"net.ipv4.conf.all.stable_secret ", ""}}},
      {"any name beginning with net", "netfoo = 1", {{"netfoo ", " 1"}}},
      {"value with =", "net.x = a=b", std::nullopt},
      {"no =", "net.ipv4.ip_forward 0", std::nullopt},
      {"not net", "kernel.pid_max = 4194304", std::nullopt},
      {"leading blank", " net.ipv4.ip_forward = 0", std::nullopt},
      {"short", "ne", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = SplitSysctlLine(row.line);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, row.want->first);
    EXPECT_EQ(got->second, row.want->second);
  }
}

TEST(ForEachSysctl, SkipsTheUnterminatedLastLine) {
  Strings keys;
  ForEachSysctl("net.a = 1\nkernel.b = 2\nnet.c = 3", [&](std::string_view k, std::string_view) {
    keys.emplace_back(k);
  });
  EXPECT_EQ(keys, (Strings{"net.a "}));
}

TEST(ExpandInterfaceKey, Table) {
  const Strings ifs = {"lo", "eth0"};
  struct Row {
    const char* key;
    Strings want;
  };
  const Row rows[] = {
      {"net.ipv4.conf.###.rp_filter ",
       {"net.ipv4.conf.lo.rp_filter ", "net.ipv4.conf.eth0.rp_filter ",
        "net.ipv4.conf.all.rp_filter ", "net.ipv4.conf.default.rp_filter "}},
      {"net.ipv4.neigh.###.gc_stale_time ",
       {"net.ipv4.neigh.lo.gc_stale_time ", "net.ipv4.neigh.eth0.gc_stale_time ",
        "net.ipv4.neigh.default.gc_stale_time "}},
      {"net.ipv6.conf.###.accept_ra ",
       {"net.ipv6.conf.lo.accept_ra ", "net.ipv6.conf.eth0.accept_ra ",
        "net.ipv6.conf.all.accept_ra ", "net.ipv6.conf.default.accept_ra "}},
      {"net.ipv6.neigh.###.###", {"net.ipv6.neigh.lo.###", "net.ipv6.neigh.eth0.###",
                                  "net.ipv6.neigh.default.###"}},
      {"net.ipv4.route.###", {}},
      {"net.ipv4.conf.eth0.rp_filter ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(ExpandInterfaceKey(row.key, ifs), row.want);
  }
  EXPECT_EQ(ExpandInterfaceKey("net.ipv4.neigh.###.x", {}), (Strings{"net.ipv4.neigh.default.x"}));
}

TEST(SysctlPath, InterfaceNamesWithDots) {
  EXPECT_EQ(SysctlPath("net.ipv4.conf.eth0/100.rp_filter "), "/proc/sys/net/ipv4/conf/eth0.100/rp_filter");
  EXPECT_EQ(SysctlPath("net.ipv4.tcp_fastopen_key"), "/proc/sys/net/ipv4/tcp_fastopen_key");
}

// Decided by this kernel's own files: the keys only root may read, and a
// per-interface key of an interface gone since sysctl listed it, as its
// "default" says.
TEST(IsSecretSysctl, ThisKernelsFiles) {
  struct Row {
    const char* key;
    bool secret;
  };
  const Row rows[] = {
      {"net.ipv4.tcp_fastopen_key ", true},
      {"net.ipv6.conf.lo.stable_secret ", true},
      {"net.ipv6.conf.vtgone0.stable_secret ", true},
      {"net.ipv4.ip_forward ", false},
      {"net.ipv6.conf.vtgone0.forwarding ", false},
      {"net.ipv4.conf.all.rp_filter", false},
      {"net.odd.tab ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(IsSecretSysctl(row.key), row.secret);
  }
  // Not a list of names: any key the kernel keeps from all but root.
  struct stat st;
  if (::stat("/proc/sys/net/core/bpf_jit_limit", &st) == 0 && (st.st_mode & 044) == 0) {
    EXPECT_TRUE(IsSecretSysctl("net.core.bpf_jit_limit "));
  }
}

// A VtSysctl on an expected-values file of the test's own and a `sysctl -a`
// whose output (or failure) the test sets.
class VtSysctlTest : public CheckTest {
 protected:
  std::unique_ptr<VtSysctl> Make(const std::string& expected, Strings interfaces = {"lo", "eth0"},
                                 int64_t seconds = 600) {
    std::string path = files_.Write("sysctlDefault", expected);
    return std::make_unique<VtSysctl>(seconds, interfaces, path, [this]() -> support::Result<std::string> {
      if (!current_) return std::unexpected(current_.error());
      return *current_;
    });
  }

  TempDir files_;
  DailyLogs logs_;
  support::Result<std::string> current_ = std::string(kSysctlOutput);
};

TEST_F(VtSysctlTest, DriftIsLoggedWhenItShowsAndReportedWhileItLasts) {
  auto c = Make("net.ipv4.ip_forward = 0\nnet.core.somaxconn = 4096\nnet.ipv4.tcp_tw_recycle = 0\n");
  c->Init();
  current_ = "net.ipv4.ip_forward = 1\nnet.core.somaxconn = 4096\n";
  c->Perform();
  c->Perform();
  const std::string logged = "sysctl has changed,current sysctl:net.ipv4.ip_forward = 1";
  EXPECT_EQ(logs_.Messages("info"), (Strings{logged}));
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModSysctlChanged,
                                        "sysctl has changed,current sysctl: net.ipv4.ip_forward = 1"}}));

  // Midnight: the drift that lasts is logged again in the new day.
  c->Init();
  c->Perform();
  EXPECT_EQ(logs_.Messages("info"), (Strings{logged, logged}));

  // Back to the expected value: one more line, with that value, and no
  // finding.
  current_ = "net.ipv4.ip_forward = 0\nnet.core.somaxconn = 4096\n";
  c->Perform();
  c->Perform();
  EXPECT_EQ(logs_.Messages("info"),
            (Strings{logged, logged, "sysctl has changed,current sysctl:net.ipv4.ip_forward = 0"}));
  EXPECT_TRUE(Findings(*c).empty());
  EXPECT_TRUE(logs_.Messages("warning").empty());
}

// A secret key an operator listed drifts: the finding, the day's log and
// the self log's misses show "<hidden>", never its value, expected or
// current.
TEST_F(VtSysctlTest, SecretValuesAreHidden) {
  auto c = Make(
      "net.ipv4.tcp_fastopen_key = 00000000-00000000-00000000-00000000\n"
      "net.ipv6.conf.###.stable_secret = 2001:db8::aaaa\n"
      "net.ipv4.ip_forward = 0\n"
      "net.ipv4.tcp_tw_recycle = 0\n",
      {"lo", "vtgone0"});
  support::SetSelfLogLevel(1);
  current_ =
      "net.ipv4.ip_forward = 1\n"
      "net.ipv4.tcp_fastopen_key = 1a2b3c4d-5e6f7a8b-9c0d1e2f-3a4b5c6d\n"
      "net.ipv4.tcp_fastopen_key2 = 9f8e7d6c-5b4a3928-17161514-13121110\n"
      "net.ipv6.conf.vtgone0.stable_secret = 2001:db8::bbbb\n";
  c->Init();
  c->Perform();
  EXPECT_EQ(Findings(*c),
            (FindingList{{vt::ModSysctlChanged, "sysctl has changed,current sysctl: net.ipv4.ip_forward = 1"},
                         {vt::ModSysctlChanged, "sysctl has changed,current sysctl: net.ipv4.tcp_fastopen_key = <hidden>"},
                         {vt::ModSysctlChanged,
                          "sysctl has changed,current sysctl: net.ipv6.conf.vtgone0.stable_secret = <hidden>"}}));
  const Strings logged = {"sysctl has changed,current sysctl:net.ipv4.ip_forward = 1",
                          "sysctl has changed,current sysctl:net.ipv4.tcp_fastopen_key = <hidden>",
                          "sysctl has changed,current sysctl:net.ipv6.conf.vtgone0.stable_secret = <hidden>"};
  EXPECT_EQ(logs_.Messages("info"), logged);
  // tcp_fastopen_key2 is no kernel key: shown as it is.
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (Strings{"miss:net.ipv4.tcp_fastopen_key2  =  9f8e7d6c-5b4a3928-17161514-13121110"}));

  // A new secret value is logged as a change, still hidden.
  current_ = "net.ipv4.tcp_fastopen_key = 00000000-00000000-00000000-00000001\n";
  c->Perform();
  EXPECT_EQ(logs_.Messages("info").back(), logged[1]);
  EXPECT_EQ(logs_.Messages("info").size(), 4u);
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModSysctlChanged,
                                        "sysctl has changed,current sysctl: net.ipv4.tcp_fastopen_key = <hidden>"}}));

  // Not in the file: the self log's miss line hides it too.
  auto other = Make("net.ipv4.tcp_tw_recycle = 0\n");
  CapturedSelfLog::Get().Clear();
  current_ = "net.ipv4.tcp_fastopen_key = 1a2b3c4d-5e6f7a8b-9c0d1e2f-3a4b5c6d\n";
  other->Perform();
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Strings{"miss:net.ipv4.tcp_fastopen_key  =  <hidden>"}));
}

// A caller that stops reading its Check must not hold up the passes.
TEST_F(VtSysctlTest, StalledCheckHoldsUpNeitherPerformNorInit) {
  auto c = Make("net.ipv4.ip_forward = 0\nnet.ipv4.tcp_tw_recycle = 0\n");
  current_ = "net.ipv4.ip_forward = 1\n";
  c->Perform();
  EXPECT_TRUE(testutil::PerformAndInitPassAStalledCheck(*c));
}

TEST_F(VtSysctlTest, KeysAndValuesMatchOnlyInTheirRawForm) {
  // Tabs and a carriage return are part of the value; a line without the
  // blanks around "=" never meets sysctl's; a value with "=" is out in both.
  auto c = Make(
      "net.ipv4.tcp_mem = 287862\t383818\t575724\n"
      "net.core.somaxconn=4096\n"
      "net.ipv4.ip_forward = 0\r\n"
      "net.ipv4.x = a=b\n"
      "net.ipv4.tcp_tw_recycle = 0\n"
      "net.ipv4.ip_local_port_range = 1\t2");  // no line feed: not read
  EXPECT_TRUE(c->IsSameConf("net.ipv4.tcp_mem ", " 287862\t383818\t575724"));
  EXPECT_FALSE(c->IsSameConf("net.core.somaxconn ", " 4096"));
  EXPECT_TRUE(c->IsSameConf("net.core.somaxconn", "4096"));
  EXPECT_TRUE(c->IsSameConf("net.ipv4.ip_forward ", " 0\r"));
  EXPECT_FALSE(c->IsSameConf("net.ipv4.x ", " a=b"));
  EXPECT_FALSE(c->IsSameConf("net.ipv4.ip_local_port_range ", " 1\t2"));

  support::SetSelfLogLevel(1);  // misses are info lines
  current_ = "net.core.somaxconn = 4096\nnet.ipv4.x = c=d\nnet.ipv4.ip_forward = 0\n";
  c->Init();
  c->Perform();
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Strings{"miss:net.core.somaxconn  =  4096"}));
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModSysctlChanged,
                                        "sysctl has changed,current sysctl: net.ipv4.ip_forward = 0"}}));
  EXPECT_EQ(logs_.Messages("info"),
            (Strings{"sysctl has changed,current sysctl:net.ipv4.ip_forward = 0"}));
}

TEST_F(VtSysctlTest, InterfaceLinesExpandAndLaterLinesOverride) {
  auto c = Make(
      "net.ipv4.conf.###.rp_filter = 1\n"
      "net.ipv4.conf.lo.rp_filter = 0\n"
      "net.ipv6.neigh.###.gc_stale_time = 60\n"
      "net.ipv4.conf.all.###.x = 1\n");
  EXPECT_TRUE(c->IsSameConf("net.ipv4.conf.lo.rp_filter ", " 0"));
  for (const char* key : {"net.ipv4.conf.eth0.rp_filter ", "net.ipv4.conf.all.rp_filter ",
                          "net.ipv4.conf.default.rp_filter "}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(c->IsSameConf(key, " 1"));
  }
  EXPECT_FALSE(c->IsSameConf("net.ipv4.conf.###.rp_filter ", " 1")) << "not stored itself";
  EXPECT_TRUE(c->IsSameConf("net.ipv6.neigh.eth0.gc_stale_time ", " 60"));
  EXPECT_TRUE(c->IsSameConf("net.ipv6.neigh.default.gc_stale_time ", " 60"));
  EXPECT_FALSE(c->IsSameConf("net.ipv6.neigh.all.gc_stale_time ", " 60"));
  EXPECT_TRUE(c->IsSameConf("net.ipv4.conf.all.###.x ", " 1")) << "### elsewhere is plain text";

  // The output shows all at 2 against 1, lo at 0 as expected.
  c->Init();
  c->Perform();
  EXPECT_EQ(Findings(*c),
            (FindingList{{vt::ModSysctlChanged, "sysctl has changed,current sysctl: net.ipv4.conf.all.rp_filter = 2"},
                         {vt::ModTcpTwRecycle, kTwLine}}));
  EXPECT_TRUE(c->IsSameConf("net.ipv4.conf.all.rp_filter ", " 2"));
}

TEST_F(VtSysctlTest, TheLastLineForAKeyWinsInAnyOrder) {
  // Entries of one key, whether spelt out or expanded from "###", are
  // resolved to the file's last line for it; keys that share a pattern
  // or a name stay apart.
  struct Row {
    const char* name;
    std::string file;
    const char* key;
    const char* want;
  };
  const Row rows[] = {
      {"explicit, then ###", "net.ipv4.conf.lo.rp_filter = 0\nnet.ipv4.conf.###.rp_filter = 1\n",
       "net.ipv4.conf.lo.rp_filter ", " 1"},
      {"###, then explicit", "net.ipv4.conf.###.rp_filter = 1\nnet.ipv4.conf.lo.rp_filter = 0\n",
       "net.ipv4.conf.lo.rp_filter ", " 0"},
      {"### twice", "net.ipv6.conf.###.mtu = 1280\nnet.ipv6.conf.###.mtu = 1500\n",
       "net.ipv6.conf.eth0.mtu ", " 1500"},
      {"plain key twice", "net.core.somaxconn = 128\nnet.core.somaxconn = 4096\n",
       "net.core.somaxconn ", " 4096"},
      {"other names untouched", "net.ipv4.conf.###.rp_filter = 1\nnet.ipv4.conf.lo.rp_filter = 0\n",
       "net.ipv4.conf.eth0.rp_filter ", " 1"},
      {"other keys of the name untouched",
       "net.ipv4.conf.###.rp_filter = 1\nnet.ipv4.conf.###.forwarding = 0\nnet.ipv4.conf.lo.rp_filter = 0\n",
       "net.ipv4.conf.lo.forwarding ", " 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = Make(row.file);
    EXPECT_TRUE(c->IsSameConf(row.key, row.want));
  }
}

TEST_F(VtSysctlTest, TcpTwRecycleMissingFromTheFileIsLoggedOncePerDay) {
  auto c = Make("net.ipv4.ip_forward = 0\n");
  c->Init();
  c->Perform();
  c->Perform();
  EXPECT_EQ(logs_.Messages("warning"), (Strings{"The net.ipv4.tcp_tw_recycle=1"}));
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModTcpTwRecycle, kTwLine}}));
  c->Init();
  c->Perform();
  EXPECT_EQ(logs_.Messages("warning"),
            (Strings{"The net.ipv4.tcp_tw_recycle=1", "The net.ipv4.tcp_tw_recycle=1"}));
}

TEST_F(VtSysctlTest, TcpTwRecycleSwitchedOnAndOff) {
  auto c = Make("net.ipv4.tcp_tw_recycle = 0\n");
  c->Init();
  c->Perform();  // not in the output: the expected value stands
  EXPECT_TRUE(Findings(*c).empty());
  current_ = "net.ipv4.tcp_tw_recycle = 1\n";
  c->Perform();
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModSysctlChanged,
                                        "sysctl has changed,current sysctl: net.ipv4.tcp_tw_recycle = 1"},
                                       {vt::ModTcpTwRecycle, kTwLine}}));
  current_ = "net.ipv4.tcp_tw_recycle = 0\n";
  c->Perform();
  EXPECT_TRUE(Findings(*c).empty());
  EXPECT_EQ(logs_.Messages("warning"),
            (Strings{"The net.ipv4.tcp_tw_recycle=1", "The net.ipv4.tcp_tw_recycle=0"}));
}

TEST_F(VtSysctlTest, FailedRunKeepsTheLastGoodDrift) {
  auto c = Make("net.ipv4.ip_forward = 0\nnet.ipv4.tcp_tw_recycle = 0\n");
  c->Init();
  current_ = "net.ipv4.ip_forward = 1\n";
  c->Perform();
  const FindingList drift = {{vt::ModSysctlChanged,
                              "sysctl has changed,current sysctl: net.ipv4.ip_forward = 1"}};
  ASSERT_EQ(Findings(*c), drift);

  current_ = support::Fail("command sysctl timed out after 5s");
  c->Perform();
  EXPECT_EQ(Findings(*c), drift);
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Strings{"command sysctl timed out after 5s\n"}));
  EXPECT_TRUE(c->IsSleep()) << "a failed pass counts as a run";

  // A failed first pass of the day leaves the new day's logging to the
  // next good one.
  c->Init();
  c->Perform();
  current_ = "net.ipv4.ip_forward = 1\n";
  c->Perform();
  EXPECT_EQ(logs_.Messages("info"),
            (Strings{"sysctl has changed,current sysctl:net.ipv4.ip_forward = 1",
                     "sysctl has changed,current sysctl:net.ipv4.ip_forward = 1"}));
}

// Output with no net.* parameter at all is not sysctl's listing (a broken
// tool, garbage): it is one quoted self-log line and keeps the last good
// drift, like a failed run, instead of clearing it.
TEST_F(VtSysctlTest, OutputWithoutAnyParameterKeepsTheLastGoodDrift) {
  auto c = Make("net.ipv4.ip_forward = 0\nnet.ipv4.tcp_tw_recycle = 0\n");
  current_ = "net.ipv4.ip_forward = 1\n";
  c->Perform();
  const FindingList drift = {{vt::ModSysctlChanged,
                              "sysctl has changed,current sysctl: net.ipv4.ip_forward = 1"}};
  ASSERT_EQ(Findings(*c), drift);
  CapturedSelfLog::Get().Clear();
  current_ = std::string("\x7f" "ELF\0\x1b[2J\nkernel.x = 1\n", 23);
  c->Perform();
  EXPECT_EQ(Findings(*c), drift);
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (Strings{"sysctl -a printed no net parameter: \\x7fELF\\x00\\x1b[2J\\nkernel.x = 1\\n\n"}));
}

TEST_F(VtSysctlTest, SwitchedOffReportsOnlyTcpTwRecycle) {
  auto c = Make("net.ipv4.ip_forward = 1\n", {"lo", "eth0"}, 0);
  current_ = support::Fail("must not run");
  c->Init();
  EXPECT_TRUE(c->IsSleep());
  c->Perform();
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
  EXPECT_TRUE(logs_.Messages("warning").empty());
  EXPECT_EQ(Findings(*c), (FindingList{{vt::ModTcpTwRecycle, kTwLine}}));
}

TEST_F(VtSysctlTest, ExpectedValuesFileThatCannotBeLoaded) {
  // At exactly the limit the file is taken.
  std::string big = "net.ipv4.ip_forward = 0\n";
  big += std::string(kSysctlDefaultMaxSize - big.size(), '#');
  auto c = Make(big);
  EXPECT_TRUE(c->IsSameConf("net.ipv4.ip_forward ", " 0"));

  std::string missing = files_.path() + "/none";
  EXPECT_EXIT(VtSysctl(600, {}, missing, TextSource("")), ::testing::ExitedWithCode(10), "");
  std::string over = files_.Write("over", big + "#");
  EXPECT_EXIT(VtSysctl(600, {}, over, TextSource("")), ::testing::ExitedWithCode(10), "");

  // With the self log silenced nothing ends the process: the missing file
  // leaves the table empty, the large one is read all the same.
  support::SetSelfLogLevel(5);
  VtSysctl none(600, {}, missing, TextSource(""));
  EXPECT_FALSE(none.IsSameConf("net.ipv4.tcp_tw_recycle ", " 0"));
  VtSysctl large(600, {}, over, TextSource(""));
  EXPECT_TRUE(large.IsSameConf("net.ipv4.ip_forward ", " 0"));

  // A file that cannot be read: the error in the self log, the table empty.
  support::SetSelfLogLevel(2);
  std::string dir = files_.path() + "/dir";
  std::filesystem::create_directory(dir);
  VtSysctl unreadable(600, {}, dir, TextSource(""));
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (Strings{"read " + dir + ": Is a directory\n"}));
}

// Overlapping passes, Check, Init and lock-free IsSameConf (for
// ThreadSanitizer).
// sysctl -a runs outside the lock; a reading that is overtaken by a newer
// one while it runs is dropped, so the old value never comes back as a
// change.
TEST_F(VtSysctlTest, AnOvertakenReadingIsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool slowStarted = false, release = false;
  std::atomic<int> runs{0};
  VtSysctl c(600, {"lo"}, files_.Write("sysctlDefault", "net.ipv4.ip_forward = 0\nnet.ipv4.tcp_tw_recycle = 0\n"),
             [&]() -> support::Result<std::string> {
               if (runs++ == 0) {
                 // The first run is slow and sees the old value.
                 std::unique_lock lock(mu);
                 slowStarted = true;
                 cv.notify_all();
                 cv.wait(lock, [&] { return release; });
                 return std::string("net.ipv4.ip_forward = 0\nnet.ipv4.tcp_tw_recycle = 0\n");
               }
               return std::string("net.ipv4.ip_forward = 1\nnet.ipv4.tcp_tw_recycle = 0\n");
             });
  std::thread slow([&] { c.Perform(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slowStarted; });
  }
  c.Perform();  // the newer reading, applied while the slow one still runs
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  slow.join();
  EXPECT_EQ(logs_.Messages("info"), (Strings{"sysctl has changed,current sysctl:net.ipv4.ip_forward = 1"}));
  EXPECT_EQ(Findings(c), (FindingList{{vt::ModSysctlChanged,
                                       "sysctl has changed,current sysctl: net.ipv4.ip_forward = 1"}}));
  EXPECT_TRUE(c.IsSameConf("net.ipv4.ip_forward ", " 1"));
}

TEST_F(VtSysctlTest, OverlappingPassesAndLookups) {
  std::string expected;
  for (int i = 0; i < 200; i++) expected += "net.k" + std::to_string(i) + " = 0\n";
  std::string a, b;
  for (int i = 0; i < 200; i++) {
    a += "net.k" + std::to_string(i) + " = 1\n";
    b += "net.k" + std::to_string(i) + " = 0\n";
  }
  std::atomic<int> runs{0};
  VtSysctl c(600, {"lo"}, files_.Write("sysctlDefault", expected),
             [&]() -> support::Result<std::string> { return runs++ % 2 ? a : b; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; i++) {
        if (t < 2) c.Perform();
        if (t == 2) c.IsSameConf("net.k7 ", " 1");
        if (t == 3) {
          EXPECT_LE(Findings(c).size(), 201u);
          if (i % 10 == 0) c.Init();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs, 60);
}

}  // namespace
}  // namespace check
