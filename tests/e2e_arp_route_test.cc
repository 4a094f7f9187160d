// The ARP table and route table checks through the real socket, against the
// daemon's own network namespace: real veth devices, routes and neighbour
// entries made with `ip` through nsenter, read by the real `route` and
// `arp`. Stand-ins only where a namespace cannot show a case: the
// gc_thresh files (absent in a network namespace but the host's), an `arp`
// or `route` that fails, hangs or prints a bad line.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e_checks.h"

namespace e2e {
namespace {

std::string LogDate(const Daemon& d) {
  auto dates = DailyLogDates(d.LogDir());
  EXPECT_EQ(dates["warning"].size(), 1u);
  return dates["warning"].empty() ? "" : *dates["warning"].begin();
}

// The host's own tool, found outside the stand-ins' directory.
std::string RealTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  ADD_FAILURE() << name << " is not installed";
  return name;
}

// Stand-ins first in the daemon's PATH:
// - cat prints the test's value for each gc_thresh file ("exit N": fails
//   with status N), and is the real cat for every other path;
// - arp is the real arp, but for one run after FailArpOnce / HangArpOnce;
// - route is the real route, unless SetRoute chose a mode.
class FakeTools {
 public:
  explicit FakeTools(const std::string& root) : dir_(root + "/fakebin") {
    std::filesystem::create_directories(dir_);
    SetThresholds("exit 1", "exit 1", "exit 1");
    Script("cat",
           "case \"$1\" in\n"
           "  /proc/sys/net/ipv4/neigh/default/gc_thresh1) f=\"$d/gc1\" ;;\n"
           "  /proc/sys/net/ipv4/neigh/default/gc_thresh2) f=\"$d/gc2\" ;;\n"
           "  /proc/sys/net/ipv4/neigh/default/gc_thresh3) f=\"$d/gc3\" ;;\n"
           "  *) exec /bin/cat \"$@\" ;;\n"
           "esac\n"
           "v=$(/bin/cat \"$f\")\n"
           "case \"$v\" in\n"
           "  'exit '*) echo \"cat: $1: No such file or directory\" >&2; exit \"${v#exit }\" ;;\n"
           "esac\n"
           "printf '%s\\n' \"$v\"\n");
    Script("arp",
           "if [ -e \"$d/arp-once\" ]; then\n"
           "  m=$(/bin/cat \"$d/arp-once\"); rm -f \"$d/arp-once\"\n"
           "  [ \"$m\" = hang ] && exec sleep 60\n"
           "  echo 'arp: cannot read /proc/net/arp' >&2; exit 1\n"
           "fi\n"
           "exec " + RealTool("arp") + " \"$@\"\n");
    Script("route",
           "m=$(/bin/cat \"$d/route-mode\" 2>/dev/null)\n"
           "case \"$m\" in\n"
           "  hang) exec sleep 60 ;;\n"
           "  'exit '*) echo 'route: broken' >&2; exit \"${m#exit }\" ;;\n"
           "  text) exec /bin/cat \"$d/route-text\" ;;\n"
           "esac\n"
           "exec " + RealTool("route") + " \"$@\"\n");
  }

  const std::string& Dir() const { return dir_; }

  void SetThresholds(const std::string& gc1, const std::string& gc2, const std::string& gc3) {
    WriteFile(dir_ + "/gc1", gc1);
    WriteFile(dir_ + "/gc2", gc2);
    WriteFile(dir_ + "/gc3", gc3);
  }
  void FailArpOnce() { WriteFile(dir_ + "/arp-once", "fail"); }
  void HangArpOnce() { WriteFile(dir_ + "/arp-once", "hang"); }
  // "" for the real route; "hang"; "exit N"; or the text to print.
  void SetRoute(const std::string& mode) {
    if (mode.empty() || mode == "hang" || mode.starts_with("exit ")) {
      WriteFile(dir_ + "/route-mode", mode);
    } else {
      WriteFile(dir_ + "/route-text", mode);
      WriteFile(dir_ + "/route-mode", "text");
    }
  }

 private:
  void Script(const std::string& name, const std::string& body) {
    WriteFile(dir_ + "/" + name, "#!/bin/sh\nd='" + dir_ + "'\n" + body);
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }
  std::string dir_;
};

// The self log as texts, the "file.cc 12:" location lines left out.
std::vector<std::string> SelfLogTexts(const Daemon& d) {
  static const std::regex location(R"([A-Za-z0-9_]+\.cc [0-9]+:)");
  std::vector<std::string> out;
  std::istringstream in(d.SelfLog());
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, location)) out.push_back(line);
  }
  return out;
}

// What the self log gained since it held `before` texts.
std::vector<std::string> NewSelfLog(const Daemon& d, size_t before) {
  auto all = SelfLogTexts(d);
  return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())),
                                  all.end());
}

DaemonOptions Options(const FakeTools& tools, const std::string& arp, const std::string& route) {
  DaemonOptions o;
  // An hour apart: after the start-up pass only Check's Refresh runs the
  // checks, so every log line below comes from a known call.
  o.config = QuietConfig({{"arp", arp}, {"route", route}});
  o.fakeBinDir = tools.Dir();
  o.env = {{"TZ", "UTC"}};
  return o;
}

std::string ArpText(int64_t cur, int gc, int64_t thresh) {
  return "Arp table was used " + std::to_string(cur) + ",net.ipv4.neigh.default.gc_thresh" +
         std::to_string(gc) + " = " + std::to_string(thresh);
}

TEST(Arp, ThresholdsAgainstTheRealNeighbourTable) {
  Daemon d;
  FakeTools tools(d.Root());
  ASSERT_TRUE(d.Start(Options(tools, "3600", "3600")));
  // The start-up pass: no routes at all, so no default route.
  ASSERT_TRUE(WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    return !dates["warning"].empty() &&
           Lines(d.DailyLog("warning_" + *dates["warning"].begin() + ".log")) >= 1;
  })) << d.SelfLog();
  const std::string date = LogDate(d);

  // Three permanent neighbours, and 10.1.0.9, which nothing answers: its
  // entry stays incomplete while the kernel keeps asking (100 tries, one a
  // second). A gateway route through it.
  InDaemonNet(d,
              "ip link add v0 type veth peer name v1\n"
              "ip addr add 10.1.0.1/24 dev v0\n"
              "ip link set v0 up\nip link set v1 up\n"
              "echo 100 > /proc/sys/net/ipv4/neigh/v0/mcast_solicit\n"
              "for h in 2 3 4; do ip neigh add 10.1.0.$h lladdr 02:00:0a:01:00:0$h dev v0 nud permanent; done\n"
              "ip route add 10.9.0.0/16 via 10.1.0.9\n"
              "bash -c 'echo x > /dev/udp/10.1.0.9/9'\n");
  ASSERT_TRUE(WaitUntil([&] { return InDaemonNet(d, "arp -n").find("(incomplete)") != std::string::npos; }));

  auto ch = d.NewChannel();
  const Found gw9{0, 14, "the gateway 10.1.0.9 arp is missing"};
  const Found noDefault{0, 12, "missing default route"};
  struct Case {
    const char* name;
    std::string gc1, gc2, gc3;
    std::vector<Found> arp;  // the ARP finding streamed, ids left 0
  };
  const Case cases[] = {
      {"thresholds unreadable: no finding", "exit 1", "exit 1", "exit 1", {}},
      {"only gc_thresh1 ever read: its row alone", "2", "exit 1", "exit 1", {{0, 16, ArpText(4, 1, 2)}}},
      {"gc_thresh2 reached", "2", "4", "1024", {{0, 17, ArpText(4, 2, 4)}}},
      {"gc_thresh3 reached", "2", "4", "4", {{0, 18, ArpText(4, 3, 4)}}},
      {"unreadable again: the last good values", "exit 1", "garbage", "exit 1", {{0, 18, ArpText(4, 3, 4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools.SetThresholds(c.gc1, c.gc2, c.gc3);
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    // Registry order: the ARP finding, then the route check's.
    std::vector<Found> want = c.arp;
    want.push_back(gw9);
    want.push_back(noDefault);
    for (size_t i = 0; i < want.size(); i++) want[i].id = static_cast<int32_t>(i + 1);
    EXPECT_EQ(r.found, want);
  }

  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date),
            (std::vector<std::string>{ArpText(4, 1, 2)}));
  EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date),
            (std::vector<std::string>{"missing default route.", "the gateway 10.1.0.9 arp is missing",
                                      ArpText(4, 2, 4)}));
  EXPECT_EQ(LogMessages(d.DailyLog("error_" + date + ".log"), date),
            (std::vector<std::string>{ArpText(4, 3, 4), ArpText(4, 3, 4)}));
  auto self = SelfLogTexts(d);
  // The file is named, and the output quoted on the same line.
  EXPECT_NE(std::find(self.begin(), self.end(),
                      "/proc/sys/net/ipv4/neigh/default/gc_thresh2: parsing \"garbage\": invalid syntax garbage\\n"),
            self.end())
      << d.SelfLog();
}

// With the real cat: a network namespace other than the host's has no
// neigh/default, which the self log says once; the thresholds are left
// out, no command counts as failed, and the table is still counted.
TEST(Arp, NoNeighDefaultOutsideTheHostsNamespace) {
  Daemon d;
  const std::string dir = d.Root() + "/metrics";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  DaemonOptions o;
  o.config = QuietConfig({{"arp", "3600"}, {"textfile", dir + "/vantorel.prom"}});
  ASSERT_TRUE(d.Start(o));
  InDaemonNet(d, "ip link set lo up");
  auto ch = d.NewChannel();
  for (int i = 0; i < 3; i++) {
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, std::vector<Found>{});
  }
  std::vector<std::string> arp;
  for (const std::string& line : SelfLogTexts(d)) {
    if (line.find("neigh") != std::string::npos) arp.push_back(line);
  }
  EXPECT_EQ(arp, (std::vector<std::string>{"no /proc/sys/net/ipv4/neigh/default in this network namespace "
                                           "(only the host's has one): the ARP table's thresholds are not "
                                           "watched"}))
      << d.SelfLog();
  const std::string want = "vantorel_command_failures_total{check=\"arp\"} 0\n";
  std::string metrics;
  EXPECT_TRUE(WaitUntil([&] {
    metrics = ReadFile(dir + "/vantorel.prom");
    return metrics.find("vantorel_check_last_run_timestamp_seconds{check=\"arp\"}") != std::string::npos;
  }));
  EXPECT_NE(metrics.find(want), std::string::npos) << metrics;
}

TEST(Routes, GatewaysAndTheDefaultRouteOfTheRealTable) {
  Daemon d;
  FakeTools tools(d.Root());
  ASSERT_TRUE(d.Start(Options(tools, "0", "3600")));
  ASSERT_TRUE(WaitUntil([&] {
    auto dates = DailyLogDates(d.LogDir());
    return !dates["warning"].empty() &&
           Lines(d.DailyLog("warning_" + *dates["warning"].begin() + ".log")) >= 1;
  })) << d.SelfLog();
  const std::string date = LogDate(d);
  std::vector<std::string> warnings = {"missing default route."};
  std::vector<std::string> errors;
  const std::string miss2 = "the gateway 10.1.0.2 arp is missing";
  const std::string miss3 = "the gateway 10.1.0.3 arp is missing";
  const std::string defaultText = "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[10.1.0.2]    Iface[v0]";
  auto ch = d.NewChannel();

  struct Step {
    const char* name;
    std::string net;  // run in the daemon's namespace first
    std::vector<Found> want;
    std::vector<std::string> warned, erred;  // what the call logs
  };
  const Step steps[] = {
      {"a default route through a gateway without a neighbour entry",
       "ip link add v0 type veth peer name v1\n"
       "ip addr add 10.1.0.1/24 dev v0\n"
       "ip link set v0 up\nip link set v1 up\n"
       "ip route add default via 10.1.0.2\n",
       {{1, 14, miss2}},
       {miss2},
       {defaultText}},
      {"the neighbour entry appears",
       "ip neigh add 10.1.0.2 lladdr 02:00:0a:01:00:02 dev v0 nud permanent\n",
       {},
       {"the gateway 10.1.0.2 arp has added"},
       {}},
      {"an entry for 110.1.0.3 is none for the gateway 10.1.0.3",
       "ip neigh add 110.1.0.3 lladdr 02:00:6e:01:00:03 dev v0 nud permanent\n"
       "ip route add 10.9.0.0/16 via 10.1.0.3\n",
       {{1, 14, miss3}},
       {miss3},
       {}},
      {"a metric changed: the table is read again",
       "ip route del default\nip route add default via 10.1.0.2 metric 50\n",
       {{1, 14, miss3}},
       {miss3},
       {}},
      {"the default route removed",
       "ip route del default\n",
       {{1, 14, miss3}, {2, 12, "missing default route"}},
       {miss3, "missing default route."},
       {}},
      {"the default route added again",
       "ip route add default via 10.1.0.2 metric 50\n",
       {{1, 14, miss3}},
       {miss3},
       {defaultText}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    InDaemonNet(d, s.net);
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, s.want);
    warnings.insert(warnings.end(), s.warned.begin(), s.warned.end());
    errors.insert(errors.end(), s.erred.begin(), s.erred.end());
    EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date), warnings);
    EXPECT_EQ(LogMessages(d.DailyLog("error_" + date + ".log"), date), errors);
  }

  {
    SCOPED_TRACE("arp fails once: no gateway is logged, one self-log line");
    InDaemonNet(d, "ip neigh del 10.1.0.2 dev v0\n");
    tools.FailArpOnce();
    size_t before = SelfLogTexts(d).size();
    CheckResult r = CallCheck(ch, 7);
    EXPECT_EQ(r.found, (std::vector<Found>{{1, 14, miss3}}));
    EXPECT_EQ(NewSelfLog(d, before),
              (std::vector<std::string>{"arp -n failed, gateways not checked: arp -n: exit status 1: "
                                        "arp: cannot read /proc/net/arp\\n"}));
    EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date), warnings);

    // The next listing works: the missing entry is found.
    r = CallCheck(ch, 7);
    EXPECT_EQ(r.found, (std::vector<Found>{{1, 14, miss2}, {2, 14, miss3}}));
    warnings.push_back(miss2);
    EXPECT_EQ(LogMessages(d.DailyLog("warning_" + date + ".log"), date), warnings);
  }

  {
    SCOPED_TRACE("a bad line from route: its text in the self log, the table emptied");
    const std::string bad = "10.2.0.0        0.0.0.0         255.255.0.0     U     0      0  v0";
    tools.SetRoute("Kernel IP routing table\n"
                   "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n" +
                   bad + "\n");
    size_t before = SelfLogTexts(d).size();
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok());
    EXPECT_TRUE(r.found.empty());
    // The line keeps its line end, so the text breaks before the colon;
    // the reading and the pass (naming the command) each write it.
    EXPECT_EQ(NewSelfLog(d, before),
              (std::vector<std::string>{bad, ": the ss length is not 7,parse route failed",
                                        "route -n: " + bad, ": the ss length is not 7,parse route failed"}));

    tools.SetRoute("");
    r = CallCheck(ch, 7);
    EXPECT_EQ(r.found, (std::vector<Found>{{1, 14, miss2}, {2, 14, miss3}}));
  }
}

// route and arp that hang, fail or print garbage: one self-log line each,
// the table and findings as they were, the daemon serving on with no child
// process or descriptor left.
TEST(Routes, BadToolsLeaveTheStateAndNothingBehind) {
  Daemon d;
  FakeTools tools(d.Root());
  ASSERT_TRUE(d.Start(Options(tools, "0", "3600")));
  auto ch = d.NewChannel();
  InDaemonNet(d,
              "ip link add v0 type veth peer name v1\n"
              "ip addr add 10.1.0.1/24 dev v0\n"
              "ip link set v0 up\nip link set v1 up\n"
              "ip route add default via 10.1.0.2\n");
  const std::vector<Found> want = {{1, 14, "the gateway 10.1.0.2 arp is missing"}};
  CheckResult first = CallCheck(ch, 7);
  ASSERT_TRUE(first.status.ok());
  ASSERT_EQ(first.found, want);
  const int fds = d.FdCount();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string selfLog;
  };
  const Case cases[] = {
      {"route hangs past its 5 s", [&] { tools.SetRoute("hang"); }, "route -n: time-out after 5 s: signal: killed"},
      {"route exits 3", [&] { tools.SetRoute("exit 3"); }, "route -n: exit status 3: route: broken\\n"},
      {"route prints garbage", [&] { tools.SetRoute("command not understood\n"); },
       "route -n printed no routing table: command not understood\\n"},
      {"arp hangs past its 5 s",
       [&] {
         tools.SetRoute("");
         tools.HangArpOnce();
       },
       "arp -n failed, gateways not checked: arp -n: time-out after 5 s: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    size_t before = SelfLogTexts(d).size();
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, want);
    std::vector<std::string> added = NewSelfLog(d, before);
    // The garbage is quoted with its own line end.
    if (!added.empty() && added.back().empty()) added.pop_back();
    EXPECT_EQ(added, (std::vector<std::string>{c.selfLog}));
    EXPECT_TRUE(WaitUntil([&] { return Descendants(d.Pid()).empty(); }));
    EXPECT_EQ(d.FdCount(), fds);
  }
  EXPECT_EQ(CallCheck(ch, 7).found, want);
}

}  // namespace
}  // namespace e2e
