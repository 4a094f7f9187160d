/*
 * Runs the IPv6 path detection behind the either-family entry point. Detect hands a target that is
 * not IPv6 to the IPv4 Detect with its v4 address and returns that status; an IPv6 target goes to
 * Detect6, which returns OK. Detect6 drives one Detection6 through RouteCheck, the HasPath gate,
 * IptablesCheck, Ping and, in explain mode, NftablesCheck. RouteCheck stores route and
 * kernelLookup, which dev, oif and nextHop read later, and Ping stores the nftables stops that
 * NftablesCheck sends, so the calls must keep this order.
 */
#include "link/detect6.h"

#include <algorithm>

#include "link/drop_watch.h"
#include "link/ping6.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/module.h"

namespace vtlink {
namespace {

constexpr size_t kQuotedRoute = 256;

}  // namespace

std::string UnreachableWords(uint8_t code) {
  // The destination unreachable codes, as the kernel's icmpv6 sender and
  // routers name them.
  switch (code) {
    case 0: return "no route";
    case 1: return "administratively prohibited";
    case 2: return "beyond scope of source address";
    case 3: return "address unreachable";
    case 4: return "port unreachable";
    case 5: return "source address failed ingress/egress policy";
    case 6: return "reject route";
    // Any other code keeps its number: code 9 gives "code 9".
    default: return "code " + std::to_string(code);
  }
}

// In explain mode the kernel route's device wins over the main route's: main eth0 and kernel eth1
// give eth1. A link-local target with no route falls back to its scope name, such as "lo" for
// fe80::1%lo.
std::string Detection6::dev() const {
  if (explain && kernelLookup.route && !kernelLookup.route->dev.empty()) return kernelLookup.route->dev;
  if (route && !route->dev.empty()) return route->dev;
  return target.scopeName;
}

int Detection6::oif() const {
  if (explain && kernelLookup.route && kernelLookup.route->oif != 0) return kernelLookup.route->oif;
  if (route && route->oif != 0) return route->oif;
  return static_cast<int>(target.scope);
}

// A kernel route without a gateway means the target is on link, and the main route's gateway is
// then not consulted.
std::array<uint8_t, 16> Detection6::nextHop() const {
  if (explain && kernelLookup.route) {
    if (kernelLookup.route->gateway6) return *kernelLookup.route->gateway6;
    return target.v6;
  }
  if (route && route->gatewayBytes) return *route->gatewayBytes;
  return target.v6;
}

void Detection6::RouteCheck() {
  auto found = lookups_.mainRoute(target);
  // A failed query is logged and sends no 25, since a query that could not be asked is not a
  // missing route; an empty answer sends 25, and both log the warning below.
  if (!found) support::Errorln(found.error());
  if (found && *found) {
    route = std::move(**found);
    std::string text = route->String();
    // An interface's name may hold any byte but "/", ":" and blanks.
    support::Debugln(support::QuoteOutside(text, kQuotedRoute));
    reply.Send(vt::ModRouteTable, text);
  } else {
    if (found) reply.Send(vt::ModRouteMissing, "missing route");
    support::Warnln("Query route failed.");
  }
  // The kernel route is fetched before the interface checks because dev() prefers it in explain
  // mode; 35 is sent even when the kernel found no route.
  if (explain) {
    kernelLookup = lookups_.kernelRoute(target);
    reply.Send(vt::ModKernelRoute, lookups_.formatKernelRoute(target, kernelLookup));
  }
  disabledCheck();
  // With no interface, as for a global target with no route, the source-address check is skipped.
  if (std::string d = dev(); !d.empty()) {
    if (auto why = lookups_.sourceAddress(d, target)) reply.Send(vt::ModSourceAddress, *why);
  }
  // Keyed on the main route alone, so this also runs when explain mode found a kernel route in
  // another table.
  if (!route) {
    for (const std::string& text : lookups_.routerAdvertisementsIgnored()) {
      reply.Send(vt::ModRouterAdvertisements, text);
    }
  }
}

void Detection6::disabledCheck() {
  // With a named interface only that one is asked, and a clean answer ends the check without
  // asking about all interfaces.
  if (std::string d = dev(); !d.empty()) {
    if (auto why = lookups_.ipv6Disabled(d)) reply.Send(vt::ModIpv6Disabled, *why);
    return;
  }
  // The kernel takes an interface's IPv6 routes away when IPv6 is turned
  // off on it, so a missing route names no interface: off for all of them,
  // or else each up interface where it is off may be the one.
  if (auto all = lookups_.ipv6Disabled("")) {
    reply.Send(vt::ModIpv6Disabled, *all);
    return;
  }
  // Texts already sent, so two interfaces giving the same text produce one finding.
  std::vector<std::string> said;
  for (const std::string& name : lookups_.upInterfaces()) {
    auto why = lookups_.ipv6Disabled(name);
    if (!why || std::find(said.begin(), said.end(), *why) != said.end()) continue;
    reply.Send(vt::ModIpv6Disabled, *why);
    said.push_back(std::move(*why));
  }
}

void Detection6::IptablesCheck() { lookups_.matchIp6tables(target, &reply); }

void Detection6::NftablesCheck() {
  for (const std::string& stop : nftStops_) reply.Send(vt::ModNftablesDrop, stop);
}

void Detection6::Ping() {
  std::string address = target.String();
  // Every IPv6 probe has an identifier of its own, in both modes: the
  // probe only takes answers and errors that carry it.
  if (!echoIdHeld_) {
    // The identifier is kept in echoIdHeld_ for the Detection6's life, so a second Ping reuses it;
    // if none can be taken, the error is logged and nothing is sent.
    auto id = EchoId::Take();
    if (!id) {
      support::Errorln(id.error());
      return;
    }
    echoIdHeld_.emplace(std::move(*id));
    echoId = echoIdHeld_->value();
  }
  // On before the request goes out, read once the probe is over (link.cc).
  std::unique_ptr<DropWatch> watch;
  // The watch starts only in explain mode with a starter registered, and a failed start leaves
  // watch null while the probe goes on; the watch and the trace both get the probe's echoId.
  if (DropWatchStarter6 start = explain ? GetDropWatchStarter6() : nullptr) {
    if (auto started = start(target.v6, echoId)) watch = std::move(*started);
  }
  std::unique_ptr<NftTrace> nft =
      explain && lookups_.startNftTrace ? lookups_.startNftTrace(target.v6, echoId) : nullptr;
  auto outcome = lookups_.ping(target, kPingTimeout, echoId);
  // The stops are kept for NftablesCheck, which runs after Ping.
  if (nft) nftStops_ = nft->Finish();
  std::vector<KernelDrop> drops;
  if (watch) {
    drops = watch->Collect();
    watch.reset();
  }
  // A neighbour query follows only when there was no answer, or an unreachable answer with code 3.
  if (probeFinding(address, outcome)) {
    std::string d = dev();
    if (auto why = lookups_.neighbour(nextHop(), oif(), d)) reply.Send(vt::ModNeighbour, *why);
  }
  // Outside explain mode, a request that was not sent shows only in the self log, through
  // probeFinding.
  if (outcome && outcome->notSent && explain) {
    reply.Send(vt::ModProbeNotSent, support::Format("echo request to %s not sent: %s", address,
                                                    NotSentWords(outcome->notSent->err, kernelLookup)));
  }
  for (const KernelDrop& d : drops) {
    reply.Send(vt::ModKernelDrop, support::Format("kernel dropped the echo %s %s: %s in %s",
                                                  d.reply ? "reply from" : "request to", address, d.reason,
                                                  d.function));
  }
}

// A failed probe or an unsent request only logs: it sends no finding and asks after no neighbour.
bool Detection6::probeFinding(const std::string& address, const support::Result<Outcome>& outcome) {
  if (!outcome) {
    support::Errorln(outcome.error());
    return false;
  }
  if (outcome->notSent) {
    support::Errorln(outcome->notSent->error);
    return false;
  }
  if (!outcome->answer) {
    reply.Send(vt::ModIcmpTimeout, support::Format("to %s request timed out", address));
    return true;
  }
  const Message& answer = *outcome->answer;
  switch (answer.Type) {
    case kIcmp6EchoReply:
      reply.Send(vt::ModIcmpReply, support::Format("recieve %s icmp reply", address));
      return false;
    case kIcmp6Unreachable:
      reply.Send(vt::ModIcmpUnreachable,
                 support::Format("destination %s unreachable: %s", address, UnreachableWords(answer.Code)));
      // The host's own answer when neighbour discovery for the next hop
      // went unanswered for about 3 s: the neighbour's state says which.
      return answer.Code == 3;
    case kIcmp6PacketTooBig: {
      // For example "packet too big for 2001:db8:7::7: mtu 1280 (from 2001:db8:1::1)"; the part in
      // brackets is left out when From is not IPv6.
      std::string text = support::Format("packet too big for %s: mtu %u", address, answer.Mtu);
      if (answer.From.IsV6()) text += " (from " + answer.From.String() + ")";
      reply.Send(vt::ModPacketTooBig, text);
      return false;
    }
    // Uses the timeout's text, but unlike no answer it leads to no neighbour query.
    case kIcmp6TimeExceeded:
      reply.Send(vt::ModIcmpTimeout, support::Format("to %s request timed out", address));
      return false;
    // Any other type, such as a parameter problem (4), is only logged.
    default:
      support::Errorf("unknown icmpv6 answer : %v", static_cast<int>(answer.Type));
      return false;
  }
}

void Detect6(const support::Address& target, vt::Reply& reply, const Lookups6& lookups, bool explain) {
  support::Trace();
  Detection6 d(reply, target, lookups, explain);
  d.RouteCheck();
  // Without a path, the ip6tables, probe and nftables steps are all skipped.
  if (!d.HasPath()) return;
  d.IptablesCheck();
  d.Ping();
  if (explain) d.NftablesCheck();
}

support::Status Detect(const support::Address& target, vt::Reply& reply, const Lookups& lookups,
                       const Lookups6& lookups6, bool explain) {
  if (!target.IsV6()) return Detect(target.v4, reply, lookups, explain);
  Detect6(target, reply, lookups6, explain);
  return {};
}

}  // namespace vtlink
