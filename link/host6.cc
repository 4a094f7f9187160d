/*
 * Reads the host's IPv6 state and turns it into finding lines for path detection. It reads sysctl
 * files under /proc/sys/net/ipv6/conf, an RTM_GETADDR address dump, an RTM_GETLINK link dump and
 * one RTM_GETNEIGH neighbour. The address and neighbour queries each split into a parser over raw
 * message bytes and a judge over parsed values, so both can be exercised without a kernel. A
 * netlink exchange that fails yields no finding rather than a guessed one.
 */
#include "link/host6.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "support/file.h"
#include "support/netlink.h"
#include "support/quote.h"

namespace vtlink {
namespace {

// An interface name fit for a finding line.
std::string Dev(std::string_view name) { return support::QuoteOutside(name, IF_NAMESIZE); }

// The first line of /proc/sys/net/ipv6/conf/DEV/NAME is "1".
bool SysctlIsOne(const std::string& dev, const char* name) {
  // The name becomes a path component, so anything but "all" or a plain interface name is refused
  // before any file is read; a refusal counts as "not 1".
  if (dev != "all" && !PlainInterfaceName(dev)) return false;
  auto text = support::ReadFile("/proc/sys/net/ipv6/conf/" + dev + "/" + name);
  // Accepts a bare 1 or 1 with the usual trailing newline; "10", "1 \n" or an unreadable file
  // count as not set.
  return text && (*text == "1\n" || *text == "1");
}

using support::netlink::ForEachAttr;
using support::netlink::MessageCopy;

// Falls back to "if" plus the index, e.g. "if7", when the index is not positive or names no
// interface, so a finding still says where.
std::string NameOf(int index) {
  char name[IF_NAMESIZE] = {};
  if (index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr) return name;
  return "if" + std::to_string(index);
}

}  // namespace

bool PlainInterfaceName(std::string_view name) {
  // IF_NAMESIZE counts the terminating NUL, so a name of that length or more cannot be a kernel
  // interface name.
  if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == ':') return false;
  }
  return true;
}

// The kernel heeds each interface's own setting ("all" is copied to every
// interface when written, but an interface may be set back after): the
// route's interface is the one that counts, "all" only when there is none.
std::optional<std::string> Ipv6Disabled(const std::string& dev) {
  // An empty device means the route named no interface; only then is the "all" entry read.
  const std::string which = dev.empty() ? "all" : dev;
  if (!SysctlIsOne(which, "disable_ipv6")) return std::nullopt;
  return "IPv6 is disabled on " + Dev(which) + " (net.ipv6.conf." + Dev(which) + ".disable_ipv6 = 1)";
}

// An address of an RTM_GETADDR dump as `ip -6 addr` lists "inet6
// 2001:db8::1/64 scope global tentative":
//   nlmsghdr{RTM_NEWADDR} ifaddrmsg{family AF_INET6, prefixlen 64, flags
//   IFA_F_TENTATIVE (the low 8 bits), scope RT_SCOPE_UNIVERSE, index 3}
//   IFA_ADDRESS 2001:db8::1 IFA_CACHEINFO ... IFA_FLAGS (all 32 bits)
support::Result<std::optional<Address6>> ParseAddress6Message(std::span<const uint8_t> message) {
  // Asking for room for an ifaddrmsg means the header fields read below are known to be present.
  auto copy = MessageCopy::Of(message, sizeof(ifaddrmsg));
  if (!copy) return support::Fail("netlink RTM_GETADDR: message cut short");
  const nlmsghdr* nlh = copy->header();
  if (nlh->nlmsg_type != RTM_NEWADDR) {
    return support::Fail("netlink RTM_GETADDR: message of type " + std::to_string(nlh->nlmsg_type));
  }
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // Other families in the dump are not errors: an empty optional tells the caller to skip this
  // message.
  if (ifa->ifa_family != AF_INET6) return std::nullopt;
  Address6 out;
  out.ifindex = static_cast<int>(ifa->ifa_index);
  out.scope = ifa->ifa_scope;
  // The header holds only the low 8 flag bits; an IFA_FLAGS attribute, when present, overwrites
  // them with all 32.
  out.flags = ifa->ifa_flags;
  bool haveLocal = false, haveAddress = false;
  const int parsed = ForEachAttr(nlh, sizeof(ifaddrmsg), [&](const nlattr* attr) {
    const auto len = mnl_attr_get_payload_len(attr);
    switch (mnl_attr_get_type(attr)) {
      // IFA_LOCAL wins whatever the order: it overwrites an earlier IFA_ADDRESS, and a later
      // IFA_ADDRESS no longer overwrites it.
      case IFA_LOCAL:
        if (len == 16) std::memcpy(out.address.data(), mnl_attr_get_payload(attr), 16), haveLocal = true;
        break;
      case IFA_ADDRESS:
        if (len == 16 && !haveLocal) std::memcpy(out.address.data(), mnl_attr_get_payload(attr), 16);
        // Set even when IFA_LOCAL already filled the address, so either attribute alone passes the
        // check below.
        if (len == 16) haveAddress = true;
        break;
      case IFA_FLAGS:
        if (len == 4) std::memcpy(&out.flags, mnl_attr_get_payload(attr), 4);
        break;
      default:
        break;
    }
  });
  if (parsed < 0) return support::Fail("netlink RTM_GETADDR: malformed address attributes");
  if (!haveLocal && !haveAddress) return support::Fail("netlink RTM_GETADDR: address without IFA_ADDRESS");
  return out;
}

std::optional<std::string> JudgeSourceAddress(std::span<const Address6> addresses, int oif, const std::string& dev,
                                              const support::Address& target,
                                              const std::function<std::string(int)>& nameOf) {
  // A link-local target needs a link-scope address on the route's own interface; any other target
  // needs a global-scope address on any interface.
  const bool linkLocal = support::IsLinkLocal6(target.v6);
  auto needed = [&](const Address6& a) {
    return linkLocal ? a.ifindex == oif && a.scope == RT_SCOPE_LINK : a.scope == RT_SCOPE_UNIVERSE;
  };
  // An address that failed duplicate address detection never counts; a tentative one counts only
  // when it is also optimistic.
  auto usable = [](const Address6& a) {
    if (a.flags & IFA_F_DADFAILED) return false;
    return (a.flags & IFA_F_TENTATIVE) == 0 || (a.flags & IFA_F_OPTIMISTIC) != 0;
  };
  const Address6* stuck = nullptr;
  for (const Address6& a : addresses) {
    if (!needed(a)) continue;
    if (usable(a)) return std::nullopt;
    // The first unusable address is kept, but one on oif replaces one elsewhere; e.g. tentative
    // addresses on ifindex 5 then 3 with oif 3 leave the one on 3.
    if (stuck == nullptr || (stuck->ifindex != oif && a.ifindex == oif)) stuck = &a;
  }
  // Not even an unusable candidate was found, e.g. a global target on a host with only link-local
  // addresses.
  if (stuck == nullptr) return "no usable IPv6 source address on " + Dev(dev);
  // DADFAILED is reported over tentative when both bits are set.
  const char* state = (stuck->flags & IFA_F_DADFAILED) ? "dadfailed" : "tentative";
  // Only an index other than oif goes through nameOf, which tests can replace.
  const std::string on = stuck->ifindex == oif ? dev : nameOf(stuck->ifindex);
  return "source address " + support::FormatIPv6(stuck->address) + " on " + Dev(on) + " is " + state;
}

std::optional<std::string> SourceAddressProblem(const std::string& dev, const support::Address& target) {
  // Without the route's interface there is nothing to name; this host's
  // own addresses (over lo) need no source.
  if (!target.IsV6() || dev.empty() || dev == "lo") return std::nullopt;
  // ::1 is answered by the host itself and needs no source address.
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (target.v6 == kLoopback) return std::nullopt;
  // if_nametoindex gives 0 for an unknown name; the dump is then not narrowed, and no link-local
  // address can match.
  const int oif = dev.empty() ? 0 : static_cast<int>(::if_nametoindex(dev.c_str()));
  const bool linkLocal = support::IsLinkLocal6(target.v6);
  support::netlink::Request request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 4);
  auto* ifa = request.Extra<ifaddrmsg>();
  ifa->ifa_family = AF_INET6;
  // A link-local target's source can only be on its own interface; any
  // other's can be on any.
  if (linkLocal && oif > 0) ifa->ifa_index = static_cast<uint32_t>(oif);
  std::vector<Address6> addresses;
  // Each dump message is parsed in turn; a parse error is passed back to the exchange, and an
  // empty optional adds nothing.
  auto each = [&](const nlmsghdr& h) -> support::Status {
    auto a = ParseAddress6Message(support::netlink::MessageBytes(h));
    if (!a) return std::unexpected(a.error());
    if (*a) addresses.push_back(**a);
    return {};
  };
  // Unread addresses prove nothing: no finding then.
  if (!support::netlink::ExchangeStrict(request.bytes(), "netlink RTM_GETADDR", each)) return std::nullopt;
  return JudgeSourceAddress(addresses, oif, dev, target, NameOf);
}

std::vector<std::string> RouterAdvertisementsIgnored() {
  support::netlink::Request request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 5);
  request.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<std::string> up;
  auto each = [&](const nlmsghdr& h) -> support::Status {
    // Messages of other types, or too short for an ifinfomsg, are skipped rather than failing the
    // dump.
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return {};
    const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(&h));
    if ((link->ifi_flags & IFF_UP) == 0 || (link->ifi_flags & IFF_LOOPBACK) != 0) return {};
    std::string name;
    ForEachAttr(&h, sizeof(ifinfomsg), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) != IFLA_IFNAME) return;
      const auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
      // strnlen bounds the name by the attribute's payload, so a name with no terminating NUL
      // still ends at the attribute's end.
      name.assign(p, strnlen(p, mnl_attr_get_payload_len(attr)));
    });
    // A link without IFLA_IFNAME has no sysctl path to read, so it is skipped.
    if (!name.empty()) up.push_back(std::move(name));
    return {};
  };
  std::vector<std::string> out;
  if (!support::netlink::Exchange(request.bytes(), "netlink RTM_GETLINK", each)) return out;
  for (const std::string& name : up) {
    // Both must read exactly 1; e.g. forwarding 1 with accept_ra 2 gives no finding.
    if (SysctlIsOne(name, "forwarding") && SysctlIsOne(name, "accept_ra")) {
      out.push_back(Dev(name) + " ignores router advertisements (forwarding = 1, accept_ra = 1)");
    }
  }
  return out;
}

// The answer to one RTM_GETNEIGH, as `ip -6 neigh get fe80::1 dev a0`
// shows "fe80::1 dev a0 lladdr 02:00:00:00:00:01 router REACHABLE":
//   nlmsghdr{RTM_NEWNEIGH} ndmsg{family AF_INET6, ifindex 3, state
//   NUD_REACHABLE, flags NTF_ROUTER} NDA_DST fe80::1 NDA_LLADDR ...
// or NLMSG_ERROR -ENOENT when there is no entry.
support::Result<std::optional<Neighbour6>> ParseNeighbourReply(std::span<const uint8_t> reply) {
  // No payload size is asked here, because it depends on the message type; each branch checks its
  // own length.
  auto copy = MessageCopy::Of(reply, 0);
  if (!copy) return support::Fail("netlink RTM_GETNEIGH: message cut short");
  const nlmsghdr* nlh = copy->header();
  if (nlh->nlmsg_type == NLMSG_ERROR) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return support::Fail("netlink RTM_GETNEIGH: short error message");
    const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    // ENOENT means no entry; the empty optional is reported by JudgeNeighbour as a missing
    // neighbour.
    if (err->error == -ENOENT) return std::nullopt;
    // Netlink errors are negated errno values; zero, positive codes or INT_MIN (whose negation
    // overflows) are reported as raw numbers.
    if (err->error >= 0 || err->error == std::numeric_limits<int>::min()) {
      return support::Fail("netlink RTM_GETNEIGH: error code " + std::to_string(err->error));
    }
    return support::Fail("netlink RTM_GETNEIGH: " + std::string(std::strerror(-err->error)));
  }
  if (nlh->nlmsg_type != RTM_NEWNEIGH) {
    return support::Fail("netlink RTM_GETNEIGH: message of type " + std::to_string(nlh->nlmsg_type));
  }
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ndmsg))) return support::Fail("netlink RTM_GETNEIGH: short neighbour message");
  const auto* ndm = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
  Neighbour6 out;
  out.ifindex = ndm->ndm_ifindex;
  out.state = ndm->ndm_state;
  bool haveDst = false;
  const int parsed = ForEachAttr(nlh, sizeof(ndmsg), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == NDA_DST && mnl_attr_get_payload_len(attr) == 16) {
      std::memcpy(out.address.data(), mnl_attr_get_payload(attr), 16);
      haveDst = true;
    }
  });
  if (parsed < 0) return support::Fail("netlink RTM_GETNEIGH: malformed neighbour attributes");
  // A reply that is not AF_INET6 or lacks its destination fails rather than counting as a missing
  // entry.
  if (ndm->ndm_family != AF_INET6 || !haveDst) return support::Fail("netlink RTM_GETNEIGH: no IPv6 neighbour");
  return out;
}

std::optional<std::string> JudgeNeighbour(const std::optional<Neighbour6>& entry, const std::array<uint8_t, 16>& hop,
                                          const std::string& dev) {
  const std::string where = support::FormatIPv6(hop) + " on " + Dev(dev);
  if (!entry) return "no neighbour entry for " + where;
  // Only missing, FAILED and INCOMPLETE entries are findings; REACHABLE, STALE or any other state
  // passes.
  if (entry->state & NUD_FAILED) return "neighbour " + where + " is FAILED";
  if (entry->state & NUD_INCOMPLETE) return "neighbour " + where + " is INCOMPLETE";
  return std::nullopt;
}

std::optional<std::string> NeighbourProblem(const std::array<uint8_t, 16>& hop, int oif, const std::string& dev) {
  // With no route interface index the query would have no interface to ask on, so none is sent.
  if (oif <= 0) return std::nullopt;
  support::netlink::Request request(RTM_GETNEIGH, NLM_F_REQUEST, 6);
  auto* ndm = request.Extra<ndmsg>();
  ndm->ndm_family = AF_INET6;
  ndm->ndm_ifindex = oif;
  mnl_attr_put(request.header(), NDA_DST, 16, hop.data());
  auto got = support::netlink::AskOne(request.bytes(), "netlink RTM_GETNEIGH", ParseNeighbourReply);
  // An entry that could not be read proves nothing about the neighbour.
  if (!got) return std::nullopt;
  return JudgeNeighbour(*got, hop, dev);
}

}  // namespace vtlink
