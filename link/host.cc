// The real lookups of path detection: the route, ARP, iptables and sysctl
// checks (each made on first use, as the registry makes it), and the
// echo probe. Apart from link.cc so the detection's own
// tests link without those checks.
#include "check/arp.h"
#include "check/check.h"
#include "check/command.h"
#include "check/iptables.h"
#include "check/route.h"
#include "check/sysctl.h"
#include "link/link.h"

namespace vtlink {
namespace {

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
  l.ping = [](const std::string& address, std::chrono::nanoseconds timeout) { return IP4Ping(address, timeout); };
  return l;
}

support::Status Detect(uint32_t dip, vt::Reply& reply) {
  static const Lookups host = HostLookups();
  return Detect(dip, reply, host);
}

}  // namespace vtlink
