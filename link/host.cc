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
#include "link/nft_trace.h"
#include "vt/conf.h"

namespace vtlink {
namespace {

// Each nft listing of a chain gets as long as the iptables listing.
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
  if (vt::Cfg().nfttrace) {
    l.startNftTrace = [](uint32_t dip, uint16_t echoId) {
      // nft's warning about tables that iptables-nft manages goes to
      // standard error, which the runner would join into the listing.
      return StartNftTrace(dip, echoId, [](const std::vector<std::string>& args, const auto& sink) {
        std::vector<std::string> argv = {"-c", "exec nft \"$@\" 2>/dev/null", "nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = check::TickerCommandStream(kNftTimeout, "bash", argv, check::kListingOutputLimit, sink);
        if (!run && run.error().kind == support::ErrorKind::kStopped) return support::Status();
        return run;
      });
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

}  // namespace vtlink
