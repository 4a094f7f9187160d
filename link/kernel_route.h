// The route the kernel itself takes to one address, asked over rtnetlink
// (RTM_GETROUTE) for the probe's own flow, as `ip route get A ipproto icmp`
// asks it: after the policy rules, in whichever table they lead to. `route -n` shows only the main table and
// prints blackhole routes as ordinary ones; this is the kernel's answer.
//
// Asked over netlink rather than by running `ip route get`: one request and
// one reply on a socket, no child process per call, and the kernel's own
// numbers (route type, table, errno) instead of iproute2's text, which
// names tables from /etc/iproute2/rt_tables and prints errors as prose.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "support/error.h"

namespace vtlink {

// The kernel's answer for one address.
struct KernelRoute {
  uint8_t type = 0;      // RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, ...
  uint32_t table = 0;    // RT_TABLE_MAIN is 254; 0: the lookup named none
  uint32_t gateway = 0;  // 0: none; first dotted part most significant
  std::string via6;      // an IPv6 next hop (RTA_VIA), as text; "" for none
  int oif = 0;           // output interface index; 0: none
  std::string dev;       // its name, filled in by the lookup; "" when unknown
  uint32_t prefsrc = 0;  // 0: none
  // An IPv6 lookup's next hop (RTA_GATEWAY) and source (RTA_PREFSRC).
  std::optional<std::array<uint8_t, 16>> gateway6 = std::nullopt;
  std::optional<std::array<uint8_t, 16>> prefsrc6 = std::nullopt;
};

// A policy rule whose own action refused the lookup: FR_ACT_BLACKHOLE,
// FR_ACT_PROHIBIT or FR_ACT_UNREACHABLE, at its preference.
struct RefusingRule {
  uint8_t action = 0;
  uint32_t preference = 0;
};

// What asking gave: the route, or the errno the kernel answered with
// (EINVAL for a blackhole route, EACCES prohibit, EHOSTUNREACH unreachable,
// ENETUNREACH no route) and, where a policy rule's action gave it rather
// than a route, that rule; or a failure to ask at all (err 0, failure set).
struct RouteLookup {
  std::optional<KernelRoute> route;
  int err = 0;
  std::string failure;
  std::optional<RefusingRule> rule;
};

// The kernel's refusal err in words: "blackhole route" (EINVAL), "prohibit
// route" (EACCES), "unreachable route" (EHOSTUNREACH), "no route"
// (ENETUNREACH); nullopt for any other errno.
std::optional<std::string_view> RefusedRouteWords(int err);

// Why the lookup was refused, in words: the rule's action ("blackhole
// rule", "prohibit rule", "unreachable rule") where a policy rule refused
// it, else RefusedRouteWords(lookup.err); nullopt when neither says.
std::optional<std::string_view> RefusalWords(const RouteLookup& lookup);

// The finding text: "kernel route to A: " then, as `ip route get A` prints
// them, the type where not unicast ("local", "broadcast", ...), "via G",
// "dev D", "table N" where the lookup named a table other than main (local
// and default by name, as ip names them without a table file), "src S".
// For a failed lookup, "kernel route to A: none (WHY)", WHY from
// RefusalWords (with ", preference P" after a rule's words), else the
// errno's text, else the failure.
std::string FormatKernelRoute(uint32_t dip, const RouteLookup& lookup);

// FormatKernelRoute with the target already written out ("2001:db8::7"),
// for either family: an IPv6 lookup's gateway6 and prefsrc6 are written as
// `ip -6 route get` writes them.
std::string FormatKernelRouteTo(std::string_view target, const RouteLookup& lookup);

// One policy rule of either family as the kernel lists it (RTM_GETRULE), reduced to
// what the probe's flow needs: whether its selectors hold for that flow
// and what it does then.
struct PolicyRule {
  uint32_t preference = 0;
  uint8_t action = 0;       // FR_ACT_*
  uint32_t table = 0;       // FR_ACT_TO_TBL
  uint32_t target = 0;      // FR_ACT_GOTO: the preference it jumps to
  bool matches = false;     // its selectors hold for the probe's flow
  bool understood = true;   // false: a selector this reader does not know
};

// The probe's flow as the kernel's output lookup sees it: to dip, from no
// source address yet, no mark, no TOS, output interface unset, input
// interface the loopback device, protocol ICMP, no ports, the daemon's uid.
// For AF_INET6 the target is dst6 and the protocol ICMPv6.
struct ProbeFlow {
  uint32_t dip = 0;
  uint32_t uid = 0;
  int family = AF_INET;
  std::array<uint8_t, 16> dst6{};
};

// Reads one RTM_NEWRULE message of a rule dump (AF_INET or AF_INET6, as
// flow's family) for flow. Fails on another message type or a message cut
// short.
support::Result<PolicyRule> ParseRule(std::span<const uint8_t> message, const ProbeFlow& flow);

// Whether a table holds a route of a type (RTN_BLACKHOLE, ...) that covers
// the address being looked up.
using TableHoldsRoute = std::function<bool(uint32_t table, uint8_t type)>;

// The rule, if any, whose own action gave the kernel's refusal err to the
// probe's flow: the rules are walked as the kernel walks them (in order,
// goto and nop followed), and the first matching rule with a refusing
// action is the one when its errno is err and no table that an earlier
// matching rule looked in holds a route of the type that refuses with err
// (holds answers that). nullopt where a route refused, or where a rule on
// the way has a selector this reader does not know.
std::optional<RefusingRule> FindRefusingRule(std::span<const PolicyRule> rules, int err, const TableHoldsRoute& holds);

// Reads the kernel's reply to one RTM_GETROUTE: an RTM_NEWROUTE message
// gives the route (dev left empty), an NLMSG_ERROR its errno. Anything else,
// or a message cut short, is an error. A 16-byte RTA_GATEWAY or RTA_PREFSRC
// (an AF_INET6 reply) fills gateway6 or prefsrc6.
support::Result<RouteLookup> ParseRouteReply(std::span<const uint8_t> reply);

// Asks the kernel of the calling thread's network namespace for the route
// to dip, with RTM_F_LOOKUP_TABLE so the table is the one the policy rules
// chose, for the probe's flow (protocol ICMP, the calling thread's uid).
// A refusal by EINVAL, EACCES or ENETUNREACH is then told apart: the IPv4
// policy rules are read and walked (FindRefusingRule), the tables on the
// way asked for routes of the refusing type. Never blocks for more than a
// second per request.
RouteLookup LookUpKernelRoute(uint32_t dip);

// The kernel's route for flow of either family, asked and read as
// LookUpKernelRoute asks for an IPv4 one: the route with its interface
// named, or the refusal and the policy rule that gave it. oif: the
// interface the probe is bound to (a link-local IPv6 target's), 0 for none.
RouteLookup LookUpProbeFlow(const ProbeFlow& flow, uint32_t oif);

// The policy rule of flow's family that refused flow with err, found by
// FindRefusingRule over the kernel's rule dump, the tables on the way asked
// (a dump of that table and route type, filtered by the kernel) whether
// they hold a refusing route covering the target; nullopt when a route
// refused, or the rules could not be read.
std::optional<RefusingRule> RuleThatRefused(const ProbeFlow& flow, int err);

// Whether the first len bits of address and prefix agree (len over 128:
// never).
bool InPrefix6(const std::array<uint8_t, 16>& address, const std::array<uint8_t, 16>& prefix, unsigned len);

}  // namespace vtlink
