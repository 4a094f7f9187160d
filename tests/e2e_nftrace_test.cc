// The nftables finding of an explained Detect (36) through the real daemon,
// against the kernel's own account: for each rule set built in the daemon's
// namespace, `nft monitor trace` runs beside the call and names the rule or
// chain policy whose verdict dropped the probe, and 36 must name the same;
// where the probe gets its reply there is none. After every call no table
// of the daemon's is left.
#include <spawn.h>

#include <regex>

#include "tests/e2e_net.h"

namespace e2e {
namespace {

DaemonOptions Options(bool nfttrace = true) {
  DaemonOptions o;
  o.config = QuietConfig({{"route", "3600"},
                          {"sysctl", "3600"},
                          {"iptables", "3600"},
                          {"nfttrace", nfttrace ? "true" : "false"}});
  o.sysctlDefault = "net.ipv4.conf.all.rp_filter = 0\n";
  return o;
}

// `nft monitor trace` in the daemon's namespace while it lives; Stop gives
// what it printed.
class TraceMonitor {
 public:
  TraceMonitor(const Daemon& d, const std::string& file) : file_(file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string pid = std::to_string(d.Pid());
    const char* argv[] = {"nsenter", "-t", pid.c_str(), "-n", "nft", "monitor", "trace", nullptr};
    if (::posix_spawnp(&pid_, "nsenter", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Subscribed once it has read the rule set it prints from.
    std::this_thread::sleep_for(400ms);
  }
  ~TraceMonitor() { Stop(); }

  std::string Stop() {
    if (pid_ > 0) {
      std::this_thread::sleep_for(100ms);
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return ReadFile(file_);
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
};

// The findings 36 that the monitor's lines call for: each drop verdict or
// policy drop outside the daemon's own tables, the rule as the monitor
// prints it with each counter's numbers left out.
std::vector<std::string> Expected(const std::string& monitor) {
  static const std::regex line(R"(^trace id \S+ (\S+) (\S+) (\S+) (rule (.*) \(verdict drop\)|policy drop)\s*$)");
  static const std::regex counter(R"(counter packets \d+ bytes \d+)");
  std::vector<std::string> out;
  std::istringstream in(monitor);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, line) || m[2].str().starts_with("vantoreld_probe_")) continue;
    std::string what = m[5].matched ? std::regex_replace(m[5].str(), counter, "counter") : "policy drop";
    std::string f = "nft table " + m[1].str() + " " + m[2].str() + " chain " + m[3].str() + ": " + what;
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// The 36 findings of found, each without its "(packets N)", which must be
// there (and at least 1) exactly when the rule has a counter.
std::vector<std::string> NftFindings(const std::vector<Found>& found) {
  static const std::regex packets(R"( \(packets (\d+)\)$)");
  std::vector<std::string> out;
  for (const Found& f : found) {
    if (f.mod != 36) continue;
    std::smatch m;
    std::string text = f.detail;
    if (std::regex_search(text, m, packets)) {
      EXPECT_GE(std::stoul(m[1].str()), 1u) << text;
      text = m.prefix().str();
      EXPECT_NE(text.find(" counter"), std::string::npos) << f.detail;
    } else {
      EXPECT_TRUE(text.find(" counter") == std::string::npos || text.find("counter name") != std::string::npos)
          << "a counter without its packets: " << f.detail;
    }
    out.push_back(text);
  }
  return out;
}

class NftraceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(true); }
  void Start(bool nfttrace) {
    ASSERT_TRUE(d_.Start(Options(nfttrace)));
    std::string mac = peer_.Link(d_, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
    InDaemonNet(d_, "ip neigh replace 10.9.0.2 lladdr " + mac + " dev vd0 nud permanent");
    channel_ = d_.NewChannel();
  }
  void Rules(const std::string& setup) {
    InDaemonNet(d_, "nft flush ruleset\n" + setup);
  }
  // No table of the daemon's in `nft list tables`.
  void NoTableLeft() {
    std::string tables = InDaemonNet(d_, "nft list tables");
    EXPECT_EQ(tables.find("vantoreld_probe_"), std::string::npos) << tables;
  }

  Daemon d_;
  Peer peer_;
  std::shared_ptr<grpc::Channel> channel_;
};

const std::string kTable = "table inet vt {\n";
const std::string kOutput = "  chain output { type filter hook output priority 0; policy accept;\n";
const std::string kInput = "  chain input { type filter hook input priority 0; policy accept;\n";

TEST_F(NftraceTest, TheVerdictTheKernelTraced) {
  struct Row {
    const char* name;
    std::string setup;  // nft -f - text, or a shell script when it starts with "!"
    bool dropped;       // 36 expected, as the monitor names it; else a reply and no 36
  };
  const Row rows[] = {
      {"a verdict map", kTable + kOutput + "    ip daddr vmap { 10.9.0.2 : drop }\n  }\n}\n", true},
      {"an anonymous concatenation",
       kTable + kOutput + "    ip daddr . icmp type { 10.9.0.2 . echo-request } counter drop\n  }\n}\n", true},
      {"a named concatenation",
       kTable + "  set pairs { type ipv4_addr . icmp_type; elements = { 10.9.0.2 . echo-request } }\n" + kOutput +
           "    ip daddr . icmp type @pairs drop\n  }\n}\n",
       true},
      {"jump to a plain drop",
       kTable + "  chain c2 {\n    drop\n  }\n" + kOutput + "    ip daddr 10.9.0.2 jump c2\n  }\n}\n", true},
      {"goto a plain drop",
       kTable + "  chain c2 {\n    counter drop\n  }\n" + kOutput + "    ip daddr 10.9.0.2 goto c2\n  }\n}\n", true},
      {"no address match", kTable + kOutput + "    icmp type echo-request drop\n  }\n}\n", true},
      {"a chain's policy",
       kTable + "  chain output { type filter hook output priority 0; policy drop;\n"
                "    ip daddr != 10.9.0.2 accept\n  }\n}\n",
       true},
      {"a reply dropped in input",
       kTable + kInput + "    ip saddr 10.9.0.2 icmp type echo-reply counter drop\n  }\n}\n", true},
      {"a named counter", kTable + "  counter probes { }\n" + kOutput + "    ip daddr 10.9.0.2 counter name \"probes\" reject\n  }\n}\n", true},
      {"iptables-nft rules", "!iptables-nft -A OUTPUT -d 10.9.0.0/24 -p icmp -j DROP", true},
      {"two address matches, one excluding A",
       kTable + kOutput + "    ip daddr 10.9.0.0/24 ip daddr != 10.9.0.2 drop\n  }\n}\n", false},
      {"another source address", kTable + kOutput + "    ip saddr 10.9.0.77 ip daddr 10.9.0.2 drop\n  }\n}\n", false},
      {"after an identical accept",
       kTable + kOutput + "    ip daddr 10.9.0.2 accept\n    ip daddr 10.9.0.2 drop\n  }\n}\n", false},
      {"an unreferenced chain", kTable + "  chain c2 {\n    ip daddr 10.9.0.2 drop\n  }\n" + kOutput + "  }\n}\n", false},
      {"a dormant table", "table inet vt {\n  flags dormant;\n" + kOutput + "    ip daddr 10.9.0.2 drop\n  }\n}\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.setup.starts_with("!")) {
      Rules(row.setup.substr(1));
    } else {
      Rules("nft -f - <<'EOF'\n" + row.setup + "EOF");
    }
    TraceMonitor monitor(d_, d_.Root() + "/monitor.txt");
    DetectResult r = CallDetect(channel_, Ip("10.9.0.2"), true);
    const std::string traced = monitor.Stop();
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    std::vector<uint32_t> mods = Mods(r.found);
    if (row.dropped) {
      std::vector<std::string> want = Expected(traced);
      ASSERT_EQ(want.size(), 1u) << traced;
      EXPECT_EQ(NftFindings(r.found), want) << traced;
      EXPECT_EQ(std::count(mods.begin(), mods.end(), 36u), 1) << testing::PrintToString(r.found);
      EXPECT_EQ(mods.back(), 36u);
    } else {
      EXPECT_NE(std::find(mods.begin(), mods.end(), 28u), mods.end()) << testing::PrintToString(r.found);
      EXPECT_TRUE(NftFindings(r.found).empty()) << testing::PrintToString(r.found);
      EXPECT_TRUE(Expected(traced).empty()) << traced;
    }
    NoTableLeft();
  }
}

// Sixteen calls at once, each probe dropped by the same rule: each call
// names the rule once (its own packet, not the others'), and no table is
// left. A call given up by its caller leaves none either.
TEST_F(NftraceTest, CallsAtOnceAndCancelled) {
  Rules("nft -f - <<'EOF'\n" + kTable + kOutput + "    ip daddr 10.9.0.2 counter drop\n  }\n" + kInput +
        "    ip saddr 10.9.0.3 icmp type echo-reply drop\n  }\n}\nEOF");
  std::vector<DetectResult> results(16);
  std::vector<std::thread> calls;
  for (DetectResult& r : results) {
    calls.emplace_back([&r, this] { r = CallDetect(d_.NewChannel(), Ip("10.9.0.2"), true); });
  }
  for (std::thread& t : calls) t.join();
  for (const DetectResult& r : results) {
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(NftFindings(r.found),
              (std::vector<std::string>{"nft table inet vt chain output: ip daddr 10.9.0.2 counter drop"}));
  }
  NoTableLeft();

  // 10.9.0.3 answers nothing: the probe waits its 4 s; the caller gives up
  // after half a second.
  {
    auto stub = rpc::Vt::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
    rpc::DetectMsg msg;
    msg.set_dip(Ip("10.9.0.3"));
    msg.set_explain(true);
    auto reader = stub->Detect(&ctx, msg);
    rpc::Response resp;
    while (reader->Read(&resp)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  std::string tables;
  EXPECT_TRUE(WaitUntil(
      [&] {
        tables = InDaemonNet(d_, "nft list tables");
        return tables.find("vantoreld_probe_") == std::string::npos;
      },
      10s))
      << tables;
}

// With nfttrace = false the daemon adds no table, so nothing traces the
// probe and no 36 is sent.
TEST(NftraceOff, NoTableAndNoFinding) {
  Daemon d;
  Peer peer;
  ASSERT_TRUE(d.Start(Options(false)));
  std::string mac = peer.Link(d, "vd0", "10.9.0.1/24", "vp0", "10.9.0.2/24");
  InDaemonNet(d, "ip neigh replace 10.9.0.2 lladdr " + mac + " dev vd0 nud permanent\n"
                 "nft add table inet vt\n"
                 "nft add chain inet vt output '{ type filter hook output priority 0; }'\n"
                 "nft add rule inet vt output ip daddr 10.9.0.2 drop");
  TraceMonitor monitor(d, d.Root() + "/monitor.txt");
  DetectResult r = CallDetect(d.NewChannel(), Ip("10.9.0.2"), true);
  EXPECT_EQ(monitor.Stop(), "");
  ASSERT_TRUE(r.status.ok());
  std::vector<uint32_t> mods = Mods(r.found);
  EXPECT_EQ(std::vector<uint32_t>(mods.begin(), mods.begin() + std::min<size_t>(mods.size(), 3)),
            (std::vector<uint32_t>{26, 35, 34}))
      << testing::PrintToString(r.found);
  EXPECT_EQ(std::find(mods.begin(), mods.end(), 36u), mods.end());
}

}  // namespace
}  // namespace e2e
