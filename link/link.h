// Path detection: why might packets to one IPv4 address not get through?
//
// Detect looks, in a fixed order, at the route the address takes, the ARP
// entry of its next hop, the iptables DROP rules that concern it, one ICMP
// echo, and last the reverse-path filter, and sends what it finds on the
// call's Reply:
//
//   ModRouteTable (26) with the route, or ModRouteMissing (25) and nothing
//   more (in explain mode, where the kernel's lookup finds a route in
//   another table, everything after the route as with 26);
//   ModGatewayArpMissing (14) or ModDirectNoArp (31) when the next hop has no entry;
//   ModIptablesFilter (32) for each DROP rule with packets, in listing order;
//   ModIcmpReply (28), ModIcmpUnreachable (29) or ModIcmpTimeout (30).
//
// and ends with the error "needRpFilter" when the echo timed out (or came
// back as time exceeded) and net.ipv4.conf.all.rp_filter is 1: strict
// reverse-path filtering may be dropping the answers.
//
// In explain mode it also asks the kernel, and the same findings come in
// the same order with these among them:
//
//   ModKernelRoute (35) right after 26 or 25: the route the kernel takes;
//   after the iptables rules, the probe with an echo identifier of its own,
//   then ModProbeNotSent (34) when the kernel refused to send it, each
//   ModKernelDrop (33) the drop tracer saw of its packets, and
//   ModNftablesDrop (36) for each nftables rule, or chain policy, whose
//   verdict dropped or rejected the probe's request or its reply, as the
//   kernel's nftables trace of the probe reports it (nft_trace.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "check/route.h"
#include "link/kernel_route.h"
#include "link/nft_trace.h"
#include "link/ping.h"
#include "support/error.h"
#include "vt/reply.h"

namespace vtlink {

inline constexpr std::chrono::seconds kPingTimeout{4};

// What detection asks of the host, one function each, so the steps can be
// tested without the route, ARP, iptables and sysctl checks behind them.
// HostLookups() gives the real ones.
struct Lookups {
  // The route dip takes (longest prefix), or null.
  std::function<std::shared_ptr<const check::RouteMessage>(uint32_t dip)> fetchFib;
  // The route's own text, "Destination[..]    Mask[..]    Gateway[..]    Iface[..]".
  std::function<std::string(const check::RouteMessage&)> routeString;
  // Whether the ARP table holds a resolved entry for the dotted address.
  std::function<bool(const std::string& address)> hasArp;
  // Sends every DROP rule with packets that concerns dip on reply.
  std::function<void(uint32_t dip, vt::Reply* reply)> matchIptables;
  // Whether net.ipv4.conf.all.rp_filter is 1 now, as the sysctl check sees it.
  std::function<bool()> rpFilterIsOne;
  // One echo probe with echo identifier echoId (0: take any answer).
  std::function<support::Result<Outcome>(uint32_t dip, std::chrono::nanoseconds timeout, uint16_t echoId)> ping;
  // The kernel's own route to dip (explain mode).
  std::function<RouteLookup(uint32_t dip)> kernelRoute;
  // Starts the nftables trace of the probe to dip with echoId (explain
  // mode); null: no trace. Unset: none is asked for.
  std::function<std::unique_ptr<NftTrace>(uint32_t dip, uint16_t echoId)> startNftTrace;
};

// The route, ARP, iptables and sysctl checks' instances (each made on first
// use as the registry makes it), IP4Ping, LookUpKernelRoute, and, where the
// setting nfttrace is on, StartNftTrace with nft run through the command
// runner.
Lookups HostLookups();

// nft run as HostLookups runs it for the trace: through the command runner,
// its standard error left out of the listing.
NftRunner NftCommandRunner();

// The words of ModProbeNotSent for a request the kernel refused with err:
// "dropped by a local firewall rule" for EPERM; "broadcast address (the
// probe does not broadcast)" for EACCES where the kernel's route is a
// broadcast one; the rule's or route's kind (RefusalWords) when the
// kernel's route lookup failed with the same errno; else the errno's text.
std::string NotSentWords(int err, const RouteLookup& kernel);

// The state of one detection call.
class Detection {
 public:
  Detection(vt::Reply& out, uint32_t address, const Lookups& lookups, bool explainMode = false)
      : reply(out), dip(address), explain(explainMode), lookups_(lookups) {}

  // The route (26 or 25), in explain mode the kernel's route (35), and the
  // next hop's ARP entry (14 or 31).
  void RouteCheck();
  // Every DROP rule with packets that concerns dip (32).
  void IptablesCheck();
  // One echo (28, 29 or 30; nothing for a failed probe or another type).
  // In explain mode with its own echo identifier (echoId, held from here
  // until the Detection ends), watched by the drop tracer where one is
  // set: then 34 for a refused request, and 33 for each drop of its
  // packets.
  void Ping();
  // The nftables rules and policies whose verdict stopped the probe (36),
  // as the trace Ping started found them.
  void NftablesCheck();

  vt::Reply& reply;
  std::shared_ptr<const check::RouteMessage> route;  // none: no route
  const uint32_t dip;
  const bool explain;
  bool needCheckRp = false;
  RouteLookup kernelLookup;  // explain mode: the kernel's route
  // Explain mode: the probe's echo identifier, set by Ping before the
  // request is sent; 0 before, and without explain.
  uint16_t echoId = 0;

 private:
  void kernelRouteCheck();
  void probeFinding(const std::string& address, const support::Result<Outcome>& outcome);

  const Lookups& lookups_;
  std::vector<std::string> nftStops_;  // the findings of 36, from Ping's trace
  std::optional<EchoId> echoIdHeld_;
};

// The whole detection for dip, findings on reply, in explain mode when
// explain is set. Returns no error, or the error "needRpFilter" after the
// findings, which the RPC method turns into the call's status. Findings
// already sent stay sent.
support::Status Detect(uint32_t dip, vt::Reply& reply, bool explain = false);
support::Status Detect(uint32_t dip, vt::Reply& reply, const Lookups& lookups, bool explain = false);

}  // namespace vtlink
