// The metrics file as its real consumer reads it: Debian's node_exporter,
// with only its textfile collector, in the daemon's network namespace,
// scraped over HTTP while a veth pair comes and goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e_net.h"
#include "tests/e2e_netns.h"

extern char** environ;

namespace e2e {
namespace {

// node_exporter run by nsenter in the network namespace of pid, reading
// dir, on 127.0.0.1 and a port the kernel picks. Stopped and reaped when
// destroyed.
class NodeExporter {
 public:
  NodeExporter(pid_t pid, const std::string& dir, const std::string& log)
      : netnsOf_(pid),
        server_(pid,
                {"prometheus-node-exporter", "--web.listen-address=127.0.0.1:0", "--collector.disable-defaults",
                 "--collector.textfile", "--collector.textfile.directory=" + dir},
                log) {}

  // The port it listens on (nothing else listens on 127.0.0.1 in that
  // namespace), or nullopt before it listens.
  std::optional<int> Port() const {
    std::set<int> ports = ListeningPorts(netnsOf_);
    if (ports.empty()) return std::nullopt;
    return *ports.begin();
  }

 private:
  pid_t netnsOf_;
  NetnsServer server_;
};

// GET /metrics from 127.0.0.1:port in pid's network namespace, through
// bash's /dev/tcp; the body, or "" when the request failed.
std::string Scrape(const Daemon& d, int port) {
  std::string script = d.Root() + "/scrape.sh";
  WriteFile(script,
            "exec 3<>/dev/tcp/127.0.0.1/$1\n"
            "printf 'GET /metrics HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' >&3\n"
            "cat <&3\n");
  ShellResult r = ShellInNetns(d.Pid(), "bash " + script + " " + std::to_string(port));
  if (r.status != 0) return "";
  size_t body = r.out.find("\r\n\r\n");
  return body == std::string::npos ? "" : r.out.substr(body + 4);
}

// The value of the one sample whose line begins with prefix and holds
// every text of has, or "" when there is none.
std::string Sample(const std::string& body, const std::string& prefix,
                   const std::vector<std::string>& has = {}) {
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    bool all = true;
    for (const std::string& h : has) all = all && line.find(h) != std::string::npos;
    if (all) return line.substr(line.rfind(' ') + 1);
  }
  return "";
}

// A directory for the metrics file that root alone may write to, whatever
// the umask: the export writes nowhere else.
std::string ExportDir(const Daemon& d) {
  std::string dir = d.Root() + "/node-exporter";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  return dir;
}

size_t Downs(const CheckResult& r) {
  return static_cast<size_t>(std::count_if(r.found.begin(), r.found.end(),
                                            [](const Found& f) { return f.mod == 2; }));
}

TEST(TextfileExport, NodeExporterServesTheFindingsAsTheyComeAndGo) {
  Daemon d;
  std::string dir = ExportDir(d);
  DaemonOptions o;
  o.config = QuietConfig({{"interface", "3600"}, {"textfile", dir + "/vantorel.prom"}});
  ASSERT_TRUE(d.Start(o));
  NodeExporter exporter(d.Pid(), dir, d.Root() + "/node_exporter.log");
  std::optional<int> port;
  ASSERT_TRUE(WaitUntil([&] { return (port = exporter.Port()).has_value(); }))
      << ReadFile(d.Root() + "/node_exporter.log");
  auto ch = d.NewChannel();

  const std::vector<std::string> ifDown = {R"(module="ModIfDown")", R"(level="error")"};
  struct Step {
    const char* name;
    std::string script;  // run in the daemon's namespace first
    size_t downs;        // interfaces down, in Check and in the scrape
  };
  const Step steps[] = {
      {"loopback up: no finding, the series reads 0", "", 0},
      {"a veth pair, both ends down", "ip link add va type veth peer name vb", 2},
      {"one end up: its peer stays down (no carrier is not down)", "ip link set va up", 1},
      {"the pair gone: back to 0", "ip link del va", 0},
  };
  std::string body;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.script.empty()) InDaemonNet(d, s.script);
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(Downs(r), s.downs);
    std::string want = std::to_string(s.downs);
    EXPECT_TRUE(WaitUntil(
        [&] {
          body = Scrape(d, *port);
          return Sample(body, "vantorel_findings{", ifDown) == want;
        },
        20s))
        << body << ReadFile(dir + "/vantorel.prom");
    EXPECT_EQ(Sample(body, "node_textfile_scrape_error "), "0") << body;
  }

  // The rest of the file as the collector took it.
  EXPECT_NE(Sample(body, "vantorel_check_last_run_timestamp_seconds{", {R"(check="interface")"}), "");
  EXPECT_NE(Sample(body, "vantorel_check_duration_seconds{", {R"(check="interface")"}), "");
  EXPECT_EQ(Sample(body, "vantorel_check_last_run_timestamp_seconds{", {R"(check="route")"}), "")
      << "a switched-off check never ran";
  EXPECT_NE(Sample(body, "vantorel_command_failures_total{", {R"(check="tc")"}), "");
  EXPECT_EQ(Sample(body, "vantorel_check_interval_seconds{", {R"(check="interface")"}), "3600");
  EXPECT_EQ(Sample(body, "vantorel_check_interval_seconds{", {R"(check="route")"}), "0");
  EXPECT_EQ(Sample(body, "vantorel_build_info{"), "1");
  EXPECT_NE(body.find("# TYPE vantorel_command_failures_total counter"), std::string::npos);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"vantorel.prom"}) << "no temporary file stays";
  EXPECT_EQ(d.SelfLog().find("textfile"), std::string::npos) << d.SelfLog();
}

// The lines of the file at path (none when it does not exist).
size_t LinesOf(const std::string& path) { return Lines(ReadFile(path)); }

// The file is made from what the passes published: passes of one check
// every second ask for writes, and the iptables listing still runs only in
// its own check's pass, while its rule is in the file; tc, switched off,
// never runs and exports nothing.
TEST(TextfileExport, WritesRunNoHostCommand) {
  Daemon d;
  std::string dir = ExportDir(d);
  FakeTool iptables(d.Root(), "iptables", "/usr/sbin/iptables");
  iptables.Run("echo run >> '" + d.Root() + "/iptables.runs'\n"
               "printf 'Chain INPUT (policy ACCEPT 0 packets, 0 bytes)\\n"
               " pkts bytes target     prot opt in     out     source               destination\\n"
               "    9   540 DROP       0    --  *      *       192.168.1.1          0.0.0.0/0\\n'");
  FakeTool tc(d.Root(), "tc", "/usr/sbin/tc");
  tc.Run("echo run >> '" + d.Root() + "/tc.runs'; exec /usr/sbin/tc \"$@\"");
  DaemonOptions o;
  o.config = QuietConfig({{"iptables", "3600"},
                          {"tcp_syn", "1"},
                          {"tc", "0"},
                          {"textfile", dir + "/vantorel.prom"}});
  o.fakeBinDir = iptables.Dir();
  ASSERT_TRUE(d.Start(o));

  const std::string file = dir + "/vantorel.prom";
  auto lastSyn = [&] {
    return Sample(ReadFile(file), "vantorel_check_last_run_timestamp_seconds{", {R"(check="tcp_syn")"});
  };
  std::string first;
  ASSERT_TRUE(WaitUntil([&] { return !(first = lastSyn()).empty(); }, 20s)) << d.SelfLog();
  // Five more seconds: five more passes of tcp_syn, each followed by a write.
  std::this_thread::sleep_for(5s);
  std::string body = ReadFile(file);
  EXPECT_NE(lastSyn(), first) << "the file was written again";
  EXPECT_EQ(LinesOf(d.Root() + "/iptables.runs"), 1u) << "the start-up pass alone";
  EXPECT_EQ(LinesOf(d.Root() + "/tc.runs"), 0u);
  EXPECT_EQ(Sample(body, "vantorel_findings{", {R"(module="ModIptablesFilter")"}), "1") << body;
  EXPECT_EQ(Sample(body, "vantorel_findings{", {R"(module="ModTcOn")"}), "0") << body;
  EXPECT_EQ(Sample(body, "vantorel_check_interval_seconds{", {R"(check="iptables")"}), "3600");
  EXPECT_EQ(Sample(body, "vantorel_check_interval_seconds{", {R"(check="tc")"}), "0");
  EXPECT_EQ(Sample(body, "vantorel_check_last_run_timestamp_seconds{", {R"(check="tc")"}), "");

  // A Check runs both listings in its own step, as it always did; the file
  // then has what the Check's own iptables pass saw.
  CheckResult r = CallCheck(d.NewChannel(), 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(LinesOf(d.Root() + "/iptables.runs"), 3u);
  EXPECT_EQ(LinesOf(d.Root() + "/tc.runs"), 1u);
}

// A directory where every write fails the same way is one self-log line,
// not one a write, and one more when writing works again. What a daemon
// killed in the middle of a write left there is gone once the new one has
// started.
TEST(TextfileExport, AFailingWriteIsOneLineUntilItWorksAgain) {
  Daemon d;
  std::string dir = ExportDir(d);
  const std::string leftover = dir + "/.vantorel.prom.dzvM1a";
  WriteFile(leftover, "vantorel_build_info{version=\"0\"} 1\n");
  DaemonOptions o;
  o.config = QuietConfig({{"tcp_syn", "1"}, {"textfile", dir + "/vantorel.prom"}});
  ASSERT_TRUE(d.Start(o));
  const std::string file = dir + "/vantorel.prom";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_regular_file(file); })) << d.SelfLog();
  EXPECT_FALSE(std::filesystem::exists(leftover));

  // A directory in the file's place: every rename fails with EISDIR.
  ASSERT_TRUE(WaitUntil([&] {
    std::filesystem::remove(file);
    return ::mkdir(file.c_str(), 0755) == 0;
  }));
  WriteFile(file + "/keep", "");
  auto mentions = [&] {
    std::string log = d.SelfLog();
    size_t n = 0;
    for (size_t at = log.find("textfile export"); at != std::string::npos;
         at = log.find("textfile export", at + 1)) {
      n++;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return mentions() == 1; })) << d.SelfLog();
  std::this_thread::sleep_for(4s);  // four more failing writes
  EXPECT_EQ(mentions(), 1u) << d.SelfLog();
  EXPECT_NE(d.SelfLog().find("Is a directory"), std::string::npos) << d.SelfLog();

  std::filesystem::remove_all(file);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_regular_file(file); })) << d.SelfLog();
  ASSERT_TRUE(WaitUntil([&] { return mentions() == 2; })) << d.SelfLog();
  EXPECT_NE(d.SelfLog().find("is written again"), std::string::npos) << d.SelfLog();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"vantorel.prom"});
}

// A textfile setting whose directory does not exist (a misspelt name) is
// one self-log line while it lasts, however many writes fail; the
// directory made later is written and said so.
TEST(TextfileExport, AMissingDirectoryIsOneLineUntilItExists) {
  Daemon d;
  const std::string dir = d.Root() + "/node_exporter";
  DaemonOptions o;
  o.config = QuietConfig({{"tcp_syn", "1"}, {"textfile", dir + "/vantorel.prom"}});
  ASSERT_TRUE(d.Start(o));
  auto mentions = [&] {
    std::string log = d.SelfLog();
    size_t n = 0;
    for (size_t at = log.find("textfile export"); at != std::string::npos;
         at = log.find("textfile export", at + 1)) {
      n++;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return mentions() == 1; })) << d.SelfLog();
  std::this_thread::sleep_for(3s);  // three more failing writes
  EXPECT_EQ(mentions(), 1u) << d.SelfLog();
  EXPECT_NE(d.SelfLog().find("textfile export: open " + dir + ": No such file or directory"),
            std::string::npos)
      << d.SelfLog();

  ::mkdir(dir.c_str(), 0755);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_regular_file(dir + "/vantorel.prom"); }))
      << d.SelfLog();
  ASSERT_TRUE(WaitUntil([&] { return mentions() == 2; })) << d.SelfLog();
  EXPECT_NE(d.SelfLog().find("is written again"), std::string::npos) << d.SelfLog();
}

// The samples of a metrics file: each series (name and labels) with its
// value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// A healthy network namespace, every check running every 2 s with the real
// tools: no host command fails (ethtool -S lo has no statistics; the
// namespace has no neigh/default), and the shipped alert rules, run by
// promtool over the series the file showed (scraped every 15 s, counters
// going on as they went), fire nothing.
TEST(TextfileExport, AHealthyNamespaceCountsNoFailureAndFiresNoAlert) {
  Daemon d;
  std::string dir = ExportDir(d);
  std::map<std::string, std::string> keys = {{"textfile", dir + "/vantorel.prom"}};
  for (const char* check : {"interface", "sysctl", "ethtool", "arp", "route", "iptables", "nf_conntrack",
                            "tcp_syn", "netdev_max_backlog", "tc"}) {
    keys[check] = "2";
  }
  DaemonOptions o;
  o.config = QuietConfig(keys);
  ASSERT_TRUE(d.Start(o));
  InDaemonNet(d, "ip link set lo up");
  const std::string file = dir + "/vantorel.prom";
  auto ran = [&](const std::map<std::string, double>& samples) {
    size_t n = 0;
    for (const auto& [series, v] : samples) n += series.starts_with("vantorel_check_last_run_timestamp_seconds{");
    return n;
  };
  std::map<std::string, double> first, last;
  ASSERT_TRUE(WaitUntil([&] { return ran(first = Samples(ReadFile(file))) == 10; }, 20s)) << d.SelfLog();
  ASSERT_TRUE(CallCheck(d.NewChannel(), 7).status.ok());
  std::this_thread::sleep_for(6s);  // three more passes of each
  last = Samples(ReadFile(file));

  size_t failures = 0;
  for (const auto& [series, v] : last) {
    if (!series.starts_with("vantorel_command_failures_total{")) continue;
    failures++;
    EXPECT_EQ(v, 0) << series << "\n" << d.SelfLog();
  }
  EXPECT_EQ(failures, 10u);
  std::string self = d.SelfLog();
  EXPECT_EQ(self.find("neigh/default"), self.rfind("neigh/default")) << "said once: " << self;

  // Each series as a Prometheus scrape of node_exporter would hold it for
  // 30 minutes: a counter grows by what it grew between the two readings
  // at every scrape, a pass's end is the scrape's own time (the checks keep
  // running), anything else stays as last read.
  std::string tests = "rule_files:\n  - " VT_SOURCE_DIR "/etc/prometheus/vantorel-alerts.yml\n"
                      "evaluation_interval: 15s\ntests:\n  - interval: 15s\n    input_series:\n";
  for (const auto& [series, v] : last) {
    std::string labels = "instance=\"h:9100\",job=\"node\"";
    size_t brace = series.find('{');
    std::string named = brace == std::string::npos
                            ? series + "{" + labels + "}"
                            : series.substr(0, brace + 1) + labels + "," + series.substr(brace + 1);
    std::string values;
    if (series.starts_with("vantorel_check_last_run_timestamp_seconds{")) {
      values = "0+15x120";
    } else if (series.find("_total{") != std::string::npos) {
      values = std::to_string(static_cast<int64_t>(v)) + "+" +
               std::to_string(static_cast<int64_t>(v - (first.contains(series) ? first[series] : 0))) + "x120";
    } else {
      values = std::to_string(static_cast<int64_t>(v)) + "x120";
    }
    std::string quoted = named;
    for (size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
      quoted.insert(at, "'");
    }
    tests += "      - series: '" + quoted + "'\n        values: '" + values + "'\n";
  }
  tests += "    alert_rule_test:\n";
  for (const char* alert : {"VantorelErrorFinding", "VantorelCheckNotRunning", "VantorelCommandFailures",
                            "VantorelKernelDrops"}) {
    for (const char* at : {"6m", "16m", "29m"}) {
      tests += std::string("      - eval_time: ") + at + "\n        alertname: " + alert + "\n        exp_alerts: []\n";
    }
  }
  WriteFile(d.Root() + "/alerts_test.yml", tests);
  ShellResult promtool = RunShell("promtool test rules " + d.Root() + "/alerts_test.yml 2>&1");
  if (promtool.status == 127 && std::getenv("CI") == nullptr) GTEST_SKIP() << "no promtool";
  EXPECT_EQ(promtool.status, 0) << promtool.out << tests;
}

// A value the export cannot use is one line in the self log; the daemon
// serves on and writes nothing.
TEST(TextfileExport, BadValueIsOneSelfLogLineAndNoExport) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"interface", "3600"}, {"textfile", "node-exporter/vantorel.prom"}});
  ASSERT_TRUE(d.Start(o));
  CheckResult r = CallCheck(d.NewChannel(), 7);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  std::string log = d.SelfLog();
  size_t mentions = 0;
  for (size_t at = log.find("textfile"); at != std::string::npos; at = log.find("textfile", at + 1)) {
    mentions++;
  }
  EXPECT_EQ(mentions, 1u) << log;
  EXPECT_NE(log.find("textfile node-exporter/vantorel.prom is not an absolute path; the metrics "
                     "export is off"),
            std::string::npos)
      << log;
  EXPECT_FALSE(d.Wait(0ms).has_value()) << "the daemon runs on";
}

// The kernel's drops in the daemon's namespace, counted by reason while
// kerneldrops is on (the default), and no such series with it off.
TEST(TextfileExport, KernelDropsByReason) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "kerneldrops on" : "kerneldrops off");
    Daemon d;
    std::string dir = d.Root() + "/node-exporter";
    std::filesystem::create_directory(dir);
    DaemonOptions o;
    std::map<std::string, std::string> keys = {{"textfile", dir + "/vantorel.prom"}};
    if (!on) keys["kerneldrops"] = "false";
    o.config = QuietConfig(keys);
    ASSERT_TRUE(d.Start(o));
    InDaemonNet(d,
                "ip link set lo up\n"
                "nft add table inet t\n"
                "nft add chain inet t o '{ type filter hook output priority 0; }'\n"
                "nft add rule inet t o udp dport 9 drop\n"
                "bash -c 'for i in 1 2 3 4 5; do echo x >/dev/udp/127.0.0.1/9; done 2>/dev/null; true'\n");
    CheckResult r = CallCheck(d.NewChannel(), 7);  // asks for a fresh file
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    std::string file;
    if (on) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            file = ReadFile(dir + "/vantorel.prom");
            return Sample(file, "vantorel_kernel_drops_total{", {R"(reason="NETFILTER_DROP")"}) == "5";
          },
          20s))
          << file;
      EXPECT_NE(file.find("# TYPE vantorel_kernel_drops_total counter"), std::string::npos);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !(file = ReadFile(dir + "/vantorel.prom")).empty(); }, 20s));
      EXPECT_EQ(file.find("vantorel_kernel_drops_total"), std::string::npos) << file;
    }
    EXPECT_EQ(d.SelfLog().find("kernel drop tracing unavailable"), std::string::npos) << d.SelfLog();
  }
}

}  // namespace
}  // namespace e2e
