// Many Check calls at once on both connections of the real daemon: every
// call gets the full, correct stream; afterwards no child process or zombie
// is left, the daemon holds as many descriptors as before, the children saw
// none of its descriptors, and the logs numbered every pass's line in order.
#include <fcntl.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/e2e_checks.h"

namespace e2e {
namespace {

// "fd -> target" for every descriptor pid holds, for failure messages.
std::string Descriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out += it->path().filename().string() + " -> " +
           std::filesystem::read_symlink(it->path(), ec).string() + "\n";
    ec.clear();
  }
  return out;
}

// Descriptors in an `ls -l /proc/self/fd/` listing made by ls in a child
// of the daemon that the daemon should not have passed on: anything above 2
// but ls's own directory and what the daemon itself inherited from this
// test ("fd -> target" in `ours`).
std::vector<std::string> Leaked(const std::string& listing, const std::set<std::string>& ours) {
  static const std::regex own(R"(/proc/[0-9]+/fd)");
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    size_t space = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    std::string target = line.substr(arrow + 4);
    if (fd > 2 && !std::regex_match(target, own) &&
        !ours.contains(std::to_string(fd) + " -> " + target)) {
      out.push_back(line);
    }
  }
  return out;
}

// This process's descriptors that survive exec, as "fd -> target": what
// the daemon inherits from the test through unshare and sh.
std::set<std::string> OurInheritableTargets() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    int fd = std::stoi(it->path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      out.insert(std::to_string(fd) + " -> " +
                 std::filesystem::read_symlink(it->path(), ec).string());
      ec.clear();
    }
  }
  return out;
}

TEST(Soak, ConcurrentChecksLeaveNoChildDescriptorOrLogGap) {
  Daemon d;
  FakeCat cat(d.Root());
  cat.Set("9", "10");
  cat.RecordFds();
  DaemonOptions o;
  // Every check on, an hour apart: after the start-up pass only the calls'
  // refreshes run them.
  o.config = QuietConfig({{"interface", "3600"},
                          {"sysctl", "3600"},
                          {"ethtool", "3600"},
                          {"arp", "3600"},
                          {"route", "3600"},
                          {"iptables", "3600"},
                          {"nf_conntrack", "3600"},
                          {"tcp_syn", "3600"},
                          {"netdev_max_backlog", "3600"},
                          {"tc", "3600"}});
  // One drift: a fresh namespace does not forward.
  o.sysctlDefault = "net.ipv4.ip_forward = 1\nnet.ipv4.tcp_tw_recycle = 0\n";
  o.fakeBinDir = cat.Dir();
  o.procNet = {{"softnet_stat", kSoftnet12}};
  o.env = {{"TZ", "UTC"}};
  const auto ours = OurInheritableTargets();
  ASSERT_TRUE(d.Start(o));
  const pid_t pid = d.Pid();
  ASSERT_GT(pid, 0);

  std::string date;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto dates = DailyLogDates(d.LogDir());
        if (dates["warning"].size() != 1) return false;
        date = *dates["warning"].begin();
        return Lines(d.DailyLog("warning_" + date + ".log")) >= 1;
      },
      10s))
      << d.SelfLog();

  const std::string drift = "sysctl has changed,current sysctl: net.ipv4.ip_forward = 0";
  // The namespace has no route at all, so no default route either.
  const std::vector<Found> want = {{1, 4, drift},
                                   {2, 12, "missing default route"},
                                   {3, 20, ConntrackText(9, 10)},
                                   {4, 23, kBacklog12}};
  std::shared_ptr<grpc::Channel> channels[] = {d.NewChannel(), d.NewChannel()};
  // Warm-up: gRPC makes some of its descriptors on the first call.
  for (auto& ch : channels) {
    CheckResult r = CallCheck(ch, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.found, want);
  }
  const int baseline = d.FdCount();
  const std::string baselineFds = Descriptors(pid);
  ASSERT_GT(baseline, 0);

  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        CheckResult r = CallCheck(channels[t % 2], 7);
        EXPECT_TRUE(r.status.ok())
            << "thread " << t << " call " << i << ": " << r.status.error_message();
        EXPECT_EQ(r.found, want) << "thread " << t << " call " << i;
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every child was reaped before its call returned.
  EXPECT_EQ(Descendants(pid), std::vector<Proc>{});
  EXPECT_EQ(NamespacePeers(pid), std::vector<pid_t>{});
  EXPECT_TRUE(WaitUntil([&] { return d.FdCount() == baseline; }, 5s))
      << "descriptors before (" << baseline << "):\n"
      << baselineFds << "after (" << d.FdCount() << "):\n"
      << Descriptors(pid);

  // Every fake cat listed its descriptors: standard input, output and error
  // only, whatever the other threads were opening meanwhile. Two reads a
  // conntrack pass: the start-up's, the warm-ups' and at least one of the
  // soak (calls that met a pass under way joined it).
  auto listings = cat.FdListings();
  EXPECT_GE(listings.size(), 2u * (1 + 2 + 1));
  for (const auto& [child, listing] : listings) {
    EXPECT_EQ(Leaked(listing, ours), std::vector<std::string>{}) << "child " << child << ":\n"
                                                                 << listing;
  }

  // One line per conntrack pass (start-up, warm-up, soak), numbered without
  // gap or repeat; a call that found a pass under way waited for it
  // instead of running its own, so the soak made at most one pass per
  // call. The backlog total never rose, so it is logged once, however the
  // passes overlapped. The missing default route is logged once, by the
  // start-up pass, in whatever order that pass's threads came.
  std::vector<std::string> logged = LogMessages(d.DailyLog("warning_" + date + ".log"), date);
  auto route = std::find(logged.begin(), logged.end(), "missing default route.");
  ASSERT_NE(route, logged.end());
  logged.erase(route);
  EXPECT_GE(logged.size(), 1u + 2 + 1);
  EXPECT_LE(logged.size(), 1u + 2 + kThreads * kCalls);
  EXPECT_EQ(logged, std::vector<std::string>(logged.size(), ConntrackText(9, 10)));
  EXPECT_EQ(LogMessages(d.DailyLog("error_" + date + ".log"), date),
            std::vector<std::string>{kBacklog12});
  // The drift showed in the first pass and never changed.
  EXPECT_EQ(LogMessages(d.DailyLog("info_" + date + ".log"), date),
            std::vector<std::string>{"sysctl has changed,current sysctl:net.ipv4.ip_forward = 0"});

  for (auto& ch : channels) ch.reset();
  EXPECT_TRUE(d.WaitNoConnections());
}

}  // namespace
}  // namespace e2e
