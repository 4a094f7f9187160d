// The route the kernel itself takes to one address, asked over rtnetlink
// (RTM_GETROUTE), as `ip route get A` asks it: after the policy rules, in
// whichever table they lead to. `route -n` shows only the main table and
// prints blackhole routes as ordinary ones; this is the kernel's answer.
//
// Asked over netlink rather than by running `ip route get`: one request and
// one reply on a socket, no child process per call, and the kernel's own
// numbers (route type, table, errno) instead of iproute2's text, which
// names tables from /etc/iproute2/rt_tables and prints errors as prose.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vtlink {

// The kernel's answer for one address.
struct KernelRoute {
  uint8_t type = 0;      // RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, ...
  uint32_t table = 0;    // RT_TABLE_MAIN is 254
  uint32_t gateway = 0;  // 0: none; first dotted part most significant
  std::string via6;      // an IPv6 next hop (RTA_VIA), as text; "" for none
  int oif = 0;           // output interface index; 0: none
  std::string dev;       // its name, filled in by the lookup; "" when unknown
  uint32_t prefsrc = 0;  // 0: none
};

// What asking gave: the route, or the errno the kernel answered with
// (EINVAL for a blackhole route, EACCES prohibit, EHOSTUNREACH unreachable,
// ENETUNREACH no route), or a failure to ask at all (err 0, failure set).
struct RouteLookup {
  std::optional<KernelRoute> route;
  int err = 0;
  std::string failure;
};

// The kernel's refusal err in words: "blackhole route" (EINVAL), "prohibit
// route" (EACCES), "unreachable route" (EHOSTUNREACH), "no route"
// (ENETUNREACH); nullopt for any other errno.
std::optional<std::string_view> RefusedRouteWords(int err);

// The finding text: "kernel route to A: " then, as `ip route get A` prints
// them, the type where not unicast ("local", "broadcast", ...), "via G",
// "dev D", "table N" where not main (local and default by name, as ip
// names them without a table file), "src S". For a failed lookup,
// "kernel route to A: none (WHY)", WHY from RefusedRouteWords, else the
// errno's text, else the failure.
std::string FormatKernelRoute(uint32_t dip, const RouteLookup& lookup);

// Reads the kernel's reply to one RTM_GETROUTE: an RTM_NEWROUTE message
// gives the route (dev left empty), an NLMSG_ERROR its errno. Anything else,
// or a message cut short, is an error.
support::Result<RouteLookup> ParseRouteReply(std::span<const uint8_t> reply);

// Asks the kernel of the calling thread's network namespace for the route
// to dip, with RTM_F_LOOKUP_TABLE so the table is the one the policy rules
// chose. Never blocks for more than a second.
RouteLookup LookUpKernelRoute(uint32_t dip);

}  // namespace vtlink
