#include "link/link.h"

#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "link/drop_watch.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "vt/module.h"

namespace vtlink {

void Detection::RouteCheck() {
  auto found = lookups_.fetchFib(dip);
  if (!found) {
    reply.Send(vt::ModRouteMissing, "missing route");
    kernelRouteCheck();
    support::Warnln("Query route failed.");
    return;
  }
  std::string text = lookups_.routeString(*found);
  support::Debugln(text);
  reply.Send(vt::ModRouteTable, text);
  kernelRouteCheck();

  if (found->flag & check::kRouteFlagGateway) {
    std::string gateway = support::FormatIPv4(found->gw);
    if (!lookups_.hasArp(gateway)) {
      reply.Send(vt::ModGatewayArpMissing, support::Format("missing gataway %s arp", gateway));
      support::Warnln("Query route arp failed.");
    }
    support::Debugln(gateway);
  } else {
    std::string destination = support::FormatIPv4(dip);
    if (!lookups_.hasArp(destination)) {
      reply.Send(vt::ModDirectNoArp, support::Format("missing destination %s arp", destination));
      support::Warnln("Query destination arp failed.");
    }
  }
  route = std::move(found);
}

void Detection::kernelRouteCheck() {
  if (!explain) return;
  kernelLookup = lookups_.kernelRoute(dip);
  reply.Send(vt::ModKernelRoute, FormatKernelRoute(dip, kernelLookup));
}

std::string NotSentWords(int err, const RouteLookup& kernel) {
  if (err == EPERM) return "dropped by a local firewall rule";
  // A raw socket without SO_BROADCAST may not send to a broadcast address.
  if (err == EACCES && kernel.route && kernel.route->type == RTN_BROADCAST) {
    return "broadcast address (the probe does not broadcast)";
  }
  if (!kernel.route && err == kernel.err) {
    if (auto words = RefusalWords(kernel)) return std::string(*words);
  }
  return std::strerror(err);
}

void Detection::IptablesCheck() { lookups_.matchIptables(dip, &reply); }

void Detection::NftablesCheck() {
  for (const std::string& stop : nftStops_) reply.Send(vt::ModNftablesDrop, stop);
}

void Detection::Ping() {
  std::string address = support::FormatIPv4(dip);
  if (explain && !echoIdHeld_) {
    if (auto id = EchoId::Take()) {
      echoIdHeld_.emplace(std::move(*id));
      echoId = echoIdHeld_->value();
    } else {
      support::Errorln(id.error());
    }
  }
  // The watch is on before the request goes out and read once the probe
  // is over, so it sees exactly the probe's own wait: a neighbour that
  // never answers is given up about 3 s after the send, inside the 4 s.
  std::unique_ptr<DropWatch> watch;
  if (DropWatchStarter start = explain ? GetDropWatchStarter() : nullptr) {
    // A starter that fails has said why in the self log itself.
    if (auto started = start(dip, echoId)) watch = std::move(*started);
  }
  std::unique_ptr<NftTrace> nft = explain && lookups_.startNftTrace ? lookups_.startNftTrace(dip, echoId) : nullptr;
  auto outcome = lookups_.ping(dip, kPingTimeout, echoId);
  if (nft) nftStops_ = nft->Finish();
  std::vector<KernelDrop> drops;
  if (watch) {
    drops = watch->Collect();
    watch.reset();
  }
  probeFinding(address, outcome);
  for (const KernelDrop& d : drops) {
    reply.Send(vt::ModKernelDrop, support::Format("kernel dropped the echo %s %s: %s in %s",
                                                  d.reply ? "reply from" : "request to", address, d.reason,
                                                  d.function));
  }
}

void Detection::probeFinding(const std::string& address, const support::Result<Outcome>& outcome) {
  if (!outcome) {
    support::Errorln(outcome.error());
    return;
  }
  if (outcome->notSent) {
    support::Errorln(outcome->notSent->error);
    if (explain) {
      reply.Send(vt::ModProbeNotSent, support::Format("echo request to %s not sent: %s", address,
                                                      NotSentWords(outcome->notSent->err, kernelLookup)));
    }
    return;
  }
  if (!outcome->answer) {
    reply.Send(vt::ModIcmpTimeout, support::Format("to %s request timed out", address));
    needCheckRp = true;
    return;
  }
  const Message answer = *outcome->answer;
  switch (answer.Type) {
    case 0:
      reply.Send(vt::ModIcmpReply, support::Format("recieve %s icmp reply", address));
      break;
    case 3:
      reply.Send(vt::ModIcmpUnreachable, support::Format("destination %s unreachable", address));
      break;
    case 11:
      needCheckRp = true;
      reply.Send(vt::ModIcmpTimeout, support::Format("to %s request timed out", address));
      break;
    default:
      // No module says what another type means; the caller gets no finding.
      support::Errorf("unknown icmp failed : %v", static_cast<int>(answer.Type));
  }
}

support::Status Detect(uint32_t dip, vt::Reply& reply, const Lookups& lookups, bool explain) {
  support::Trace();
  Detection d(reply, dip, lookups, explain);
  d.RouteCheck();
  // In explain mode a route that only another table holds is no dead end:
  // the rest says what became of the probe.
  if (!d.route && !(explain && d.kernelLookup.route)) return {};
  d.IptablesCheck();
  d.Ping();
  if (explain) d.NftablesCheck();
  if (d.needCheckRp && lookups.rpFilterIsOne()) return support::Fail("needRpFilter");
  return {};
}

}  // namespace vtlink
