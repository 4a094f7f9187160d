#include "link/kernel_route.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "support/fd.h"
#include "support/ipv4.h"

namespace vtlink {
namespace {

// The route types as ip(8) names them.
std::string_view TypeName(uint8_t type) {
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

struct RouteAttrs {
  const nlattr* table = nullptr;
  const nlattr* oif = nullptr;
  const nlattr* gateway = nullptr;
  const nlattr* via = nullptr;
  const nlattr* prefsrc = nullptr;
};

int collectAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<RouteAttrs*>(data);
  const bool u32 = mnl_attr_validate(attr, MNL_TYPE_U32) == 0;
  switch (mnl_attr_get_type(attr)) {
    case RTA_TABLE:
      if (u32) attrs->table = attr;
      break;
    case RTA_OIF:
      if (u32) attrs->oif = attr;
      break;
    case RTA_GATEWAY:
      if (u32) attrs->gateway = attr;
      break;
    case RTA_PREFSRC:
      if (u32) attrs->prefsrc = attr;
      break;
    case RTA_VIA:
      attrs->via = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

uint32_t HostOrder(const nlattr* attr) {
  uint32_t be;
  std::memcpy(&be, mnl_attr_get_payload(attr), sizeof be);
  return ntohl(be);
}

// RTA_VIA: a struct rtvia, the family and then the address.
std::string ViaText(const nlattr* attr) {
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

std::optional<std::string_view> RefusedRouteWords(int err) {
  switch (err) {
    case EINVAL: return "blackhole route";
    case EACCES: return "prohibit route";
    case EHOSTUNREACH: return "unreachable route";
    case ENETUNREACH: return "no route";
    default: return std::nullopt;
  }
}

std::string FormatKernelRoute(uint32_t dip, const RouteLookup& lookup) {
  std::string out = "kernel route to " + support::FormatIPv4(dip) + ": ";
  if (!lookup.route) {
    std::string why;
    if (auto words = RefusedRouteWords(lookup.err)) {
      why = *words;
    } else if (lookup.err != 0) {
      why = std::strerror(lookup.err);
    } else {
      why = lookup.failure;
    }
    return out + "none (" + why + ")";
  }
  const KernelRoute& r = *lookup.route;
  std::string words;
  auto add = [&words](std::string_view w) {
    if (!words.empty()) words += ' ';
    words += w;
  };
  if (r.type != RTN_UNICAST) {
    std::string_view name = TypeName(r.type);
    add(name.empty() ? "type " + std::to_string(r.type) : std::string(name));
  }
  if (!r.via6.empty()) {
    add("via " + r.via6);
  } else if (r.gateway != 0) {
    add("via " + support::FormatIPv4(r.gateway));
  }
  if (!r.dev.empty()) {
    add("dev " + r.dev);
  } else if (r.oif != 0) {
    add("dev if" + std::to_string(r.oif));
  }
  switch (r.table) {
    case RT_TABLE_MAIN: break;
    case RT_TABLE_LOCAL: add("table local"); break;
    case RT_TABLE_DEFAULT: add("table default"); break;
    default: add("table " + std::to_string(r.table));
  }
  if (r.prefsrc != 0) add("src " + support::FormatIPv4(r.prefsrc));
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
  if (reply.size() < sizeof(nlmsghdr) || reply.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return support::Fail("netlink RTM_GETROUTE: reply of " + std::to_string(reply.size()) + " bytes");
  }
  // The header is copied out: a datagram from the fuzzer need not be aligned.
  nlmsghdr header;
  std::memcpy(&header, reply.data(), sizeof header);
  if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > reply.size()) {
    return support::Fail("netlink RTM_GETROUTE: message cut short");
  }
  std::vector<uint8_t> aligned(reply.begin(), reply.begin() + header.nlmsg_len);
  auto* nlh = reinterpret_cast<const nlmsghdr*>(aligned.data());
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
  if (nlh->nlmsg_type != RTM_NEWROUTE) {
    return support::Fail("netlink RTM_GETROUTE: message of type " + std::to_string(nlh->nlmsg_type));
  }
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) {
    return support::Fail("netlink RTM_GETROUTE: short route message");
  }
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  RouteAttrs attrs;
  if (mnl_attr_parse(nlh, sizeof(rtmsg), collectAttr, &attrs) < 0) {
    return support::Fail("netlink RTM_GETROUTE: malformed route attributes");
  }
  KernelRoute route;
  route.type = rtm->rtm_type;
  route.table = attrs.table != nullptr ? mnl_attr_get_u32(attrs.table) : rtm->rtm_table;
  if (attrs.gateway != nullptr) route.gateway = HostOrder(attrs.gateway);
  if (attrs.via != nullptr) route.via6 = ViaText(attrs.via);
  if (attrs.oif != nullptr) route.oif = static_cast<int>(mnl_attr_get_u32(attrs.oif));
  if (attrs.prefsrc != nullptr) route.prefsrc = HostOrder(attrs.prefsrc);
  RouteLookup out;
  out.route = std::move(route);
  return out;
}

RouteLookup LookUpKernelRoute(uint32_t dip) {
  auto failed = [](support::Error e) {
    RouteLookup out;
    out.failure = std::move(e.message);
    return out;
  };
  support::Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return failed(support::ErrnoError("netlink socket", errno));

  alignas(nlmsghdr) uint8_t request[MNL_SOCKET_BUFFER_SIZE / 32];
  nlmsghdr* nlh = mnl_nlmsg_put_header(request);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = 1;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  rtm->rtm_flags = RTM_F_LOOKUP_TABLE;
  mnl_attr_put_u32(nlh, RTA_DST, htonl(dip));

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), nlh, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failed(support::ErrnoError("netlink RTM_GETROUTE", errno));

  // The kernel answers at once; the wait only keeps a broken kernel from
  // holding the call.
  pollfd pfd{sock.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return failed(support::ErrnoError("netlink RTM_GETROUTE: poll", errno));
  if (ready == 0) return failed(support::Error{"netlink RTM_GETROUTE: no answer within 1 s"});
  alignas(nlmsghdr) uint8_t buf[8192];
  ssize_t n;
  do {
    n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed(support::ErrnoError("netlink RTM_GETROUTE: recv", errno));
  auto parsed = ParseRouteReply(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  if (!parsed) return failed(parsed.error());
  if (parsed->route && parsed->route->oif != 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(parsed->route->oif), name) != nullptr) parsed->route->dev = name;
  }
  return *parsed;
}

}  // namespace vtlink
