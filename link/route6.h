// The IPv6 routes of path detection, asked over rtnetlink: the main table's
// route that covers a target (what ModRouteTable shows), and the route the
// kernel itself takes to it for the probe's flow (ModKernelRoute), as
// `ip -6 route get A ipproto ipv6-icmp` asks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "link/kernel_route.h"
#include "support/address.h"
#include "support/error.h"

namespace vtlink {

// The main table's longest-prefix route covering a target.
struct MainRoute6 {
  std::string destination;  // "2001:db8::/64", "::/0"
  std::string gateway;      // "fe80::1", "::" for none
  std::string dev;          // "" when it names no interface
  int oif = 0;
  uint8_t type = 0;         // RTN_UNICAST, RTN_BLACKHOLE, ...
  std::optional<std::array<uint8_t, 16>> gatewayBytes;
  std::array<uint8_t, 16> prefix{};  // the destination's bytes
  uint8_t prefixLen = 0;
  uint32_t table = 0;
  uint32_t metric = 0;

  // "Destination[2001:db8::/64]    Gateway[::]    Iface[eth0]"
  std::string String() const;
};

// Reads one RTM_NEWROUTE message of the kernel's (a dump's, or the answer
// to an RTM_F_FIB_MATCH lookup): an AF_INET6 route with its destination,
// table, metric, type, and its next hop (for a multipath route the first);
// destination and gateway written out, dev left empty. nullopt for a route
// of another family or a cached clone (RTM_F_CLONED); an error for another
// message type or one cut short.
support::Result<std::optional<MainRoute6>> ParseRoute6Message(std::span<const uint8_t> message);

// Whether route covers target: its prefix holds it and, for a link-local
// target, the route names the target's interface or none.
bool Covers(const MainRoute6& route, const support::Address& target);

// Whether a is a better answer than b for one target: a longer prefix, or
// the same with a lower metric.
bool Better(const MainRoute6& a, const MainRoute6& b);

// The main table's route covering target, without dumping the table;
// nullopt when the main table has none. An error when the kernel could not
// be asked.
support::Result<std::optional<MainRoute6>> LookUpMainRoute6(const support::Address& target);

// The kernel's own route to target for the probe's flow (protocol
// ipv6-icmp, the calling thread's uid, the target's interface for a
// link-local one), after the IPv6 policy rules; a refusal is told apart
// from a rule's action as for IPv4 (the rule is set then). KernelRoute's
// gateway6/prefsrc6 carry the IPv6 next hop and source.
RouteLookup LookUpKernelRoute6(const support::Address& target);

// "kernel route to A: ..." as FormatKernelRoute, in `ip -6 route get`'s
// words ("via fe80::1 dev eth0 table 100 src 2001:db8::2", "none (blackhole
// rule, preference 100)").
std::string FormatKernelRoute6(const support::Address& target, const RouteLookup& lookup);

}  // namespace vtlink
