// The watched paths through the real daemon: targets behind real routes,
// nftables rules, a silent neighbour and a strict reverse-path filter in
// the daemon's namespace, probed every 5 s; their lines in the daily logs,
// the Paths and Check calls, and the metrics file.
#include <time.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e_net.h"
#include "tests/e2e_netns.h"

namespace e2e {
namespace {

// The daily logs' date now, as the daemon names them.
std::string Today() {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The RPC Paths with the level mask, read to its end.
CheckResult CallPaths(const std::shared_ptr<grpc::Channel>& channel, int32_t mask) {
  auto stub = rpc::Vt::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  rpc::CheckMsg msg;
  msg.set_level(mask);
  CheckResult result;
  auto reader = stub->Paths(&ctx, msg);
  rpc::Response r;
  while (reader->Read(&r)) result.found.push_back({r.id(), r.mod(), r.detail()});
  result.status = reader->Finish();
  return result;
}

// The value of the metrics file's series that is exactly series
// ("vantorel_path_up{target=\"10.9.0.2\"}"), or "".
std::string Series(const std::string& file, const std::string& series) {
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "";
}

std::string Target(const std::string& a) { return "{target=\"" + a + "\"}"; }

// The metrics file directory, root's alone as the export wants it.
std::string ExportDir(const Daemon& d) {
  std::string dir = d.Root() + "/node-exporter";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  return dir;
}

bool Untraceable(const Daemon& d) { return d.SelfLog().find("kernel drop tracing unavailable") != std::string::npos; }

class WatchTest : public ::testing::Test {
 protected:
  // Probes of target so far, as the metrics file says (-1: none yet).
  long Probes(const std::string& target) const {
    std::string v = Series(prom_, "vantorel_path_probes_total" + Target(target));
    return v.empty() ? -1 : std::stol(v);
  }
  // Waits until two more rounds have ended: the last began after the call.
  bool TwoMoreRounds(const std::string& target) const {
    long now = Probes(target);
    return WaitUntil([&] { return Probes(target) >= now + 2; }, std::chrono::seconds(20));
  }
  std::vector<std::string> Details(const std::vector<Found>& found, uint32_t mod) const {
    std::vector<std::string> out;
    for (const Found& f : found) {
      if (f.mod == mod) out.push_back(f.detail);
    }
    return out;
  }

  Daemon d_;
  std::string prom_;
};

// Two peers' worth of paths from one namespace:
//   10.9.0.2       the peer on vd0, answers
//   198.51.100.5   the peer's, behind a blackhole route here
//   10.9.0.77      nobody answers its neighbour solicitation
//   203.0.113.5    the peer's; an nftables rule here drops its replies
//   203.0.113.9    the peer's; it answers through vd1, which the strict
//                  reverse-path filter here refuses
//   2001:db8:9::2  the peer on vd0 over IPv6, answers
//   2001:db8:99::5 behind an IPv6 blackhole route
//   2001:db8:9::3  the peer's; an nftables rule here drops its replies
// The first round runs before any of it exists: every target starts down
// with "no route", which the next rounds change.
TEST_F(WatchTest, EachPathSaysWhyAndSinceWhen) {
  const std::vector<std::string> targets = {"10.9.0.2",    "198.51.100.5",  "10.9.0.77",     "203.0.113.5",
                                            "203.0.113.9", "2001:db8:9::2", "2001:db8:99::5", "2001:db8:9::3"};
  std::string list;
  for (const std::string& t : targets) list += (list.empty() ? "" : ", ") + t;
  prom_ = ExportDir(d_) + "/vantorel.prom";
  DaemonOptions o;
  o.config = QuietConfig({{"watch", list}, {"watchinterval", "5"}, {"textfile", prom_}});
  ASSERT_TRUE(d_.Start(o));
  Peer peer;
  peer.Link(d_, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
  peer.Link(d_, "vd1", "10.9.1.1/24", "vp1", "10.9.1.2/24");
  peer.Run("ip addr add 198.51.100.5/32 dev lo && ip addr add 203.0.113.5/32 dev lo && "
           "ip addr add 203.0.113.9/32 dev lo && ip -6 addr add 2001:db8:9::2/64 dev vp0 nodad && "
           "ip -6 addr add 2001:db8:9::3/64 dev vp0 nodad && "
           "ip rule add from 203.0.113.9 lookup 100 && ip route add default via 10.9.1.1 dev vp1 table 100 && "
           // Its neighbour solicitations from 203.0.113.9 would fail the
           // filter themselves.
           "sysctl -qw net.ipv4.conf.vp1.arp_announce=2");
  InDaemonNet(d_,
              "ip -6 addr add 2001:db8:9::1/64 dev vd0 nodad\n"
              "ip route add default via 10.9.0.2\n"
              "ip route add blackhole 198.51.100.5/32\n"
              "ip -6 route add blackhole 2001:db8:99::/64\n"
              "sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.vd1.rp_filter=1\n"
              "nft add table inet vt\n"
              "nft add chain inet vt input '{ type filter hook input priority 0; policy accept; }'\n"
              "nft add rule inet vt input ip saddr 203.0.113.5 icmp type echo-reply drop\n"
              "nft add rule inet vt input ip6 saddr 2001:db8:9::3 icmpv6 type echo-reply drop\n");
  ASSERT_TRUE(WaitUntil([&] { return Probes("10.9.0.2") >= 1; }, std::chrono::seconds(20))) << d_.SelfLog();
  ASSERT_TRUE(TwoMoreRounds("10.9.0.2")) << d_.SelfLog();
  auto ch = d_.NewChannel();

  // Paths: every target in the setting's order, the state now.
  CheckResult paths = CallPaths(ch, 7);
  ASSERT_TRUE(paths.status.ok()) << paths.status.error_message();
  ASSERT_EQ(paths.found.size(), targets.size()) << testing::PrintToString(paths.found);
  const bool traced = !Untraceable(d_);
  const std::string since = R"( down since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: )";
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {45, R"(path to 10\.9\.0\.2 up: rtt \d+\.\d{3} ms)"},
      {43, R"(path to 198\.51\.100\.5)" + since + "blackhole route"},
      {43, R"(path to 10\.9\.0\.77)" + since +
               (traced ? "NEIGH_FAILED in neigh_invalidate" : "destination unreachable: host unreachable")},
      {43, R"(path to 203\.0\.113\.5)" + since +
               R"(nft table inet vt chain input: ip saddr 203\.0\.113\.5 icmp type echo-reply drop)"},
      {43, R"(path to 203\.0\.113\.9)" + since + (traced ? R"(IP_RPFILTER in \w+)" : "no reply")},
      {45, R"(path to 2001:db8:9::2 up: rtt \d+\.\d{3} ms)"},
      {43, R"(path to 2001:db8:99::5)" + since + "blackhole route"},
      {43, R"(path to 2001:db8:9::3)" + since +
               R"(nft table inet vt chain input: ip6 saddr 2001:db8:9::3 icmpv6 type echo-reply drop)"},
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(paths.found[i].id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(paths.found[i].mod, want[i].first);
    EXPECT_TRUE(std::regex_match(paths.found[i].detail, std::regex(want[i].second))) << paths.found[i].detail;
  }
  // The mask as for Check: errors only, the paths down.
  const std::vector<std::string> down = Details(paths.found, 43);
  EXPECT_EQ(Details(CallPaths(ch, 1).found, 43), down);
  EXPECT_TRUE(Details(CallPaths(ch, 1).found, 45).empty());

  // The client's table of the same, exit status 2 for the paths down.
  if (HaveClient()) {
    ClientResult c = RunClient(d_, {"paths"});
    EXPECT_EQ(c.status, 2) << c.err;
    EXPECT_NE(c.out.find("blackhole route"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("8 paths: 6 down, 2 up."), std::string::npos) << c.out;
  }

  // Check lists the paths down after the checks' findings, as Paths does.
  CheckResult check = CallCheck(ch, 1);
  ASSERT_TRUE(check.status.ok()) << check.status.error_message();
  EXPECT_EQ(Details(check.found, 43), down);
  EXPECT_TRUE(Details(CallCheck(ch, 4).found, 43).empty());

  // The metrics file.
  EXPECT_EQ(Series(prom_, "vantorel_path_up" + Target("10.9.0.2")), "1");
  EXPECT_EQ(Series(prom_, "vantorel_path_up" + Target("198.51.100.5")), "0");
  EXPECT_EQ(Series(prom_, "vantorel_path_down_since_seconds" + Target("10.9.0.2")), "0");
  EXPECT_GT(std::stod(Series(prom_, "vantorel_path_down_since_seconds" + Target("198.51.100.5"))), 1.6e9);
  EXPECT_GT(std::stod(Series(prom_, "vantorel_path_rtt_seconds" + Target("10.9.0.2"))), 0);
  EXPECT_GE(std::stol(Series(prom_, "vantorel_path_failures_total{target=\"198.51.100.5\",cause=\"not_sent\"}")), 3);
  EXPECT_NE(Series(prom_, "vantorel_path_failures_total{target=\"203.0.113.5\",cause=\"nftables\"}"), "");
  EXPECT_EQ(Series(prom_, "vantorel_findings{module=\"ModPathDown\",level=\"error\"}"), std::to_string(down.size()));

  // The error log: each target down at the start ("no route", before the
  // network existed), then once more for its new cause, never again
  // while the cause stays.
  const std::string today = Today();
  auto errors = [&] { return LogMessages(d_.DailyLog("error_" + today + ".log"), today); };
  auto count = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::count(lines.begin(), lines.end(), text);
  };
  EXPECT_EQ(count(errors(), "path to 198.51.100.5 down: no route"), 1);
  EXPECT_EQ(count(errors(), "path to 198.51.100.5 down: blackhole route"), 1);
  EXPECT_EQ(count(errors(), "path to 10.9.0.2 down: no route"), 1);
  for (const std::string& line : errors()) EXPECT_TRUE(line.rfind("path to 10.9.0.2 ", 0) != 0 || line.ends_with("no route")) << line;
  const std::vector<std::string> info = LogMessages(d_.DailyLog("info_" + today + ".log"), today);
  EXPECT_EQ(count(info, "path to 10.9.0.2 up again after 5 s"), 1) << testing::PrintToString(info);

  // A new cause in the same episode: one more line, and the episode's
  // start stays.
  InDaemonNet(d_, "ip route replace prohibit 198.51.100.5/32");
  ASSERT_TRUE(WaitUntil([&] { return count(errors(), "path to 198.51.100.5 down: prohibit route") == 1; },
                        std::chrono::seconds(15)));
  const std::string sinceText = down[0].substr(0, down[0].rfind(": "));
  EXPECT_EQ(Details(CallPaths(ch, 1).found, 43)[0], sinceText + ": prohibit route");

  // The route goes: the path answers, and the info log says after how long.
  InDaemonNet(d_, "ip route del 198.51.100.5/32");
  const std::regex upAgain(R"(path to 198\.51\.100\.5 up again after (\d+) s)");
  // The seconds are copied out of the match: the lines it points into end
  // with each read of the log.
  std::string upSeconds;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : LogMessages(d_.DailyLog("info_" + today + ".log"), today)) {
          std::smatch m;
          if (std::regex_match(line, m, upAgain)) {
            upSeconds = m[1];
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(15)));
  EXPECT_GE(std::stoi(upSeconds), 15);
  EXPECT_EQ(Details(CallPaths(ch, 4).found, 45).size(), 3u);

  // The history call shows the same lines.
  HistoryResult history = CheckHistoryLog(ch, 4, today);
  std::string joined;
  for (const std::string& p : history.pieces) joined += p;
  EXPECT_NE(joined.find("path to 198.51.100.5 up again after"), std::string::npos);

  // It stops within a round's wait, and cleanly.
  ASSERT_TRUE(d_.Signal(SIGUSR1));
  EXPECT_EQ(d_.Wait(std::chrono::seconds(15)), 0);
}

// Settings read at the start: bad entries and those past 64 skipped with
// a line each in the self log, an interval out of range taken as 30 s; the
// first round comes at once.
TEST_F(WatchTest, SettingsWithBadEntries) {
  std::string list = "bogus, fe80::1, 10.0.0.1, 10.0.0.1";
  for (int i = 2; i <= 66; i++) list += ", 10.0.0." + std::to_string(i);
  prom_ = ExportDir(d_) + "/vantorel.prom";
  DaemonOptions o;
  o.config = QuietConfig({{"watch", list}, {"watchinterval", "3601"}, {"textfile", prom_}});
  ASSERT_TRUE(d_.Start(o));
  auto ch = d_.NewChannel();
  CheckResult paths;
  ASSERT_TRUE(WaitUntil([&] { return (paths = CallPaths(ch, 7)).found.size() == 64; }, std::chrono::seconds(15)))
      << paths.found.size() << d_.SelfLog();
  EXPECT_TRUE(paths.found.front().detail.starts_with("path to 10.0.0.1 down since "));
  EXPECT_TRUE(paths.found.front().detail.ends_with(": no route")) << paths.found.front().detail;
  EXPECT_TRUE(paths.found.back().detail.starts_with("path to 10.0.0.64 down since ")) << paths.found.back().detail;
  const std::string self = d_.SelfLog();
  for (const char* line : {
           "watch entry \"bogus\" skipped: not an IPv4 or IPv6 address",
           "watch entry \"fe80::1\" skipped: a link-local address needs %INTERFACE",
           "watch entry \"10.0.0.1\" skipped: 10.0.0.1 is listed before",
           "watch lists more than 64 addresses: the first 64 are watched, 2 more skipped",
           "watchinterval \"3601\" is not 0 (off) or 5 to 3600 seconds; 30 is used",
       }) {
    EXPECT_EQ(Occurrences(self, line), 1u) << line << "\n" << self;
  }
  // 64 targets, each refused at once: one round, well inside its interval.
  EXPECT_TRUE(WaitUntil([&] { return Probes("10.0.0.64") == 1; })) << ReadFile(prom_);
  ASSERT_TRUE(d_.Signal(SIGUSR1));
  EXPECT_EQ(d_.Wait(std::chrono::seconds(15)), 0);
}

// Across midnight (libfaketime, the wall clock only): a path that went
// down on one day answers on the next, and that day's info log says so;
// Paths still says since when the other one is down.
TEST_F(WatchTest, AcrossMidnight) {
  prom_ = ExportDir(d_) + "/vantorel.prom";
  DaemonOptions o;
  o.config = QuietConfig({{"watch", "198.51.100.5, 10.9.0.2"}, {"watchinterval", "5"}, {"textfile", prom_}});
  o.env = {{"TZ", "UTC"}};
  o.fakeTime = "@2021-03-31 23:59:57";
  ASSERT_TRUE(d_.Start(o));
  // The first round, with nothing but lo: both down.
  ASSERT_TRUE(WaitUntil([&] { return Probes("10.9.0.2") >= 1; })) << d_.SelfLog();
  Peer peer;
  peer.Link(d_, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
  ASSERT_TRUE(WaitUntil([&] { return Probes("10.9.0.2") >= 2; }, std::chrono::seconds(15))) << d_.SelfLog();

  EXPECT_EQ(LogMessages(d_.DailyLog("error_2021-03-31.log"), "2021-03-31"),
            (std::vector<std::string>{"path to 198.51.100.5 down: no route", "path to 10.9.0.2 down: no route"}));
  EXPECT_EQ(LogMessages(d_.DailyLog("info_2021-04-01.log"), "2021-04-01"),
            (std::vector<std::string>{"path to 10.9.0.2 up again after 5 s"}));
  std::vector<std::string> down = Details(CallPaths(d_.NewChannel(), 1).found, 43);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(std::regex_match(down[0], std::regex(R"(path to 198\.51\.100\.5 down since 2021-03-31 23:59:5\d: no route)")))
      << down[0];
}

}  // namespace
}  // namespace e2e
