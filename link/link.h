// Path detection: why might packets to one IPv4 address not get through?
//
// Detect looks, in a fixed order, at the route the address takes, the ARP
// entry of its next hop, the iptables DROP rules that concern it, one ICMP
// echo, and last the reverse-path filter, and sends what it finds on the
// call's Reply:
//
//   ModRouteTable (26) with the route, or ModRouteMissing (25) and nothing more;
//   ModGatewayArpMissing (14) or ModDirectNoArp (31) when the next hop has no entry;
//   ModIptablesFilter (32) for each DROP rule with packets, in listing order;
//   ModIcmpReply (28), ModIcmpUnreachable (29) or ModIcmpTimeout (30).
//
// and ends with the error "needRpFilter" when the echo timed out (or came
// back as time exceeded) and net.ipv4.conf.all.rp_filter is 1: strict
// reverse-path filtering may be dropping the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "check/route.h"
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
  // One echo probe.
  std::function<support::Result<Outcome>(const std::string& address, std::chrono::nanoseconds timeout)> ping;
};

// The route, ARP, iptables and sysctl checks' instances (each made on first
// use as the registry makes it) and IP4Ping.
Lookups HostLookups();

// The state of one detection call.
class Detection {
 public:
  Detection(vt::Reply& out, uint32_t address, const Lookups& lookups)
      : reply(out), dip(address), lookups_(lookups) {}

  // The route (26 or 25) and its next hop's ARP entry (14 or 31).
  void RouteCheck();
  // Every DROP rule with packets that concerns dip (32).
  void IptablesCheck();
  // One echo (28, 29 or 30; nothing for a failed probe or another type).
  void Ping();

  vt::Reply& reply;
  std::shared_ptr<const check::RouteMessage> route;  // none: no route
  const uint32_t dip;
  bool needCheckRp = false;

 private:
  const Lookups& lookups_;
};

// The whole detection for dip, findings on reply. Returns no error, or the
// error "needRpFilter" after the findings, which the RPC method turns into
// the call's status. Findings already sent stay sent.
support::Status Detect(uint32_t dip, vt::Reply& reply);
support::Status Detect(uint32_t dip, vt::Reply& reply, const Lookups& lookups);

}  // namespace vtlink
