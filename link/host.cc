// The real lookups of path detection: the route, ARP, iptables and sysctl
// checks (each made on first use, as the registry makes it), and the
// echo probe; for IPv6 the rtnetlink lookups, the host's IPv6 state and
// the ICMPv6 probe. Apart from link.cc and detect6.cc so the detection's
// own tests link without those checks.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "check/arp.h"
#include "check/check.h"
#include "check/ticker.h"
#include "check/iptables.h"
#include "check/route.h"
#include "check/sysctl.h"
#include "link/detect6.h"
#include "link/host6.h"
#include "link/link.h"
#include "link/nft_trace.h"
#include "link/ping6.h"
#include "link/route6.h"
#include "support/fd.h"
#include "support/logger.h"
#include "vt/conf.h"

namespace vtlink {
namespace {

// Each nft listing of a chain gets as long as the iptables listing.
constexpr std::chrono::seconds kNftTimeout{8};

std::atomic<uint64_t>* CommandFailures(std::string_view name) {
  check::PassStats* stats = check::StatsOf(name);
  return stats != nullptr ? &stats->commandFailures : nullptr;
}

// nft with its warnings about tables that iptables-nft manages dropped:
// they go to standard error, which the runner would join into the listing.
support::Status RunNft(const std::vector<std::string>& args, const std::function<bool(std::string_view)>& sink) {
  std::vector<std::string> argv = {"-c", "exec nft \"$@\" 2>/dev/null", "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = check::TickerCommandStream(kNftTimeout, "bash", argv, check::kListingOutputLimit, sink);
  if (!run && run.error().kind == support::ErrorKind::kStopped) return support::Status();
  return run;
}

// The names of the interfaces of this namespace that are up.
std::vector<std::string> UpInterfaces() {
  std::vector<std::string> out;
  support::Fd sock(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) sock = support::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    support::Errorln(support::ErrnoError("socket for interface flags", errno));
    return out;
  }
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    support::Errorln(support::ErrnoError("if_nameindex", errno));
    return out;
  }
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; n++) {
    struct ifreq req{};
    std::string name = n->if_name;
    if (name.size() >= sizeof req.ifr_name) continue;
    name.copy(req.ifr_name, name.size());
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0) out.push_back(name);
  }
  ::if_freenameindex(names);
  return out;
}

}  // namespace

Lookups HostLookups() {
  Lookups l;
  l.fetchFib = [](uint32_t dip) { return check::FetchFib(dip); };
  l.routeString = [](const check::RouteMessage& r) { return r.String(); };
  // arp -n and iptables -nvL are the arp and iptables checks' commands:
  // their failures here count as those checks'.
  l.hasArp = [](const std::string& address) {
    check::CommandFailureScope failures(CommandFailures("arp"));
    return check::HasArp(address);
  };
  l.matchIptables = [](uint32_t dip, vt::Reply* reply) {
    check::CommandFailureScope failures(CommandFailures("iptables"));
    check::MatchIptablesRule(dip, reply);
  };
  l.rpFilterIsOne = [] { return check::IsSameConf("net.ipv4.conf.all.rp_filter ", " 1"); };
  l.ping = [](uint32_t dip, std::chrono::nanoseconds timeout, uint16_t echoId) {
    return IP4Ping(dip, timeout, echoId);
  };
  l.kernelRoute = [](uint32_t dip) { return LookUpKernelRoute(dip); };
  if (vt::Cfg().nfttrace) {
    l.startNftTrace = [](uint32_t dip, uint16_t echoId) { return StartNftTrace(dip, echoId, RunNft); };
  }
  return l;
}

Lookups6 HostLookups6() {
  Lookups6 l;
  l.mainRoute = [](const support::Address& a) { return LookUpMainRoute6(a); };
  l.kernelRoute = [](const support::Address& a) { return LookUpKernelRoute6(a); };
  l.formatKernelRoute = [](const support::Address& a, const RouteLookup& r) { return FormatKernelRoute6(a, r); };
  l.upInterfaces = UpInterfaces;
  l.ipv6Disabled = [](const std::string& dev) { return Ipv6Disabled(dev); };
  l.sourceAddress = [](const std::string& dev, const support::Address& a) { return SourceAddressProblem(dev, a); };
  l.routerAdvertisementsIgnored = [] { return RouterAdvertisementsIgnored(); };
  l.neighbour = [](const std::array<uint8_t, 16>& hop, int oif, const std::string& dev) {
    return NeighbourProblem(hop, oif, dev);
  };
  // ip6tables -nvL counts as the iptables check's command.
  l.matchIp6tables = [](const support::Address& a, vt::Reply* reply) {
    check::CommandFailureScope failures(CommandFailures("iptables"));
    check::MatchIp6tablesRule(a, reply);
  };
  l.ping = [](const support::Address& a, std::chrono::nanoseconds timeout, uint16_t echoId) {
    return IP6Ping(a, timeout, echoId);
  };
  if (vt::Cfg().nfttrace) {
    l.startNftTrace = [](const std::array<uint8_t, 16>& a, uint16_t echoId) {
      return StartNftTrace6(a, echoId, RunNft);
    };
  }
  return l;
}

NftRunner NftCommandRunner() {
  return [](const std::vector<std::string>& args, const std::function<bool(std::string_view)>& sink) {
    // nft's warning about tables that iptables-nft manages goes to
    // standard error, which the runner would join into the listing.
    std::vector<std::string> argv = {"-c", "exec nft \"$@\" 2>/dev/null", "nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = check::TickerCommandStream(kNftTimeout, "bash", argv, check::kListingOutputLimit, sink);
    if (!run && run.error().kind == support::ErrorKind::kStopped) return support::Status();
    return run;
  };
}

support::Status Detect(uint32_t dip, vt::Reply& reply, bool explain) {
  static const Lookups host = HostLookups();
  return Detect(dip, reply, host, explain);
}

support::Status Detect(const support::Address& target, vt::Reply& reply, bool explain) {
  static const Lookups host = HostLookups();
  static const Lookups6 host6 = HostLookups6();
  return Detect(target, reply, host, host6, explain);
}

}  // namespace vtlink
