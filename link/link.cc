#include "link/link.h"

#include "support/format.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "vt/module.h"

namespace vtlink {

void Detection::RouteCheck() {
  auto found = lookups_.fetchFib(dip);
  if (!found) {
    reply.Send(vt::ModRouteMissing, "missing route");
    support::Warnln("Query route failed.");
    return;
  }
  std::string text = lookups_.routeString(*found);
  support::Debugln(text);
  reply.Send(vt::ModRouteTable, text);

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

void Detection::IptablesCheck() { lookups_.matchIptables(dip, &reply); }

void Detection::Ping() {
  std::string address = support::FormatIPv4(dip);
  auto outcome = lookups_.ping(address, kPingTimeout);
  if (!outcome) {
    support::Errorln(outcome.error());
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

support::Status Detect(uint32_t dip, vt::Reply& reply, const Lookups& lookups) {
  support::Trace();
  Detection d(reply, dip, lookups);
  d.RouteCheck();
  if (!d.route) return {};
  d.IptablesCheck();
  d.Ping();
  if (d.needCheckRp && lookups.rpFilterIsOne()) return support::Fail("needRpFilter");
  return {};
}

}  // namespace vtlink
