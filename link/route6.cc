#include "link/route6.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/netlink.h"
#include "support/quote.h"

namespace vtlink {
namespace {

std::array<uint8_t, 16> Bytes16(const void* p) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), p, out.size());
  return out;
}

uint32_t U32(const nlattr* attr) {
  uint32_t v;
  std::memcpy(&v, mnl_attr_get_payload(attr), sizeof v);
  return v;
}

// The first next hop of an RTA_MULTIPATH: a run of struct rtnexthop, each
// followed by its own attributes (RTA_GATEWAY).
void FirstNexthop(const nlattr* attr, MainRoute6& route) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  const size_t len = mnl_attr_get_payload_len(attr);
  if (len < sizeof(rtnexthop)) return;
  rtnexthop nh;
  std::memcpy(&nh, p, sizeof nh);
  if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len) return;
  route.oif = nh.rtnh_ifindex;
  size_t at = RTNH_ALIGN(sizeof(rtnexthop));
  while (at + sizeof(nlattr) <= nh.rtnh_len) {
    nlattr a;
    std::memcpy(&a, p + at, sizeof a);
    if (a.nla_len < sizeof(nlattr) || at + a.nla_len > nh.rtnh_len) return;
    if ((a.nla_type & NLA_TYPE_MASK) == RTA_GATEWAY && a.nla_len == NLA_HDRLEN + 16) {
      route.gatewayBytes = Bytes16(p + at + NLA_HDRLEN);
    }
    at += NLA_ALIGN(a.nla_len);
  }
}

}  // namespace

std::string MainRoute6::String() const {
  return "Destination[" + destination + "]    Gateway[" + gateway + "]    Iface[" +
         support::QuoteOutside(dev, IF_NAMESIZE) + "]";
}

// A route of the kernel's as `ip -6 route` lists "2001:db8:1::/48 via
// fe80::1 dev a0 metric 1024 pref medium":
//   nlmsghdr{RTM_NEWROUTE} rtmsg{family AF_INET6, dst_len 48, table 254,
//   type RTN_UNICAST} RTA_TABLE 254 RTA_DST 2001:db8:1:: RTA_PRIORITY 1024
//   RTA_GATEWAY fe80::1 RTA_OIF 3 [RTA_MULTIPATH {rtnexthop RTA_GATEWAY}...]
support::Result<std::optional<MainRoute6>> ParseRoute6Message(std::span<const uint8_t> message) {
  // Copied out so that header and attributes are aligned whatever the source.
  auto copy = support::netlink::MessageCopy::Of(message, sizeof(rtmsg));
  if (!copy) return support::Fail("netlink RTM_GETROUTE: message cut short");
  const nlmsghdr* nlh = copy->header();
  if (nlh->nlmsg_type != RTM_NEWROUTE) {
    return support::Fail("netlink RTM_GETROUTE: message of type " + std::to_string(nlh->nlmsg_type));
  }
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET6 || (rtm->rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;
  if (rtm->rtm_dst_len > 128) return support::Fail("netlink RTM_GETROUTE: prefix length over 128");
  MainRoute6 route;
  route.type = rtm->rtm_type;
  route.prefixLen = rtm->rtm_dst_len;
  route.table = rtm->rtm_table;
  const int parsed = support::netlink::ForEachAttr(nlh, sizeof(rtmsg), [&route](const nlattr* attr) {
    const auto len = mnl_attr_get_payload_len(attr);
    switch (mnl_attr_get_type(attr)) {
      case RTA_DST:
        if (len == 16) route.prefix = Bytes16(mnl_attr_get_payload(attr));
        break;
      case RTA_GATEWAY:
        if (len == 16) route.gatewayBytes = Bytes16(mnl_attr_get_payload(attr));
        break;
      case RTA_OIF:
        if (len == 4) route.oif = static_cast<int>(U32(attr));
        break;
      case RTA_TABLE:
        if (len == 4) route.table = U32(attr);
        break;
      case RTA_PRIORITY:
        if (len == 4) route.metric = U32(attr);
        break;
      case RTA_MULTIPATH:
        if (route.oif == 0 && !route.gatewayBytes) FirstNexthop(attr, route);
        break;
      default:
        break;
    }
  });
  if (parsed < 0) return support::Fail("netlink RTM_GETROUTE: malformed route attributes");
  // The destination's bits past its length are not part of it.
  std::array<uint8_t, 16> masked{};
  for (unsigned i = 0; i < 16; i++) {
    const unsigned bits = route.prefixLen > i * 8 ? route.prefixLen - i * 8 : 0;
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff00u >> bits);
    masked[i] = route.prefix[i] & mask;
  }
  route.prefix = masked;
  route.destination = support::FormatIPv6(route.prefix) + "/" + std::to_string(route.prefixLen);
  route.gateway = route.gatewayBytes ? support::FormatIPv6(*route.gatewayBytes) : "::";
  return route;
}

bool Covers(const MainRoute6& route, const support::Address& target) {
  if (!target.IsV6() || !InPrefix6(target.v6, route.prefix, route.prefixLen)) return false;
  return target.scope == 0 || route.oif == 0 || route.oif == static_cast<int>(target.scope);
}

bool Better(const MainRoute6& a, const MainRoute6& b) {
  if (a.prefixLen != b.prefixLen) return a.prefixLen > b.prefixLen;
  return a.metric < b.metric;
}

namespace {

void NameDevice(MainRoute6& route) {
  char name[IF_NAMESIZE] = {};
  if (route.oif != 0 && ::if_indextoname(static_cast<unsigned>(route.oif), name) != nullptr) route.dev = name;
}

// The kernel's own lookup of target, answered with the route it matched
// (RTM_F_FIB_MATCH) and that route's table: one request, whatever the
// table's size. No route when the lookup was refused (a blackhole, prohibit
// or unreachable route or rule, or no route at all): err says how.
struct Matched {
  std::optional<MainRoute6> route;
  int err = 0;
};
support::Result<Matched> MatchedRoute(const support::Address& target) {
  support::netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST, 1);
  auto* rtm = request.Extra<rtmsg>();
  rtm->rtm_family = AF_INET6;
  rtm->rtm_dst_len = 128;
  rtm->rtm_flags = RTM_F_FIB_MATCH;
  mnl_attr_put(request.header(), RTA_DST, 16, target.v6.data());
  if (target.scope != 0) mnl_attr_put_u32(request.header(), RTA_OIF, target.scope);
  return support::netlink::AskOne(
      request.bytes(), "netlink RTM_GETROUTE", [](std::span<const uint8_t> bytes) -> support::Result<Matched> {
        nlmsghdr h{};
        if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
        if (h.nlmsg_type == NLMSG_ERROR) {
          // The kernel's refusal, read as the kernel route's is.
          auto refused = ParseRouteReply(bytes);
          if (!refused) return std::unexpected(refused.error());
          return Matched{std::nullopt, refused->err};
        }
        auto route = ParseRoute6Message(bytes);
        if (!route) return std::unexpected(route.error());
        return Matched{std::move(*route), 0};
      });
}

// Whether the IPv6 policy rules are the kernel's own three (or the first
// two): the local table, then main, then default. A lookup refused then was
// refused by the local table's or main's best route, and main's best is
// found among the routes of the refusing type alone.
bool OnlyDefaultRules() {
  support::netlink::Request request(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, 3);
  request.Extra<fib_rule_hdr>()->family = AF_INET6;
  ProbeFlow flow;
  flow.family = AF_INET6;
  std::vector<PolicyRule> rules;
  bool plain = true;
  auto each = [&](const nlmsghdr& h) -> support::Status {
    auto rule = ParseRule(support::netlink::MessageBytes(h), flow);
    if (!rule) return std::unexpected(rule.error());
    // A default rule selects everything: its flags, lengths and
    // attributes beyond preference and table are all unset.
    const auto* head = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(&h));
    if (head->dst_len != 0 || head->src_len != 0 || head->flags != 0 || head->tos != 0) plain = false;
    rules.push_back(*rule);
    return {};
  };
  if (!support::netlink::Exchange(request.bytes(), "netlink RTM_GETRULE", each)) return false;
  const std::pair<uint32_t, uint32_t> kDefaults[] = {{0, RT_TABLE_LOCAL}, {32766, RT_TABLE_MAIN}, {32767, RT_TABLE_DEFAULT}};
  if (!plain || rules.size() < 2 || rules.size() > 3) return false;
  for (size_t i = 0; i < rules.size(); i++) {
    const PolicyRule& r = rules[i];
    if (r.action != FR_ACT_TO_TBL || !r.matches || !r.understood || r.preference != kDefaults[i].first ||
        r.table != kDefaults[i].second) {
      return false;
    }
  }
  return true;
}

// The route type whose own lookup refuses with err.
uint8_t RefusingType(int err) {
  switch (err) {
    case EINVAL: return RTN_BLACKHOLE;
    case EACCES: return RTN_PROHIBIT;
    case EHOSTUNREACH: return RTN_UNREACHABLE;
    case ENETUNREACH: return RTN_THROW;  // a throw route goes on to the next rule
    default: return 0;
  }
}

// The main table read as a stream of messages, filtered by the kernel to
// that table, keeping only the best route covering target.
// type: only routes of that type (the kernel filters them), 0 for all.
support::Result<std::optional<MainRoute6>> ReadMainTable(const support::Address& target, uint8_t type) {
  support::netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, 2);
  auto* rtm = request.Extra<rtmsg>();
  rtm->rtm_family = AF_INET6;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = type;
  mnl_attr_put_u32(request.header(), RTA_TABLE, RT_TABLE_MAIN);
  std::optional<MainRoute6> best;
  auto each = [&](const nlmsghdr& h) -> support::Status {
    auto route = ParseRoute6Message(support::netlink::MessageBytes(h));
    if (!route) return std::unexpected(route.error());
    if (*route && (*route)->table == RT_TABLE_MAIN && (type == 0 || (*route)->type == type) &&
        Covers(**route, target) && (!best || Better(**route, *best))) {
      best = std::move(**route);
    }
    return {};
  };
  auto read = support::netlink::ExchangeStrict(request.bytes(), "netlink RTM_GETROUTE dump", each);
  if (!read) return std::unexpected(read.error());
  return best;
}

}  // namespace

support::Result<std::optional<MainRoute6>> LookUpMainRoute6(const support::Address& target) {
  if (!target.IsV6()) return support::Fail("IPv6 main route: " + target.String() + " is no IPv6 address");
  auto matched = MatchedRoute(target);
  if (!matched) return std::unexpected(matched.error());
  std::optional<MainRoute6> route;
  if (matched->route && matched->route->table == RT_TABLE_MAIN) {
    route = std::move(matched->route);
  } else {
    // A rule led elsewhere (the local table, another one) or refused: what
    // main alone holds is read from it. Under the default rules a refusal
    // came from the best route of main (or of the local table, which holds
    // none that refuses), so only main's routes of the refusing type are
    // read; otherwise all of main.
    uint8_t type = 0;
    if (!matched->route && RefusingType(matched->err) != 0 && OnlyDefaultRules()) type = RefusingType(matched->err);
    auto read = ReadMainTable(target, type);
    if (!read) return read;
    route = std::move(*read);
  }
  if (route) NameDevice(*route);
  return route;
}

RouteLookup LookUpKernelRoute6(const support::Address& target) {
  if (!target.IsV6()) {
    RouteLookup out;
    out.failure = target.String() + " is no IPv6 address";
    return out;
  }
  ProbeFlow flow;
  flow.family = AF_INET6;
  flow.dst6 = target.v6;
  flow.uid = static_cast<uint32_t>(::geteuid());
  return LookUpProbeFlow(flow, target.scope);
}

std::string FormatKernelRoute6(const support::Address& target, const RouteLookup& lookup) {
  return FormatKernelRouteTo(target.String(), lookup);
}

}  // namespace vtlink
