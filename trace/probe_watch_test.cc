// The watch against the real kernel: two namespaces joined by veth, each
// scenario built with the host's own tools, one echo probe from A with the
// watch started on a thread inside A. Needs root.
#include "trace/probe_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/capabilities.h"
#include "support/logger.h"
#include "trace/kernel.h"
#include "trace/test_netns.h"

namespace trace {
namespace {

using testing::NetnsPair;
using vtlink::KernelDrop;

constexpr uint16_t kId = 0x4242;

class ProbeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (auto ok = CheckTracing(); !ok) GTEST_SKIP() << ok.error();
    ASSERT_TRUE(ns_.ok());
    // The program and its maps, loaded once for the process.
    ASSERT_TRUE(LoadProbeWatch());
    kept_ = BpfDescriptors();
  }
  static int BpfDescriptors();
  NetnsPair ns_;
  int kept_ = 0;
};

// The BPF objects this process holds: programs, maps and links are all
// descriptors ("anon_inode:bpf-prog", ...), and a program stays loaded
// exactly as long as one refers to it.
int ProbeWatchTest::BpfDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("anon_inode:bpf")) n++;
  }
  ::closedir(d);
  return n;
}

struct Probe {
  testing::EchoResult echo;
  std::vector<KernelDrop> drops;
  std::string error;
};

// In namespace ns: run prepare (if given; its text is an error), watch
// (address, kId), send one echo with kId to address, then collect until want
// drops came or wait passed, and a little longer to see that no more come.
// In the calling thread's namespace: the watch start gives, the echo send
// sends, then drops collected until want came or wait passed, and a little
// longer to see that no more come.
Probe WatchAndSend(const std::function<support::Result<std::unique_ptr<vtlink::DropWatch>>()>& start,
                   const std::function<testing::EchoResult()>& send, size_t want, std::chrono::milliseconds wait) {
  Probe p;
  auto watch = start();
  if (!watch) {
    p.error = watch.error().message;
    return p;
  }
  p.echo = send();
  auto end = std::chrono::steady_clock::now() + wait;
  while (p.drops.size() < want && std::chrono::steady_clock::now() < end) {
    for (KernelDrop& d : (*watch)->Collect()) p.drops.push_back(std::move(d));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (KernelDrop& d : (*watch)->Collect()) p.drops.push_back(std::move(d));
  return p;
}

Probe WatchOneProbe(const std::string& ns, uint32_t address, size_t want, std::chrono::milliseconds wait,
                    const std::function<std::string()>& prepare = {}) {
  return NetnsPair::In(ns, [&] {
    if (prepare) {
      Probe p;
      p.error = prepare();
      if (!p.error.empty()) return p;
    }
    return WatchAndSend([&] { return StartProbeWatch(address, kId); },
                        [&] { return testing::SendEcho(address, kId, 1000); }, want, wait);
  });
}

// One row of the drop tables: the namespaces' shaping, the echo's target,
// what the echo came to, and the drops the watch must report, in order.
struct DropRow {
  const char* name;
  std::function<bool(NetnsPair&)> setup;
  const char* address;
  int sendErrno;
  bool replied;
  std::vector<KernelDrop> want;
};

void ExpectProbe(const Probe& p, const DropRow& row) {
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.echo.sendErrno, row.sendErrno);
  EXPECT_EQ(p.echo.replied, row.replied);
  ASSERT_EQ(p.drops.size(), row.want.size());
  for (size_t i = 0; i < row.want.size(); i++) {
    EXPECT_EQ(p.drops[i].reply, row.want[i].reply);
    EXPECT_EQ(p.drops[i].reason, row.want[i].reason);
    EXPECT_EQ(p.drops[i].function, row.want[i].function);
  }
}

TEST_F(ProbeWatchTest, ReportsTheProbesOwnDrops) {
  DropRow rows[] = {
      {"a reply that arrives", [](NetnsPair&) { return true; }, "10.99.0.2", 0, true, {}},
      {"nft OUTPUT drop",
       [](NetnsPair& n) {
         return n.A("nft add table inet t") &&
                n.A("nft add chain inet t o '{ type filter hook output priority 0; }'") &&
                n.A("nft add rule inet t o ip daddr 10.99.0.2 drop");
       },
       "10.99.0.2", EPERM, false, {{false, "NETFILTER_DROP", "nft_do_chain"}}},
      {"INPUT drop of the reply",
       [](NetnsPair& n) {
         return n.A("iptables -A INPUT -s 10.99.0.2 -p icmp --icmp-type echo-reply -j DROP");
       },
       "10.99.0.2", 0, false, {{true, "NETFILTER_DROP", "nft_do_chain"}}},
      {"strict rp_filter, the reply on the other link",
       [](NetnsPair& n) {
         return n.SecondLink() && n.B("sysctl -qw net.ipv4.conf.all.arp_announce=2") &&
                n.B("ip route add 10.99.0.1/32 via 10.99.1.1 dev b1") &&
                n.A("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.a1.rp_filter=1");
       },
       "10.99.0.2", 0, false, {{true, "IP_RPFILTER", "ip_rcv_finish_core"}}},
      {"a multicast group: the host's own looped-back copy is not the request's drop",
       [](NetnsPair& n) { return n.A("ip route add 224.0.0.0/4 dev a0"); }, "224.0.0.1", 0, false, {}},
      {"the peer's own drop is not this namespace's",
       [](NetnsPair& n) { return n.B("iptables -A INPUT -p icmp --icmp-type echo-request -j DROP"); },
       "10.99.0.2", 0, false, {}},
  };
  for (DropRow& row : rows) {
    SCOPED_TRACE(row.name);
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(row.setup(ns));
    Probe p = WatchOneProbe(ns.a(), testing::Addr(row.address), row.want.size(), std::chrono::milliseconds(2000));
    ExpectProbe(p, row);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(BpfDescriptors(), kept_);
}

// In namespace ns: as WatchOneProbe, for an ICMPv6 echo to address.
Probe WatchOneProbe6(const std::string& ns, const char* address, size_t want, std::chrono::milliseconds wait) {
  return NetnsPair::In(ns, [&] {
    return WatchAndSend([&] { return StartProbeWatch6(testing::Addr6(address), kId); },
                        [&] { return testing::SendEcho6(testing::Addr6(address), kId, 1000); }, want, wait);
  });
}

TEST_F(ProbeWatchTest, ReportsTheIpv6ProbesOwnDrops) {
  DropRow rows[] = {
      {"a reply that arrives", [](NetnsPair&) { return true; }, "2001:db8:99::2", 0, true, {}},
      {"nft ip6 output drop",
       [](NetnsPair& n) {
         return n.A("nft add table ip6 t") &&
                n.A("nft add chain ip6 t o '{ type filter hook output priority 0; }'") &&
                n.A("nft add rule ip6 t o ip6 daddr 2001:db8:99::2 drop");
       },
       "2001:db8:99::2", EPERM, false, {{false, "NETFILTER_DROP", "nft_do_chain"}}},
      {"INPUT drop of the reply",
       [](NetnsPair& n) {
         return n.A("ip6tables -A INPUT -s 2001:db8:99::2 -p icmpv6 --icmpv6-type echo-reply -j DROP");
       },
       "2001:db8:99::2", 0, false, {{true, "NETFILTER_DROP", "nft_do_chain"}}},
      {"the reply comes over a link with IPv6 disabled",
       [](NetnsPair& n) {
         // B answers over its second link, to a1's hardware address, where
         // A has IPv6 off.
         return n.SecondLink() && n.A("sysctl -qw net.ipv6.conf.a1.disable_ipv6=1") &&
                n.B("sh -c 'ip -6 neigh add 2001:db8:99::1 dev b1 nud permanent lladdr "
                    "$(ip netns exec " + n.a() + " cat /sys/class/net/a1/address)'") &&
                n.B("ip -6 route add 2001:db8:99::1/128 dev b1");
       },
       "2001:db8:99::2", 0, false, {{true, "IPV6DISABLED", "ip6_rcv_core"}}},
      {"the peer's own drop is not this namespace's",
       [](NetnsPair& n) { return n.B("ip6tables -A INPUT -p icmpv6 --icmpv6-type echo-request -j DROP"); },
       "2001:db8:99::2", 0, false, {}},
  };
  for (DropRow& row : rows) {
    SCOPED_TRACE(row.name);
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.Ipv6());
    ASSERT_TRUE(row.setup(ns));
    Probe p = WatchOneProbe6(ns.a(), row.address, row.want.size(), std::chrono::milliseconds(2000));
    ExpectProbe(p, row);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(BpfDescriptors(), kept_);
}

// An IPv6 neighbour that never answers: the kernel gives up after its
// solicitations, tells the sender "address unreachable" and frees the
// packet it queued without a reason of its own (neighbour discovery's
// error report, where ARP's gives NEIGH_FAILED).
TEST_F(ProbeWatchTest, Ipv6NeighbourThatNeverAnswers) {
  ASSERT_TRUE(ns_.Ipv6());
  Probe p = WatchOneProbe6(ns_.a(), "2001:db8:99::99", 1, std::chrono::seconds(6));
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.drops.size(), 1u);
  EXPECT_FALSE(p.drops[0].reply);
  EXPECT_EQ(p.drops[0].reason, "NOT_SPECIFIED");
  EXPECT_EQ(p.drops[0].function, "neigh_invalidate");
}

// An IPv4 and an IPv6 watch of the same identifier at once: each sees its
// own family's drop only.
TEST_F(ProbeWatchTest, TheFamiliesAreApart) {
  ASSERT_TRUE(ns_.Ipv6());
  ASSERT_TRUE(ns_.A("nft add table inet t"));
  ASSERT_TRUE(ns_.A("nft add chain inet t o '{ type filter hook output priority 0; }'"));
  ASSERT_TRUE(ns_.A("nft add rule inet t o ip6 daddr 2001:db8:99::2 drop"));
  auto counts = NetnsPair::In(ns_.a(), [] {
    auto v6 = StartProbeWatch6(testing::Addr6("2001:db8:99::2"), kId);
    auto v4 = StartProbeWatch(testing::Addr("10.99.0.2"), kId);
    // The IPv4 address in the first 4 bytes of an IPv6 one is another key.
    std::array<uint8_t, 16> lookalike{10, 99, 0, 2};
    auto alike = StartProbeWatch6(lookalike, kId);
    if (!v6 || !v4 || !alike) return std::array<size_t, 3>{99, 99, 99};
    testing::SendEcho6(testing::Addr6("2001:db8:99::2"), kId, 0);
    testing::SendEcho(testing::Addr("10.99.0.2"), kId, 300);
    return std::array<size_t, 3>{(*v6)->Collect().size(), (*v4)->Collect().size(), (*alike)->Collect().size()};
  });
  EXPECT_EQ(counts, (std::array<size_t, 3>{1, 0, 0}));
  EXPECT_EQ(BpfDescriptors(), kept_);
}

// The kernel gives up on the neighbour after its solicitations (3, a second
// apart) and frees the packets queued for it.
TEST_F(ProbeWatchTest, NeighbourThatNeverAnswers) {
  auto start = std::chrono::steady_clock::now();
  Probe p = WatchOneProbe(ns_.a(), testing::Addr("10.99.0.99"), 1, std::chrono::seconds(6));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.drops.size(), 1u);
  EXPECT_FALSE(p.drops[0].reply);
  EXPECT_EQ(p.drops[0].reason, "NEIGH_FAILED");
  EXPECT_EQ(p.drops[0].function, "neigh_invalidate");
  EXPECT_GE(took, std::chrono::milliseconds(2500));
}

// Two probes at once to the same address, told apart by their echo
// identifiers only.
TEST_F(ProbeWatchTest, WatchesOfOtherIdentifiersSeeNothing) {
  ASSERT_TRUE(ns_.A("nft add table inet t"));
  ASSERT_TRUE(ns_.A("nft add chain inet t o '{ type filter hook output priority 0; }'"));
  ASSERT_TRUE(ns_.A("nft add rule inet t o ip daddr 10.99.0.2 drop"));
  auto counts = NetnsPair::In(ns_.a(), [] {
    auto mine = StartProbeWatch(testing::Addr("10.99.0.2"), 0x1111);
    auto other = StartProbeWatch(testing::Addr("10.99.0.2"), 0x2222);
    auto elsewhere = StartProbeWatch(testing::Addr("10.99.0.3"), 0x1111);
    if (!mine || !other || !elsewhere) return std::array<size_t, 4>{99, 99, 99, 0};
    testing::SendEcho(testing::Addr("10.99.0.2"), 0x1111, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The same probe twice at once is refused.
    auto twice = StartProbeWatch(testing::Addr("10.99.0.2"), 0x1111);
    return std::array<size_t, 4>{(*mine)->Collect().size(), (*other)->Collect().size(),
                                 (*elsewhere)->Collect().size(), size_t(twice.has_value())};
  });
  EXPECT_EQ(counts, (std::array<size_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(BpfDescriptors(), kept_);
}

// The calling thread keeps only caps, in its effective and permitted sets.
bool KeepOnlyCapabilities(std::initializer_list<int> caps) {
  uint64_t keep = 0;
  for (int cap : caps) keep |= support::CapabilityBit(cap);
  return bool(support::SetCapabilities({keep, keep, 0}));
}

// As the system service runs the daemon: without CAP_SYSLOG (nor
// CAP_SYS_ADMIN) and without /proc/kallsyms, the kernel still names the
// function. The thread gets a private mount namespace with /dev/null over
// /proc/kallsyms, then keeps only the service's capabilities.
TEST_F(ProbeWatchTest, NamesTheFunctionWithoutKallsymsOrCapSyslog) {
  ASSERT_TRUE(ns_.A("nft add table inet t"));
  ASSERT_TRUE(ns_.A("nft add chain inet t o '{ type filter hook output priority 0; }'"));
  ASSERT_TRUE(ns_.A("nft add rule inet t o ip daddr 10.99.0.2 drop"));
  Probe p = WatchOneProbe(ns_.a(), testing::Addr("10.99.0.2"), 1, std::chrono::milliseconds(2000), [] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/dev/null", "/proc/kallsyms", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("hide /proc/kallsyms: ") + std::strerror(errno);
    }
    if (!KeepOnlyCapabilities({CAP_NET_ADMIN, CAP_NET_RAW, 39 /* CAP_BPF */, 38 /* CAP_PERFMON */})) {
      return std::string("capset: ") + std::strerror(errno);
    }
    int fd = ::open("/proc/kallsyms", O_RDONLY | O_CLOEXEC);
    char byte;
    ssize_t n = fd < 0 ? 0 : ::read(fd, &byte, 1);
    if (fd >= 0) ::close(fd);
    return n == 0 ? std::string() : std::string("/proc/kallsyms still readable");
  });
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.echo.sendErrno, EPERM);
  ASSERT_EQ(p.drops.size(), 1u);
  EXPECT_FALSE(p.drops[0].reply);
  EXPECT_EQ(p.drops[0].reason, "NETFILTER_DROP");
  EXPECT_EQ(p.drops[0].function, "nft_do_chain");
  EXPECT_EQ(BpfDescriptors(), kept_);
}

// A self log that keeps its lines.
class KeptLog final : public support::Printer {
 public:
  explicit KeptLog(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(std::string text) override { lines_->push_back(std::move(text)); }

 private:
  std::vector<std::string>* lines_;
};

// Without the capabilities (CAP_SYS_ADMIN stands in for both, so it goes
// too) the starter fails with the reason, loads nothing more, and the self
// log says so once.
TEST_F(ProbeWatchTest, WithoutCapabilitiesTheStarterFailsAndLogsOnce) {
  static std::vector<std::string> lines;  // the self log's for the rest of the process
  support::SetSelfLog(std::make_unique<KeptLog>(&lines));
  auto errors = NetnsPair::In(ns_.a(), [] {
    // Capabilities are per thread: only this one loses them.
    auto caps = support::GetCapabilities();
    if (!caps) std::abort();
    for (int cap : {CAP_SYS_ADMIN, 38 /* CAP_PERFMON */, 39 /* CAP_BPF */}) {
      caps->effective &= ~support::CapabilityBit(cap);
    }
    if (!support::SetCapabilities(*caps)) std::abort();
    std::array<std::string, 2> e;
    for (std::string& s : e) {
      auto w = StartProbeWatch(testing::Addr("10.99.0.2"), kId);
      s = w ? "started" : w.error().message;
    }
    return e;
  });
  EXPECT_EQ(errors[0], "no CAP_BPF and CAP_PERFMON");
  EXPECT_EQ(errors[1], "no CAP_BPF and CAP_PERFMON");
  EXPECT_EQ(BpfDescriptors(), kept_);
  int said = 0;
  for (const std::string& l : lines) said += l.find("kernel drop tracing unavailable: no CAP_BPF and CAP_PERFMON") != std::string::npos;
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace trace
