// The IPv6 routes of path detection, asked over rtnetlink: the main table's
// route that covers a target (what ModRouteTable shows), and the route the
// kernel itself takes to it for the probe's flow (ModKernelRoute), as
// `ip -6 route get A ipproto ipv6-icmp` asks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

  // "Destination[2001:db8::/64]    Gateway[::]    Iface[eth0]"
  std::string String() const;
};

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
