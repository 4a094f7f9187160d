// Path detection for an IPv6 address, and the entry point for a target of
// either family: an IPv4 one goes to the IPv4 detection (link.h), byte for
// byte as a dotted address would, an IPv6 one to the steps below.
//
// IPv6 breaks where IPv4 does not: neighbour discovery instead of ARP,
// addresses that duplicate address detection left tentative or dadfailed,
// interfaces with IPv6 turned off, hosts that forward and so ignore router
// advertisements, routers that never fragment. The findings come in this
// order:
//
//   ModRouteTable (26) with the main table's route, or ModRouteMissing (25);
//   in explain mode ModKernelRoute (35), the kernel's own route;
//   ModIpv6Disabled (39) for the route's interface (with 25: for all
//   interfaces, or else for each up interface where it holds, since turning
//   IPv6 off on an interface takes its routes away with it);
//   ModSourceAddress (40) for that interface;
//   with 25, ModRouterAdvertisements (41) for each up interface that
//   forwards and so ignores router advertisements;
//   then, where there is a route (or in explain mode the kernel has one in
//   another table), ModIptablesFilter (32) for the ip6tables DROP rules,
//   one ICMPv6 echo: ModIcmpReply (28), ModIcmpUnreachable (29) with the
//   code's words, ModPacketTooBig (42), ModIcmpTimeout (30);
//   ModNeighbour (37) for the next hop when the echo got no answer, or the
//   host itself gave up on the neighbour (address unreachable);
//   in explain mode ModProbeNotSent (34), ModKernelDrop (33) and
//   ModNftablesDrop (36) as for IPv4.
//
// There is no rp_filter sysctl for IPv6: reverse-path filtering is a
// netfilter rule, whose drop shows in 33 and 36. The call's status is
// therefore always OK for an IPv6 target.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/kernel_route.h"
#include "link/link.h"
#include "link/nft_trace.h"
#include "link/ping.h"
#include "link/route6.h"
#include "support/address.h"
#include "support/error.h"
#include "vt/reply.h"

namespace vtlink {

// What IPv6 detection asks of the host, one function each, so the steps can
// be tested without the host behind them. HostLookups6() gives the real ones.
struct Lookups6 {
  // The main table's route covering the target (LookUpMainRoute6).
  std::function<support::Result<std::optional<MainRoute6>>(const support::Address&)> mainRoute;
  // The kernel's own route for the probe (explain mode), and its finding text.
  std::function<RouteLookup(const support::Address&)> kernelRoute;
  std::function<std::string(const support::Address&, const RouteLookup&)> formatKernelRoute;
  // The names of the interfaces that are up.
  std::function<std::vector<std::string>()> upInterfaces;
  // The texts of 39 (dev "": for all), 40, 41 and 37 (host6.h).
  std::function<std::optional<std::string>(const std::string& dev)> ipv6Disabled;
  std::function<std::optional<std::string>(const std::string& dev, const support::Address&)> sourceAddress;
  std::function<std::vector<std::string>()> routerAdvertisementsIgnored;
  std::function<std::optional<std::string>(const std::array<uint8_t, 16>& hop, int oif, const std::string& dev)>
      neighbour;
  // Sends every ip6tables DROP rule with packets that concerns the target.
  std::function<void(const support::Address&, vt::Reply*)> matchIp6tables;
  // One ICMPv6 echo probe with echo identifier echoId (IP6Ping).
  std::function<support::Result<Outcome>(const support::Address&, std::chrono::nanoseconds, uint16_t echoId)> ping;
  // Starts the nftables trace of the probe (explain mode); null: no trace.
  // Unset: none is asked for.
  std::function<std::unique_ptr<NftTrace>(const std::array<uint8_t, 16>&, uint16_t echoId)> startNftTrace;
};

// LookUpMainRoute6, LookUpKernelRoute6, host6.h, the ip6tables check's
// matching, IP6Ping, and where the setting nfttrace is on StartNftTrace6.
Lookups6 HostLookups6();

// The words of ModIcmpUnreachable for an ICMPv6 destination unreachable
// code: "no route", "administratively prohibited", ... ; "code N" for a
// code that has none.
std::string UnreachableWords(uint8_t code);

// The state of one IPv6 detection call.
class Detection6 {
 public:
  Detection6(vt::Reply& out, const support::Address& address, const Lookups6& lookups, bool explainMode)
      : reply(out), target(address), explain(explainMode), lookups_(lookups) {}

  // 26 or 25, 35 (explain), 39, 40 and with 25 41. Sets route, kernelLookup.
  void RouteCheck();
  // Whether the rest may go on: a main route, or in explain mode one the
  // kernel found in another table.
  bool HasPath() const { return route.has_value() || (explain && kernelLookup.route.has_value()); }
  // The ip6tables DROP rules (32).
  void IptablesCheck();
  // One echo with an identifier of its own: 28, 29, 42 or 30; 37 when it got
  // no answer; in explain mode 34 and 33.
  void Ping();
  // 36, from the trace Ping started.
  void NftablesCheck();

  vt::Reply& reply;
  const support::Address target;
  const bool explain;
  std::optional<MainRoute6> route;
  RouteLookup kernelLookup;
  uint16_t echoId = 0;  // set by Ping before the request goes out

 private:
  // The interface the probe leaves by, its index, and the next hop: the
  // kernel's route where explain mode asked it, else the main table's, else
  // the target's own interface for a link-local one.
  std::string dev() const;
  int oif() const;
  std::array<uint8_t, 16> nextHop() const;
  void disabledCheck();
  // Returns whether the neighbour of the next hop is worth asking after.
  bool probeFinding(const std::string& address, const support::Result<Outcome>& outcome);

  const Lookups6& lookups_;
  std::vector<std::string> nftStops_;
  std::optional<EchoId> echoIdHeld_;
};

// The whole IPv6 detection for target, findings on reply.
void Detect6(const support::Address& target, vt::Reply& reply, const Lookups6& lookups, bool explain);

// The detection of target of either family: an IPv4 one as Detect(dip)
// (which may end with "needRpFilter"), an IPv6 one as Detect6 (never an
// error).
support::Status Detect(const support::Address& target, vt::Reply& reply, bool explain = false);
support::Status Detect(const support::Address& target, vt::Reply& reply, const Lookups& lookups,
                       const Lookups6& lookups6, bool explain = false);

}  // namespace vtlink
