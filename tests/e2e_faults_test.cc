// Every host tool the daemon runs, broken in turn in every way a tool
// breaks: missing, hanging past its time-out, printing 50 MB of garbage,
// printing NUL and binary bytes, exiting non-zero. For each, a Check still
// answers within its time-outs, no process is left running, descriptors and
// memory come back, the self log names what failed, and the findings of the
// other checks stay as they were.
//
// The daemon's PATH holds only a directory of this test: the tools it may
// break are stand-ins that run the real tool unless told otherwise, the
// rest are links to the real programs, so a removed stand-in is a missing
// tool. Cells run on three daemons at once, each taking whole tools.
//
// VT_E2E_FAULTS=all adds the files read through the same code path as one
// already covered (gc_thresh2, gc_thresh3, nf_conntrack_max).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/e2e_netns.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace e2e {
namespace {

// Module numbers of the findings this test's host shows.
enum : uint32_t {
  kIfDown = 2,
  kSysctlChanged = 4,
  kTcpTwRecycle = 5,
  kNoDefaultRoute = 12,
  kGatewayArpMissing = 14,
  kArpGcThresh1 = 16,
  kArpGcThresh2 = 17,
  kArpFull = 18,
  kConntrackFull = 19,
  kConntrackNearFull = 20,
  kSynQueueFull = 21,
  kSynQueueNearFull = 22,
  kTcOn = 24,
  kIptablesFilter = 32,
};

std::string RealProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  ADD_FAILURE() << name << " is not installed";
  return "/bin/false";
}

enum class Mode { kMissing, kHang, kGarbage, kBinary, kExit };

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kMissing: return "missing";
    case Mode::kHang: return "hangs";
    case Mode::kGarbage: return "50 MB of garbage";
    case Mode::kBinary: return "NUL and binary bytes";
    case Mode::kExit: return "exits 3";
  }
  return "?";
}

constexpr Mode kModes[] = {Mode::kMissing, Mode::kHang, Mode::kGarbage, Mode::kBinary, Mode::kExit};

// One tool, or one file read through cat.
struct Tool {
  std::string name;     // program, or the /proc file that cat reads
  bool catFile;         // a file read through cat
  std::string command;  // how the daemon's errors name it
  std::set<uint32_t> modules;  // the findings of the checks that use it
  // Modes in which its output is data the check reads as it is (a count,
  // a listing that finds nothing), so no failure is there to name.
  std::set<Mode> readAsData;
};

std::vector<Tool> Tools(bool all) {
  std::vector<Tool> tools = {
      {"route", false, "route -n", {kNoDefaultRoute, kGatewayArpMissing}, {}},
      // arp -n | wc -l counts lines, whatever they hold.
      {"arp", false, "arp -n | wc -l", {kArpGcThresh1, kArpGcThresh2, kArpFull, kGatewayArpMissing},
       {Mode::kGarbage, Mode::kBinary}},
      {"iptables", false, "iptables -nvL -t filter", {kIptablesFilter}, {}},
      {"tc", false, "tc qdisc show", {kTcOn}, {}},
      // A device whose ethtool -S lacks the two statistics is normal, and
      // is not asked again that day; lo and tun drivers keep no statistics
      // at all and are not asked again. The namespace has only lo and a
      // veth pair, all asked by the first Check, so a broken ethtool is
      // never run here: what holds is that the other checks are untouched.
      {"ethtool", false, "ethtool -S", {},
       {Mode::kMissing, Mode::kHang, Mode::kGarbage, Mode::kBinary, Mode::kExit}},
      {"sysctl", false, "sysctl -a", {kSysctlChanged, kTcpTwRecycle}, {}},
      // netstat | grep SYN_RECV | wc -l counts what matches: garbage is 0.
      {"netstat", false, "netstat -ant|grep SYN_RECV|wc -l", {kSynQueueFull, kSynQueueNearFull},
       {Mode::kGarbage, Mode::kBinary}},
      // A missing file is the answer of a network namespace without
      // neigh/default: the thresholds are left out, said once, no failure.
      {"/proc/sys/net/ipv4/neigh/default/gc_thresh1", true, "", {kArpGcThresh1, kArpGcThresh2, kArpFull},
       {Mode::kMissing}},
      {"/proc/sys/net/ipv4/tcp_max_syn_backlog", true, "", {kSynQueueFull, kSynQueueNearFull}, {}},
      {"/proc/sys/net/netfilter/nf_conntrack_count", true, "", {kConntrackFull, kConntrackNearFull}, {}},
  };
  if (all) {
    tools.push_back({"/proc/sys/net/ipv4/neigh/default/gc_thresh2", true, "", {kArpGcThresh1, kArpGcThresh2, kArpFull}, {}});
    tools.push_back({"/proc/sys/net/ipv4/neigh/default/gc_thresh3", true, "", {kArpGcThresh1, kArpGcThresh2, kArpFull}, {}});
    tools.push_back({"/proc/sys/net/netfilter/nf_conntrack_max", true, "", {kConntrackFull, kConntrackNearFull}, {}});
  }
  for (Tool& t : tools) {
    // "cat FILE: exit status 1", "FILE: parsing ...": the file names it.
    if (t.catFile) t.command = t.name;
  }
  return tools;
}

// What a broken tool does instead of its work, as a shell body.
std::string Body(Mode m, const std::string& name) {
  switch (m) {
    case Mode::kMissing: return "";  // the stand-in is removed instead
    case Mode::kHang: return "exec sleep 1000";
    case Mode::kGarbage: return "exec head -c 50000000 /dev/urandom";
    case Mode::kBinary:
      return "printf 'Kernel\\000IP\\377\\n\\001\\376 \\033[2J\\r\\n\\000net.x\\000 = \\377\\n'";
    case Mode::kExit: return "echo \"" + name + ": broken\" >&2; exit 3";
  }
  return "";
}

// The daemon's whole PATH: stand-ins for the tools, links for the rest.
class ToolDir {
 public:
  explicit ToolDir(const std::string& root) : dir_(root + "/bin") {
    std::filesystem::create_directories(dir_);
    for (const char* p : {"bash", "sh", "grep", "wc", "sleep", "head"}) {
      std::filesystem::create_symlink(RealProgram(p), dir_ + "/" + p);
    }
    for (const char* t : {"route", "arp", "iptables", "tc", "ethtool", "sysctl", "netstat"}) {
      real_[t] = RealProgram(t);
      Restore(t);
    }
    real_["cat"] = RealProgram("cat");
    Restore("cat");
  }
  const std::string& Dir() const { return dir_; }

  // The stand-in for program runs the real one.
  void Restore(const std::string& program) { Write(program, "", ""); }

  // The program misbehaves; for cat, only when it reads file.
  void Break(const std::string& program, Mode m, const std::string& file = "") {
    if (m == Mode::kMissing && file.empty()) {
      std::filesystem::remove(dir_ + "/" + program);
      return;
    }
    std::string body = Body(m, program);
    if (m == Mode::kMissing) body = "echo \"cat: $1: No such file or directory\" >&2; exit 1";
    Write(program, file, body);
  }

 private:
  void Write(const std::string& program, const std::string& file, const std::string& body) {
    std::string script = "#!" + RealProgram("sh") + "\n";
    if (!body.empty()) {
      if (file.empty()) {
        script += body + "\nexit\n";
      } else {
        script += "if [ \"$1\" = '" + file + "' ]; then\n" + body + "\nexit\nfi\n";
      }
    }
    if (program == "cat") {
      // The files a namespace lacks or the test sets: values that make
      // every number check report.
      script += "case \"$1\" in\n"
                "  */gc_thresh1) echo 0; exit ;;\n"
                "  */gc_thresh2|*/gc_thresh3) echo 1000; exit ;;\n"
                "  */tcp_max_syn_backlog) echo 0; exit ;;\n"
                "  */nf_conntrack_count) echo 9; exit ;;\n"
                "  */nf_conntrack_max) echo 10; exit ;;\n"
                "esac\n";
    }
    script += "exec '" + real_.at(program) + "' \"$@\"\n";
    const std::string path = dir_ + "/" + program;
    const std::string tmp = path + ".new";
    WriteFile(tmp, script);
    ::chmod(tmp.c_str(), 0755);
    std::filesystem::rename(tmp, path);
  }

  std::string dir_;
  std::map<std::string, std::string> real_;
};

size_t RssKb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

using Findings = std::vector<std::pair<uint32_t, std::string>>;

Findings Without(const CheckResult& r, const std::set<uint32_t>& modules) {
  Findings out;
  for (const Found& f : r.found) {
    if (!modules.contains(f.mod)) out.emplace_back(f.mod, f.detail);
  }
  return out;
}

// One cell's figures, for the table printed at the end.
struct Figures {
  std::string tool, mode;
  double seconds = 0;
  long rssBrokenKb = 0, rssAfterKb = 0;  // against the daemon's baseline
  int fdsAfter = 0;                      // against the baseline
  bool named = false;
};

// A daemon with every check on (an hour apart, so only the calls' refreshes
// run them) on a host that gives most checks a finding.
class FaultHost {
 public:
  FaultHost() : tools_(d_.Root()) {}

  testing::AssertionResult Start() {
    DaemonOptions o;
    o.config = QuietConfig({{"interface", "3600"}, {"sysctl", "3600"}, {"ethtool", "3600"},
                            {"arp", "3600"}, {"route", "3600"}, {"iptables", "3600"},
                            {"nf_conntrack", "3600"}, {"tcp_syn", "3600"},
                            {"netdev_max_backlog", "3600"}, {"tc", "3600"}});
    o.sysctlDefault = "net.ipv4.ip_forward = 1\nnet.ipv4.tcp_tw_recycle = 0\n";
    o.fakeBinDir = tools_.Dir();
    o.fakeBinOnly = true;
    if (auto started = d_.Start(o); !started) return started;
    // A link down, a qdisc and a DROP rule that has dropped a packet.
    ShellResult r = ShellInNetns(d_.Pid(),
                                 "set -e\n"
                                 "ip link add v0 type veth peer name v1\n"
                                 "tc qdisc add dev lo root handle 1: tbf rate 1mbit burst 10kb latency 50ms\n"
                                 "iptables -A OUTPUT -d 127.0.0.9 -j DROP\n"
                                 "bash -c 'echo x > /dev/udp/127.0.0.9/9' 2>/dev/null || true\n");
    if (r.status != 0) return testing::AssertionFailure() << r.out;
    channel_ = d_.NewChannel();
    baseline_ = CallCheck(channel_, 7);
    if (!baseline_.status.ok()) return testing::AssertionFailure() << baseline_.status.error_message();
    // Again, for what gRPC sets up on the first call only.
    baseline_ = CallCheck(channel_, 7);
    fds_ = d_.FdCount();
    rssKb_ = RssKb(d_.Pid());
    return testing::AssertionSuccess();
  }

  const CheckResult& Baseline() const { return baseline_; }
  std::string SelfLog() const { return d_.SelfLog(); }

  Figures Cell(const Tool& tool, Mode mode) {
    Figures fig{tool.catFile ? "cat " + tool.name : tool.name, ModeName(mode)};
    SCOPED_TRACE(fig.tool + " " + fig.mode);
    const std::string program = tool.catFile ? "cat" : tool.name;
    const size_t logBefore = d_.SelfLog().size();
    tools_.Break(program, mode, tool.catFile ? tool.name : "");

    const auto start = std::chrono::steady_clock::now();
    CheckResult broken = CallCheck(channel_, 7);
    fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fig.rssBrokenKb = static_cast<long>(RssKb(d_.Pid())) - static_cast<long>(rssKb_);
    EXPECT_TRUE(broken.status.ok()) << broken.status.error_message();
    // With one tool hanging, the slowest is tc: two runs of 5 s in one
    // pass (iptables waits out its 8 s once; Check does not run a listing
    // that just timed out again); the rest is room for a loaded machine.
    EXPECT_LT(fig.seconds, 25.0);
    EXPECT_EQ(Without(broken, tool.modules), Without(baseline_, tool.modules))
        << "another check's findings changed";
    EXPECT_TRUE(WaitUntil([&] { return Descendants(d_.Pid()).empty(); }, 3s))
        << testing::PrintToString(Descendants(d_.Pid()));

    const std::string added = d_.SelfLog().substr(std::min(logBefore, d_.SelfLog().size()));
    fig.named = added.find(tool.command) != std::string::npos;
    if (!tool.readAsData.contains(mode)) {
      EXPECT_TRUE(fig.named) << added;
    }
    EXPECT_EQ(added.find('\0'), std::string::npos) << "raw bytes in the self log";
    EXPECT_EQ(added.find("\x1b["), std::string::npos) << "raw bytes in the self log";

    tools_.Restore(program);
    CheckResult again = CallCheck(channel_, 7);
    EXPECT_TRUE(again.status.ok());
    EXPECT_EQ(Without(again, {}), Without(baseline_, {})) << "not back after the tool was restored";
    fig.fdsAfter = d_.FdCount() - fds_;
    EXPECT_LE(fig.fdsAfter, 0) << "descriptors grew";
    fig.rssAfterKb = static_cast<long>(RssKb(d_.Pid())) - static_cast<long>(rssKb_);
    // A sanitizer's allocator holds freed memory in quarantine on purpose,
    // so the figure only means something in a plain build.
    if (!kSanitized) {
      EXPECT_LT(fig.rssAfterKb, 8 * 1024) << "memory did not come back";
    }
    return fig;
  }

  void Stop() {
    channel_.reset();
    d_.Signal(SIGUSR1);
    EXPECT_EQ(d_.Wait(), 0);
  }

 private:
  Daemon d_;
  ToolDir tools_;
  std::shared_ptr<grpc::Channel> channel_;
  CheckResult baseline_;
  int fds_ = 0;
  size_t rssKb_ = 0;
};

TEST(Faults, EveryToolBrokenEveryWay) {
  const char* env = std::getenv("VT_E2E_FAULTS");
  const std::vector<Tool> tools = Tools(env != nullptr && std::string(env) == "all");
  constexpr size_t kDaemons = 3;
  std::mutex mu;
  std::vector<Figures> figures;
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kDaemons; k++) {
    threads.emplace_back([&, k] {
      FaultHost host;
      {
        auto started = host.Start();
        ASSERT_TRUE(started);
      }
      // The host gives findings of most checks, so "unchanged" means something.
      std::set<uint32_t> seen;
      for (const Found& f : host.Baseline().found) seen.insert(f.mod);
      for (uint32_t mod : {kIfDown, kSysctlChanged, kNoDefaultRoute, kArpGcThresh1, kConntrackNearFull,
                           kSynQueueFull, kTcOn, kIptablesFilter}) {
        EXPECT_TRUE(seen.contains(mod)) << "no finding of module " << mod << "\n" << host.SelfLog();
      }
      for (size_t i = k; i < tools.size(); i += kDaemons) {
        for (Mode m : kModes) {
          Figures f = host.Cell(tools[i], m);
          std::lock_guard lock(mu);
          figures.push_back(f);
        }
      }
      host.Stop();
    });
  }
  for (std::thread& t : threads) t.join();

  std::sort(figures.begin(), figures.end(),
            [](const Figures& a, const Figures& b) { return std::tie(a.tool, a.mode) < std::tie(b.tool, b.mode); });
  std::ostringstream table;
  table << "tool | fault | Check s | RSS broken MB | RSS after MB | fds after | named\n";
  for (const Figures& f : figures) {
    char line[256];
    std::snprintf(line, sizeof line, "%s | %s | %.1f | %+.1f | %+.1f | %+d | %s\n", f.tool.c_str(),
                  f.mode.c_str(), f.seconds, f.rssBrokenKb / 1024.0, f.rssAfterKb / 1024.0, f.fdsAfter,
                  f.named ? "yes" : "no");
    table << line;
  }
  std::printf("%s", table.str().c_str());
}

}  // namespace
}  // namespace e2e
