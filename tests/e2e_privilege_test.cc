// The daemon with only the capabilities the service unit grants: under the
// unit's own bounding set (read from the unit file, with no_new_privs, as
// systemd starts it) every check finds what it finds with all of root's,
// on a namespace with real drop rules, a qdisc, routes, neighbours and a
// peer; started by hand it holds itself to that set, or refuses to start
// where it cannot; and its socket is refused, by the kernel, to a caller
// outside its group.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "tests/e2e_net.h"

namespace e2e {
namespace {

// The socket's group, as this test's group file names it inside the
// daemon's mount namespace.
constexpr gid_t kSocketGid = 4242;

// The unit's CapabilityBoundingSet= in setpriv's spelling:
// "-all,+net_admin,+net_raw,...".
std::string UnitBoundingSet() {
  std::ifstream in(VT_SOURCE_DIR "/etc/systemd/vantoreld.service");
  std::string set = "-all";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("CapabilityBoundingSet=")) continue;
    std::istringstream words(line.substr(line.find('=') + 1));
    for (std::string w; words >> w;) {
      std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
      set += ",+" + w.substr(w.starts_with("cap_") ? 4 : 0);
    }
  }
  EXPECT_NE(set, "-all") << "no CapabilityBoundingSet= in the unit";
  return set;
}

// The same capabilities as a mask, the way /proc/PID/status prints it.
std::string UnitMask() {
  ShellResult r = RunShell("setpriv --bounding-set " + UnitBoundingSet() +
                           " sh -c 'grep ^CapBnd: /proc/self/status | cut -f2'");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out.substr(0, r.out.find('\n'));
}

// How the daemon is started: a group file that names its socket's group
// is mounted over /etc/group, then the daemon runs under `more` with the
// unit's UMask=0077.
std::vector<std::string> Wrapper(const Daemon& d, const std::vector<std::string>& more) {
  std::string groups = d.Root() + "/group";
  WriteFile(groups, ReadFile("/etc/group") + "vantorel:x:" + std::to_string(kSocketGid) + ":\n");
  std::vector<std::string> w = {"sh", "-c", "mount --bind \"$0\" /etc/group && umask 077 && exec \"$@\"", groups};
  w.insert(w.end(), more.begin(), more.end());
  return w;
}

// The lines of the daemon's /proc/PID/status about its privileges.
std::string Privileges(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
      if (line.starts_with(key)) out += line + "\n";
    }
  }
  return out;
}

std::string WantPrivileges(const std::string& mask) {
  return "CapPrm:\t" + mask + "\nCapEff:\t" + mask + "\nCapBnd:\t" + mask +
         "\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";
}

// Texts in a self log that mean something was refused for want of a
// privilege.
void ExpectNoPermissionError(const std::string& log) {
  std::string lower = log;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* refused : {"permission denied", "operation not permitted", "eperm", "eacces"}) {
    EXPECT_EQ(lower.find(refused), std::string::npos) << refused << " in the self log:\n" << log;
  }
}

// Node_exporter's user on Debian, or nobody where it is missing.
uid_t TextfileOwner() {
  struct passwd* p = ::getpwnam("prometheus");
  return p != nullptr ? p->pw_uid : 65534;
}

// The daemon's namespace, joined to a peer (10.9.0.2) by a veth pair with
// fixed addresses: drop rules with counters, one of them for the peer's
// pings, which the peer then sends (three, dropped); a qdisc; a gateway
// route and a blackhole; a permanent neighbour and the peer's, learnt from
// its ARP request; a root-only sysctl key set to a known value that the
// expected values do not hold.
void BuildHost(const Daemon& d, const Peer& peer) {
  InDaemonNet(d,
              "ip link add v0 address 02:00:00:00:00:01 type veth peer name v1 address 02:00:00:00:00:02 netns " +
                  peer.Name() +
                  "\n"
                  "ip addr add 10.9.0.1/24 dev v0\n"
                  "ip link set v0 up\n"
                  "tc qdisc add dev v0 root handle 20: tbf rate 1mbit burst 10kb latency 50ms\n"
                  "ip route add 198.51.100.0/24 via 10.9.0.2\n"
                  "ip route add blackhole 203.0.113.0/24\n"
                  "ip neigh add 10.9.0.3 lladdr 02:00:00:00:00:03 dev v0 nud permanent\n"
                  "sysctl -qw net.ipv4.tcp_fastopen_key=11111111-22222222-33333333-44444444\n"
                  "printf '%s\\n' '*filter' ':INPUT ACCEPT [120:9800]' ':FORWARD DROP [7:420]' "
                  "'[5:300] -A INPUT -s 172.16.0.0/12 -j DROP' '[0:0] -A INPUT -s 10.9.0.2 -p icmp -j DROP' "
                  "'[2:120] -A FORWARD -d 192.0.2.0/24 -j DROP' COMMIT | iptables-restore --counters\n");
  peer.Run("ip link set v1 up && ip addr add 10.9.0.2/24 dev v1");
  int fd = peer.RawIcmpSocket();
  for (uint16_t seq = 1; seq <= 3; seq++) SendEchoRequest(fd, Ip("10.9.0.1"), seq);
  ::close(fd);
  // The first word of the rule's line is its packet count.
  EXPECT_TRUE(WaitUntil([&] {
    return InDaemonNet(d, "iptables -nvxL INPUT | awk '/10.9.0.2/ { print $1 }'") == "3\n";
  })) << InDaemonNet(d, "iptables -nvxL INPUT");
}

DaemonOptions HostOptions(const Daemon& d) {
  DaemonOptions o;
  std::map<std::string, std::string> every;
  for (const char* check : {"interface", "sysctl", "ethtool", "arp", "iptables", "nf_conntrack", "route", "tcp_syn",
                            "netdev_max_backlog", "tc"}) {
    every[check] = "3600";
  }
  every["textfile"] = "/var/log/prom/node-exporter/vantorel.prom";
  o.config = QuietConfig(every);
  o.sysctlDefault = kQuietSysctlDefault + "net.ipv4.tcp_fastopen_key = 00000000-00000000-00000000-00000000\n";
  o.env = {{"TZ", "UTC"}};
  // node_exporter's textfile directory as Debian makes it: root's, in a
  // directory of the user prometheus (/var/lib/prometheus).
  std::string prom = d.VarLogDir() + "/prom";
  std::filesystem::create_directory(prom);
  EXPECT_EQ(::chown(prom.c_str(), TextfileOwner(), TextfileOwner()), 0);
  std::filesystem::create_directory(prom + "/node-exporter");
  EXPECT_EQ(::chmod((prom + "/node-exporter").c_str(), 0755), 0);
  return o;
}

struct Outcome {
  std::vector<Found> check;
  std::vector<Found> detect;
  std::vector<Found> explain;
};

// Starts a daemon with options, builds the host beside it, and asks.
Outcome Ask(Daemon& d, DaemonOptions o) {
  Peer peer;
  Outcome out;
  EXPECT_TRUE(d.Start(o));
  if (d.Pid() <= 0) return out;
  BuildHost(d, peer);
  auto ch = d.NewChannel();
  CheckResult c = CallCheck(ch, 7);
  EXPECT_TRUE(c.status.ok()) << c.status.error_message();
  out.check = c.found;
  DetectResult r = CallDetect(ch, Ip("10.9.0.2"));
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  out.detect = r.found;
  // Explain mode: the kernel's route, its drop of the peer's reply (the
  // INPUT rule above), and the rules nft lists; tracing the drop is what
  // CAP_BPF and CAP_PERFMON are granted for.
  DetectResult e = CallDetect(ch, Ip("10.9.0.2"), true);
  EXPECT_TRUE(e.status.ok()) << e.status.error_message();
  out.explain = e.found;

  // The metrics file, in node_exporter's textfile directory, for node_exporter
  // to read.
  std::string metrics = d.VarLogDir() + "/prom/node-exporter/vantorel.prom";
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(metrics); })) << d.SelfLog();
  struct stat st {};
  EXPECT_EQ(::stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(ReadFile(metrics).find("vantorel_"), std::string::npos);
  return out;
}

TEST(LeastPrivilege, UnderTheUnitsCapabilitiesTheChecksFindWhatFullRootFinds) {
  Daemon full;
  DaemonOptions o = HostOptions(full);
  o.env.emplace_back("VANTORELD_KEEP_CAPABILITIES", "1");
  o.wrapper = Wrapper(full, {});
  Outcome want = Ask(full, o);
  ASSERT_FALSE(want.check.empty());
  ExpectNoPermissionError(full.SelfLog());

  Daemon held;
  o = HostOptions(held);
  o.wrapper = Wrapper(held, {"setpriv", "--groups", std::to_string(kSocketGid), "--bounding-set", UnitBoundingSet(),
                             "--no-new-privs", "--"});
  Outcome got = Ask(held, o);
  EXPECT_EQ(Privileges(held.Pid()), WantPrivileges(UnitMask()));
  EXPECT_EQ(got.check, want.check);
  EXPECT_EQ(got.detect, want.detect);
  EXPECT_EQ(got.explain, want.explain);
  // The tracer ran under the unit's set: the probe's reply, dropped by the
  // INPUT rule, is named with the kernel's reason.
  bool traced = false;
  for (const Found& f : got.explain) {
    if (f.mod == 33 && f.detail.starts_with("kernel dropped the echo reply from 10.9.0.2: NETFILTER_DROP in ")) {
      traced = true;
    }
  }
  EXPECT_TRUE(traced) << held.SelfLog();
  ExpectNoPermissionError(held.SelfLog());
  for (Daemon* d : {&full, &held}) {
    ASSERT_TRUE(d->Signal(SIGUSR1));
    EXPECT_EQ(d->Wait(), 0);
  }
}

// Connects to path as uid and gid 65534 with the supplementary groups
// given, in a child process; 0 or the errno of connect.
int ConnectAsNobody(const std::string& path, const std::vector<gid_t>& groups) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the test has other threads.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(255);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LeastPrivilege, AHandStartedDaemonHoldsItselfToTheUnitsSetAndItsSocketToItsGroup) {
  Daemon d;
  DaemonOptions o;
  o.wrapper = Wrapper(d, {});
  ASSERT_TRUE(d.Start(o));
  EXPECT_EQ(Privileges(d.Pid()), WantPrivileges(UnitMask()));

  struct stat st {};
  ASSERT_EQ(::stat(d.SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kSocketGid);

  // Only the socket's own mode stands in the way: its directories are open.
  ASSERT_EQ(::chmod(d.Root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(d.RunDir().c_str(), 0711), 0);
  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    int want;
  };
  const Case cases[] = {
      {"a member of the group", {kSocketGid}, 0},
      {"outside the group", {}, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectAsNobody(d.SocketPath(), c.groups), c.want);
  }
  ExpectNoPermissionError(d.SelfLog());
  ASSERT_TRUE(d.Signal(SIGUSR1));
  EXPECT_EQ(d.Wait(), 0);
}

// Started without CAP_SETPCAP in its bounding set, as some container
// runtimes and drop-ins leave it, the daemon cannot drop the rest from that
// set: it refuses to start, saying why, rather than serve with every other
// capability of root. Told to keep its capabilities, it starts with them.
TEST(LeastPrivilege, ADaemonThatCannotDropToItsSetRefusesToStart) {
  Daemon refused;
  DaemonOptions o;
  o.wrapper = Wrapper(refused, {"setpriv", "--bounding-set", "-setpcap", "--"});
  ASSERT_TRUE(refused.Spawn(o));
  EXPECT_EQ(refused.Wait(), 10) << refused.SelfLog();
  const std::string log = refused.SelfLog();
  EXPECT_NE(log.find("capabilities: cannot keep only CAP_NET_ADMIN CAP_NET_RAW CAP_BPF CAP_PERFMON: "
                     "drop capability 0 from the bounding set: Operation not permitted; still held: bounding set "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; refusing to start (VANTORELD_KEEP_CAPABILITIES set keeps every capability)\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(refused.SocketPath()));

  Daemon kept;
  o.wrapper = Wrapper(kept, {"setpriv", "--bounding-set", "-setpcap", "--"});
  o.env = {{"VANTORELD_KEEP_CAPABILITIES", "1"}};
  ASSERT_TRUE(kept.Start(o));
  EXPECT_TRUE(RpFilter(kept.NewChannel(), 10s).status.ok());
  // Nothing dropped: no_new_privs was never set.
  EXPECT_NE(Privileges(kept.Pid()).find("NoNewPrivs:\t0\n"), std::string::npos) << Privileges(kept.Pid());
  ASSERT_TRUE(kept.Signal(SIGUSR1));
  EXPECT_EQ(kept.Wait(), 0);
}

}  // namespace
}  // namespace e2e
