/*
 * Asks the kernel which route a probe's flow would take and, when the lookup is refused, which
 * policy rule refused it, then renders the outcome as one line of text. LookUpProbeFlow sends one
 * RTM_GETROUTE shaped like the probe's own lookup, and ParseRouteReply turns the reply into a
 * route or an errno. Only on a refusal does RuleThatRefused dump the rules: ParseRule weighs each
 * against the flow, and FindRefusingRule walks them, using TableHolds to ask through a table dump
 * whether a table would have answered first. FormatKernelRouteTo then reads the RouteLookup,
 * putting a known rule's words before the errno's.
 */
#include "link/kernel_route.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "support/address.h"
#include "support/fd.h"
#include "support/ipv4.h"
#include "support/netlink.h"
#include "support/quote.h"

namespace vtlink {
namespace {

// The route types as ip(8) names them.
std::string_view TypeName(uint8_t type) {
  // Types not listed give an empty name, which FormatKernelRouteTo prints as "type N".
  switch (type) {
    case RTN_UNICAST: return "unicast";
    case RTN_LOCAL: return "local";
    case RTN_BROADCAST: return "broadcast";
    case RTN_ANYCAST: return "anycast";
    case RTN_MULTICAST: return "multicast";
    case RTN_BLACKHOLE: return "blackhole";
    case RTN_UNREACHABLE: return "unreachable";
    case RTN_PROHIBIT: return "prohibit";
    case RTN_THROW: return "throw";
    case RTN_NAT: return "nat";
    case RTN_XRESOLVE: return "xresolve";
    default: return "";
  }
}

// Pointers into the message copy held by ParseRouteReply, valid only while that copy lives; for a
// repeated attribute the last one accepted wins.
struct RouteAttrs {
  const nlattr* table = nullptr;
  const nlattr* oif = nullptr;
  const nlattr* gateway = nullptr;
  const nlattr* via = nullptr;
  const nlattr* prefsrc = nullptr;
};

// mnl_attr_parse callback. It keeps only attributes whose payload passes its check: RTA_GATEWAY
// and RTA_PREFSRC may be 32-bit or 16 bytes long, and the caller picks the family by length.
// RTA_VIA is kept unchecked because ViaText checks its length. Returning MNL_CB_OK continues the
// walk over any attribute.
int collectAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<RouteAttrs*>(data);
  // Records whether libmnl accepts the payload as a 32-bit value; each case below decides whether
  // that is enough.
  const bool u32 = mnl_attr_validate(attr, MNL_TYPE_U32) == 0;
  switch (mnl_attr_get_type(attr)) {
    case RTA_TABLE:
      if (u32) attrs->table = attr;
      break;
    case RTA_OIF:
      if (u32) attrs->oif = attr;
      break;
    case RTA_GATEWAY:
      if (u32 || mnl_attr_get_payload_len(attr) == 16) attrs->gateway = attr;
      break;
    case RTA_PREFSRC:
      if (u32 || mnl_attr_get_payload_len(attr) == 16) attrs->prefsrc = attr;
      break;
    case RTA_VIA:
      attrs->via = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Reads 4 bytes by memcpy, since the payload need not be aligned, and converts from network order;
// payload bytes 0a 09 00 02 give 0x0a090002.
uint32_t HostOrder(const nlattr* attr) {
  uint32_t be;
  std::memcpy(&be, mnl_attr_get_payload(attr), sizeof be);
  return ntohl(be);
}

// Callers check for a 16-byte payload first.
std::array<uint8_t, 16> Bytes16(const nlattr* attr) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), mnl_attr_get_payload(attr), out.size());
  return out;
}

// RTA_VIA: a struct rtvia, the family and then the address.
std::string ViaText(const nlattr* attr) {
  // An IPv6 next hop yields "inet6 ADDR", an IPv4 one the bare address, and a payload too short
  // for its family, or any other family, yields "".
  const auto len = mnl_attr_get_payload_len(attr);
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (len < sizeof(sa_family_t)) return "";
  sa_family_t family;
  std::memcpy(&family, p, sizeof family);
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET6 && len >= sizeof(sa_family_t) + 16 &&
      ::inet_ntop(AF_INET6, p + sizeof(sa_family_t), text, sizeof text) != nullptr) {
    return std::string("inet6 ") + text;
  }
  if (family == AF_INET && len >= sizeof(sa_family_t) + 4 &&
      ::inet_ntop(AF_INET, p + sizeof(sa_family_t), text, sizeof text) != nullptr) {
    return text;
  }
  return "";
}

}  // namespace

// Maps a route lookup's errno to the route kind that gives it. ENETUNREACH means no route at all;
// any other errno gives nullopt, so the formatter falls back to strerror.
std::optional<std::string_view> RefusedRouteWords(int err) {
  switch (err) {
    case EINVAL: return "blackhole route";
    case EACCES: return "prohibit route";
    case EHOSTUNREACH: return "unreachable route";
    case ENETUNREACH: return "no route";
    default: return std::nullopt;
  }
}

// A refusing rule, when known, is named before the errno's route kind; a rule with any other
// action falls through to the errno.
std::optional<std::string_view> RefusalWords(const RouteLookup& lookup) {
  if (lookup.rule) {
    switch (lookup.rule->action) {
      case FR_ACT_BLACKHOLE: return "blackhole rule";
      case FR_ACT_PROHIBIT: return "prohibit rule";
      case FR_ACT_UNREACHABLE: return "unreachable rule";
      default: break;
    }
  }
  return RefusedRouteWords(lookup.err);
}

// dip is in host order, as the htonl in LookUpProbeFlow shows.
std::string FormatKernelRoute(uint32_t dip, const RouteLookup& lookup) {
  return FormatKernelRouteTo(support::FormatIPv4(dip), lookup);
}

std::string FormatKernelRouteTo(std::string_view target, const RouteLookup& lookup) {
  std::string out = "kernel route to " + std::string(target) + ": ";
  if (!lookup.route) {
    std::string why;
    if (auto words = RefusalWords(lookup)) {
      why = *words;
      if (lookup.rule) why += ", preference " + std::to_string(lookup.rule->preference);
    } else if (lookup.err != 0) {
      why = std::strerror(lookup.err);
    } else {
      why = lookup.failure;
    }
    return out + "none (" + why + ")";
  }
  const KernelRoute& r = *lookup.route;
  std::string words;
  // Joins the parts with single spaces, so an omitted part leaves no gap.
  auto add = [&words](std::string_view w) {
    if (!words.empty()) words += ' ';
    words += w;
  };
  // Unicast, the usual case, is left unnamed.
  if (r.type != RTN_UNICAST) {
    std::string_view name = TypeName(r.type);
    add(name.empty() ? "type " + std::to_string(r.type) : std::string(name));
  }
  // The next hop comes from RTA_VIA text first, then the IPv6 gateway, then a nonzero IPv4
  // gateway.
  if (!r.via6.empty()) {
    add("via " + r.via6);
  } else if (r.gateway6) {
    add("via " + support::FormatIPv6(*r.gateway6));
  } else if (r.gateway != 0) {
    add("via " + support::FormatIPv4(r.gateway));
  }
  // The name is quoted within IF_NAMESIZE; when the index could not be named, "dev ifN" is printed
  // instead.
  if (!r.dev.empty()) {
    add("dev " + support::QuoteOutside(r.dev, IF_NAMESIZE));
  } else if (r.oif != 0) {
    add("dev if" + std::to_string(r.oif));
  }
  switch (r.table) {
    case RT_TABLE_UNSPEC:  // the lookup named no table (0.0.0.0)
    case RT_TABLE_MAIN: break;
    case RT_TABLE_LOCAL: add("table local"); break;
    case RT_TABLE_DEFAULT: add("table default"); break;
    default: add("table " + std::to_string(r.table));
  }
  if (r.prefsrc6) {
    add("src " + support::FormatIPv6(*r.prefsrc6));
  } else if (r.prefsrc != 0) {
    add("src " + support::FormatIPv4(r.prefsrc));
  }
  return out + words;
}

// The kernel's answer to one RTM_GETROUTE (Linux 6.18; `ip route get
// 10.9.0.2` prints it as "10.9.0.2 dev vd0 src 10.9.0.1 uid 0"): one
// datagram holding either
//   nlmsghdr{type RTM_NEWROUTE} rtmsg{family AF_INET, dst_len 32, table 254,
//   type RTN_UNICAST, flags RTM_F_CLONED|RTM_F_LOOKUP_TABLE} RTA_TABLE 254
//   RTA_DST 10.9.0.2 RTA_OIF 3 RTA_PREFSRC 10.9.0.1 [RTA_GATEWAY G] RTA_UID 0
//   RTA_CACHEINFO ...
// or nlmsghdr{type NLMSG_ERROR} nlmsgerr{error -EINVAL, ...} for a
// blackhole route ("RTNETLINK answers: Invalid argument").
support::Result<RouteLookup> ParseRouteReply(std::span<const uint8_t> reply) {
  // A reply must hold at least one nlmsghdr and is capped at the int range.
  if (reply.size() < sizeof(nlmsghdr) || reply.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return support::Fail("netlink RTM_GETROUTE: reply of " + std::to_string(reply.size()) + " bytes");
  }
  // Copied out: a datagram from the fuzzer need not be aligned.
  auto copy = support::netlink::MessageCopy::Of(reply, 0);
  // A minimum payload of 0 is asked for here because the error and route bodies are length-checked
  // separately below.
  if (!copy) return support::Fail("netlink RTM_GETROUTE: message cut short");
  const nlmsghdr* nlh = copy->header();
  // A negative error is an answer: the lookup holds its errno and no route, so -EINVAL gives err =
  // EINVAL. Zero, a positive value or INT_MIN, which cannot be negated, is a parse failure.
  if (nlh->nlmsg_type == NLMSG_ERROR) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
      return support::Fail("netlink RTM_GETROUTE: short error message");
    }
    auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    if (err->error >= 0 || err->error == std::numeric_limits<int>::min()) {
      return support::Fail("netlink RTM_GETROUTE: error code " + std::to_string(err->error));
    }
    RouteLookup out;
    out.err = -err->error;
    return out;
  }
  // Only the first message of the reply is read.
  if (nlh->nlmsg_type != RTM_NEWROUTE) {
    return support::Fail("netlink RTM_GETROUTE: message of type " + std::to_string(nlh->nlmsg_type));
  }
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) {
    return support::Fail("netlink RTM_GETROUTE: short route message");
  }
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  RouteAttrs attrs;
  // Attributes start after the rtmsg; any malformed one fails the whole reply.
  if (mnl_attr_parse(nlh, sizeof(rtmsg), collectAttr, &attrs) < 0) {
    return support::Fail("netlink RTM_GETROUTE: malformed route attributes");
  }
  KernelRoute route;
  route.type = rtm->rtm_type;
  // RTA_TABLE is preferred because rtm_table is one byte and cannot name tables above 255.
  route.table = attrs.table != nullptr ? mnl_attr_get_u32(attrs.table) : rtm->rtm_table;
  if (attrs.gateway != nullptr) {
    // A 16-byte gateway is IPv6; otherwise the first 4 bytes are read as IPv4.
    if (mnl_attr_get_payload_len(attrs.gateway) == 16) {
      route.gateway6 = Bytes16(attrs.gateway);
    } else {
      route.gateway = HostOrder(attrs.gateway);
    }
  }
  if (attrs.via != nullptr) route.via6 = ViaText(attrs.via);
  if (attrs.oif != nullptr) route.oif = static_cast<int>(mnl_attr_get_u32(attrs.oif));
  if (attrs.prefsrc != nullptr) {
    if (mnl_attr_get_payload_len(attrs.prefsrc) == 16) {
      route.prefsrc6 = Bytes16(attrs.prefsrc);
    } else {
      route.prefsrc = HostOrder(attrs.prefsrc);
    }
  }
  RouteLookup out;
  out.route = std::move(route);
  return out;
}

namespace {

using support::netlink::ForEachAttr;

// A rule's selectors against the probe's flow, as fib_rule_match and
// fib4_rule_match weigh them.
struct RuleAttrs {
  // flow is read only; ruleAttr fills rule in place and clears holds for any selector the flow
  // cannot meet.
  const ProbeFlow* flow = nullptr;
  PolicyRule* rule = nullptr;
  bool holds = true;
};

bool InPrefix(uint32_t address, uint32_t prefix, unsigned len) {
  if (len == 0) return true;
  if (len > 32) return false;
  const uint32_t mask = len == 32 ? ~0u : ~(~0u >> len);
  return ((address ^ prefix) & mask) == 0;
}

}  // namespace

// Compares the whole bytes, then the leftover high bits of the next byte. For len 68 that is 8
// bytes, then a mask of 0xff00 >> 4, cut to 0xf0. At len 128 the function returns before indexing
// byte 16.
bool InPrefix6(const std::array<uint8_t, 16>& address, const std::array<uint8_t, 16>& prefix, unsigned len) {
  if (len > 128) return false;
  const unsigned whole = len / 8;
  if (std::memcmp(address.data(), prefix.data(), whole) != 0) return false;
  if (len % 8 == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> (len % 8));
  return ((address[whole] ^ prefix[whole]) & mask) == 0;
}

namespace {

// Fills the rule's preference, table and goto target, and weighs each selector against the flow.
// An attribute type not listed marks the rule as not understood, which makes FindRefusingRule give
// up.
int ruleAttr(const nlattr* attr, void* data) {
  auto* a = static_cast<RuleAttrs*>(data);
  const uint16_t len = mnl_attr_get_payload_len(attr);
  const void* p = mnl_attr_get_payload(attr);
  // Read in host order as stored, unlike the addresses, which go through HostOrder.
  auto u32 = [&]() -> std::optional<uint32_t> {
    if (len < 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  switch (mnl_attr_get_type(attr)) {
    case FRA_PRIORITY:
      if (auto v = u32()) a->rule->preference = *v;
      break;
    case FRA_TABLE:
      // A zero FRA_TABLE keeps the one-byte table from the header.
      if (auto v = u32(); v && *v != 0) a->rule->table = *v;
      break;
    case FRA_GOTO:
      if (auto v = u32()) a->rule->target = *v;
      break;
    case FRA_IIFNAME: {
      // Output lookups carry the loopback device as their input interface.
      std::string_view name(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), len));
      if (name != "lo") a->holds = false;
      break;
    }
    case FRA_OIFNAME:  // the probe's socket names no output interface
    case FRA_L3MDEV:   // nor a VRF
      a->holds = false;
      break;
    case FRA_TUN_ID:
      // Only a nonzero tunnel id excludes the flow; a payload shorter than 8 bytes is ignored.
      if (len >= 8) {
        uint64_t id;
        std::memcpy(&id, p, 8);
        if (id != 0) a->holds = false;
      }
      break;
    case FRA_FWMARK:
    case FRA_FWMASK:
      break;  // weighed together below
    case FRA_UID_RANGE:
      if (len >= sizeof(fib_rule_uid_range)) {
        fib_rule_uid_range range;
        std::memcpy(&range, p, sizeof range);
        // The uid range is inclusive at both ends.
        if (a->flow->uid < range.start || a->flow->uid > range.end) a->holds = false;
      }
      break;
    case FRA_IP_PROTO: {
      // The rule's protocol must equal the probe socket's: ICMPv6 for an IPv6 flow, ICMP
      // otherwise.
      const int proto = a->flow->family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
      if (len >= 1 && *static_cast<const uint8_t*>(p) != proto) a->holds = false;
      break;
    }
    case FRA_SPORT_RANGE:
    case FRA_DPORT_RANGE:
      // An ICMP flow has no ports: a range that is set never holds it.
      if (len >= sizeof(fib_rule_port_range)) {
        fib_rule_port_range range;
        std::memcpy(&range, p, sizeof range);
        if (range.start != 0 && range.end != 0) a->holds = false;
      }
      break;
    case FRA_DST:
    case FRA_SRC:
    case FRA_PROTOCOL:
    case FRA_FLOW:
    case FRA_SUPPRESS_IFGROUP:
    case FRA_SUPPRESS_PREFIXLEN:
    case FRA_PAD:
    case FRA_UNSPEC:
      break;
    default:
      a->rule->understood = false;
      break;
  }
  return MNL_CB_OK;
}

}  // namespace

support::Result<PolicyRule> ParseRule(std::span<const uint8_t> message, const ProbeFlow& flow) {
  // Asking for a full fib_rule_hdr lets frh be read without a further length check.
  auto copy = support::netlink::MessageCopy::Of(message, sizeof(fib_rule_hdr));
  if (!copy) return support::Fail("netlink RTM_GETRULE: message cut short");
  const nlmsghdr* nlh = copy->header();
  if (nlh->nlmsg_type != RTM_NEWRULE) {
    return support::Fail("netlink RTM_GETRULE: message of type " + std::to_string(nlh->nlmsg_type));
  }
  const auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  PolicyRule rule;
  rule.action = frh->action;
  rule.table = frh->table;
  RuleAttrs attrs{&flow, &rule, true};
  if (mnl_attr_parse(nlh, sizeof(fib_rule_hdr), ruleAttr, &attrs) < 0) {
    return support::Fail("netlink RTM_GETRULE: malformed rule attributes");
  }
  // The addresses, the mark and the TOS, read again with their lengths.
  const bool v6 = flow.family == AF_INET6;
  // Absent addresses stay zero; with a prefix length of 0 they still match every address.
  uint32_t dst = 0, src = 0, mark = 0, mask = 0;
  std::array<uint8_t, 16> dst6{}, src6{};
  bool haveMark = false, haveMask = false;
  ForEachAttr(nlh, sizeof(fib_rule_hdr), [&](const nlattr* attr) {
    const auto len = mnl_attr_get_payload_len(attr);
    if (len < 4) return;
    switch (mnl_attr_get_type(attr)) {
      case FRA_DST:
        if (v6 && len >= 16) dst6 = Bytes16(attr);
        if (!v6) dst = HostOrder(attr);
        break;
      case FRA_SRC:
        if (v6 && len >= 16) src6 = Bytes16(attr);
        if (!v6) src = HostOrder(attr);
        break;
      case FRA_FWMARK: mark = mnl_attr_get_u32(attr), haveMark = true; break;
      case FRA_FWMASK: mask = mnl_attr_get_u32(attr), haveMask = true; break;
      default: break;
    }
  });
  // A mark without a mask tests all bits when the mark is nonzero. The probe's mark is taken as 0,
  // so the rule holds only when mark & mask is 0; fwmark 0x1 gives mask ~0 and does not hold.
  if (haveMark && !haveMask) mask = mark != 0 ? ~0u : 0;
  // No source address is chosen yet when the route is looked up.
  if (v6) {
    if (!InPrefix6(flow.dst6, dst6, frh->dst_len)) attrs.holds = false;
    // The source is weighed as the unspecified address, so "from all" holds and a rule with a
    // source prefix of length above 0, other than the unspecified one, does not.
    if (!InPrefix6({}, src6, frh->src_len)) attrs.holds = false;
  } else {
    if (!InPrefix(flow.dip, dst, frh->dst_len)) attrs.holds = false;
    if (!InPrefix(0, src, frh->src_len)) attrs.holds = false;
  }
  if ((mark & mask) != 0) attrs.holds = false;
  // A rule that selects by TOS, or one whose input or output interface is detached, is taken as
  // not holding.
  if (frh->tos != 0) attrs.holds = false;
  if (frh->flags & FIB_RULE_IIF_DETACHED) attrs.holds = false;
  if (frh->flags & FIB_RULE_OIF_DETACHED) attrs.holds = false;
  // FIB_RULE_INVERT flips the whole selector result, including the detached cases above.
  rule.matches = (frh->flags & FIB_RULE_INVERT) ? !attrs.holds : attrs.holds;
  return rule;
}

namespace {

int ActionErrno(uint8_t action) {
  switch (action) {
    case FR_ACT_BLACKHOLE: return EINVAL;
    case FR_ACT_PROHIBIT: return EACCES;
    case FR_ACT_UNREACHABLE: return ENETUNREACH;
    default: return 0;
  }
}

// The route type whose lookup fails with err; 0 for none.
uint8_t RefusingType(int err) {
  switch (err) {
    case EINVAL: return RTN_BLACKHOLE;
    case EACCES: return RTN_PROHIBIT;
    default: return 0;
  }
}

}  // namespace

// Simulates the lookup over rules in list order. A rule it cannot understand stops the search with
// nullopt. A table holding a route of the refusing type would have answered, so no rule is blamed.
// With ENETUNREACH the type is 0, so tables are never asked and the walk passes them. The first
// refusing rule wins only if its errno equals err.
std::optional<RefusingRule> FindRefusingRule(std::span<const PolicyRule> rules, int err, const TableHoldsRoute& holds) {
  const uint8_t type = RefusingType(err);
  if (type == 0 && err != ENETUNREACH) return std::nullopt;
  // A goto only jumps forward, so the walk ends; the bound guards against
  // a listing that says otherwise.
  size_t steps = 0;
  // steps counts every pass, so even with i moved by a goto the loop runs at most size + 1 times.
  for (size_t i = 0; i < rules.size() && steps++ <= rules.size(); i++) {
    const PolicyRule& r = rules[i];
    if (!r.understood) return std::nullopt;
    if (!r.matches) continue;
    switch (r.action) {
      case FR_ACT_TO_TBL:
        if (type != 0 && holds(r.table, type)) return std::nullopt;
        break;
      case FR_ACT_GOTO: {
        size_t to = i;
        // A goto looks forward only, for an exact preference. With i = 2 jumping to preference 100
        // at index 5, i becomes 4 and the loop's increment lands on 5.
        for (size_t j = i + 1; j < rules.size(); j++) {
          if (rules[j].preference == r.target) {
            to = j;
            break;
          }
        }
        if (to != i) i = to - 1;  // an unresolved goto goes on
        break;
      }
      case FR_ACT_BLACKHOLE:
      case FR_ACT_PROHIBIT:
      case FR_ACT_UNREACHABLE:
        if (ActionErrno(r.action) != err) return std::nullopt;
        return RefusingRule{r.action, r.preference};
      default:  // nop
        break;
    }
  }
  return std::nullopt;
}

namespace {

// Whether table holds a route of type that covers the flow's target: a dump
// of that table and type only, the kernel doing the filtering.
bool TableHolds(const ProbeFlow& flow, uint32_t table, uint8_t type) {
  // A table above 255 cannot fit in rtm_table, so the header says unspec and RTA_TABLE carries the
  // full number. Each reply is checked again for type and table. Once one route matches, the rest
  // are skipped, and a failed dump counts as the table not holding.
  const bool v6 = flow.family == AF_INET6;
  support::netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, 2);
  auto* rtm = request.Extra<rtmsg>();
  rtm->rtm_family = v6 ? AF_INET6 : AF_INET;
  rtm->rtm_type = type;
  rtm->rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  mnl_attr_put_u32(request.header(), RTA_TABLE, table);
  bool found = false;
  auto each = [&](const nlmsghdr& h) -> support::Status {
    if (found || h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return {};
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&h));
    if (r->rtm_type != type) return {};
    uint32_t dst = 0;
    std::array<uint8_t, 16> dst6{};
    uint32_t inTable = r->rtm_table;
    ForEachAttr(&h, sizeof(rtmsg), [&](const nlattr* attr) {
      const auto len = mnl_attr_get_payload_len(attr);
      if (len < 4) return;
      if (mnl_attr_get_type(attr) == RTA_DST) {
        if (v6 && len >= 16) dst6 = Bytes16(attr);
        if (!v6) dst = HostOrder(attr);
      }
      if (mnl_attr_get_type(attr) == RTA_TABLE) inTable = mnl_attr_get_u32(attr);
    });
    // A default route has no RTA_DST and dst_len 0, so it covers every target.
    found = inTable == table &&
            (v6 ? InPrefix6(flow.dst6, dst6, r->rtm_dst_len) : InPrefix(flow.dip, dst, r->rtm_dst_len));
    return {};
  };
  if (!support::netlink::ExchangeStrict(request.bytes(), "netlink RTM_GETROUTE dump", each)) return false;
  return found;
}

}  // namespace

std::optional<RefusingRule> RuleThatRefused(const ProbeFlow& flow, int err) {
  // Each dumped rule is weighed against the flow as it arrives. A rule that fails to parse returns
  // its error from the callback, and any failed exchange gives nullopt, so no rule is named.
  support::netlink::Request request(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, 3);
  request.Extra<fib_rule_hdr>()->family = static_cast<uint8_t>(flow.family);
  std::vector<PolicyRule> rules;
  auto each = [&](const nlmsghdr& h) -> support::Status {
    auto rule = ParseRule(support::netlink::MessageBytes(h), flow);
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(*rule);
    return {};
  };
  if (!support::netlink::Exchange(request.bytes(), "netlink RTM_GETRULE", each)) return std::nullopt;
  return FindRefusingRule(rules, err, [&](uint32_t table, uint8_t type) { return TableHolds(flow, table, type); });
}

// A failed ask gives a lookup holding only failure text. Otherwise the route gets its device name,
// or a refusal gets its rule.
RouteLookup LookUpProbeFlow(const ProbeFlow& flow, uint32_t oif) {
  auto failed = [](support::Error e) {
    RouteLookup out;
    out.failure = std::move(e.message);
    return out;
  };
  const bool v6 = flow.family == AF_INET6;
  support::netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST, 1);
  nlmsghdr* nlh = request.header();
  auto* rtm = request.Extra<rtmsg>();
  rtm->rtm_family = v6 ? AF_INET6 : AF_INET;
  // Asks for one host route; RTM_F_LOOKUP_TABLE makes the reply name its table as RTA_TABLE, which
  // the formatter shows when it is not main.
  rtm->rtm_dst_len = v6 ? 128 : 32;
  rtm->rtm_flags = RTM_F_LOOKUP_TABLE;
  if (v6) {
    mnl_attr_put(nlh, RTA_DST, 16, flow.dst6.data());
  } else {
    // dip is held in host order and sent in network order.
    mnl_attr_put_u32(nlh, RTA_DST, htonl(flow.dip));
  }
  // What the probe's own lookup carries: its raw socket's protocol, the
  // uid of the daemon that opens it, and for a link-local target the
  // interface it is bound to.
  mnl_attr_put_u8(nlh, RTA_IP_PROTO, static_cast<uint8_t>(v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
  mnl_attr_put_u32(nlh, RTA_UID, flow.uid);
  // An oif of 0 adds no attribute, leaving the kernel free to pick the interface.
  if (oif != 0) mnl_attr_put_u32(nlh, RTA_OIF, oif);

  // The answer is read whole here: an NLMSG_ERROR is the kernel's refusal,
  // an answer, not a failure to ask.
  auto parsed = support::netlink::AskOne(request.bytes(), "netlink RTM_GETROUTE", ParseRouteReply);
  if (!parsed) return failed(parsed.error());
  // The name is resolved now, in this process's namespace; if that fails, dev stays empty and the
  // formatter prints "dev ifN".
  if (parsed->route && parsed->route->oif != 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(parsed->route->oif), name) != nullptr) parsed->route->dev = name;
  }
  // The rule dump runs only on a refusal; for errnos without a refusing action FindRefusingRule
  // returns nullopt at once.
  if (!parsed->route) parsed->rule = RuleThatRefused(flow, parsed->err);
  return *parsed;
}

// Fills only dip and uid of ProbeFlow, taking this process's effective uid, and binds no
// interface.
RouteLookup LookUpKernelRoute(uint32_t dip) {
  return LookUpProbeFlow(ProbeFlow{dip, static_cast<uint32_t>(::geteuid())}, 0);
}

}  // namespace vtlink
