// The real lookups of path detection: the route, ARP, iptables and sysctl
// checks (each made on first use, as the registry makes it), and the
// echo probe. Apart from link.cc so the detection's own
// tests link without those checks.
#include "check/arp.h"
#include "check/check.h"
#include "check/ticker.h"
#include "check/iptables.h"
#include "check/route.h"
#include "check/sysctl.h"
#include "link/link.h"
#include "link/nft.h"

namespace vtlink {
namespace {

// Each nft listing gets as long as the iptables one.
constexpr std::chrono::seconds kNftTimeout{8};

std::atomic<uint64_t>* CommandFailures(std::string_view name) {
  check::PassStats* stats = check::StatsOf(name);
  return stats != nullptr ? &stats->commandFailures : nullptr;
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
  l.matchNftables = [](uint32_t dip, vt::Reply& reply) {
    SendNftablesDrops(
        dip, reply, [] { return check::TickerCommand(kNftTimeout, "nft", {"-j", "list", "ruleset"}); },
        // nft warns on standard error about tables that iptables-nft
        // manages; joined into the listing, its line could land inside a
        // rule's, so it is left out.
        [] { return check::TickerCommand(kNftTimeout, "bash", {"-c", "nft -a -s list ruleset 2>/dev/null"}); });
  };
  return l;
}

support::Status Detect(uint32_t dip, vt::Reply& reply, bool explain) {
  static const Lookups host = HostLookups();
  return Detect(dip, reply, host, explain);
}

}  // namespace vtlink
