#include "check/interface.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "support/logger.h"
#include "vt/log.h"
#include "vt/module.h"

namespace check {
namespace {

constexpr int32_t kStandardMtu = 1500;

// The attributes of one RTM_NEWLINK message that a Link needs.
struct LinkAttrs {
  const nlattr* name = nullptr;
  const nlattr* mtu = nullptr;
  const nlattr* address = nullptr;
};

int collectAttr(const nlattr* attr, void* data) {
  auto* attrs = static_cast<LinkAttrs*>(data);
  switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME:
      attrs->name = attr;
      break;
    case IFLA_MTU:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) attrs->mtu = attr;
      break;
    case IFLA_ADDRESS:
      attrs->address = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

}  // namespace

bool Link::Up() const { return (flags & IFF_UP) != 0; }
bool Link::Loopback() const { return (flags & IFF_LOOPBACK) != 0; }

// The kernel's answer to an RTM_GETLINK dump (Linux 6.18; `ip -o link`
// prints the same links: "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 ..."):
// datagrams of RTM_NEWLINK messages, one per link, each
//   nlmsghdr{type RTM_NEWLINK, flags NLM_F_MULTI} ifinfomsg{index 1,
//   flags IFF_UP|IFF_LOOPBACK|IFF_RUNNING} IFLA_IFNAME "lo\0" IFLA_MTU 65536
//   IFLA_ADDRESS 00:00:00:00:00:00 ...
// and a last datagram holding NLMSG_DONE.
support::Result<DumpPart> ParseLinkDump(std::span<const char> datagram, std::vector<Link>& out) {
  return support::netlink::ReadDatagram(datagram, "netlink RTM_GETLINK", [&out](const nlmsghdr& message) -> support::Status {
    const nlmsghdr* nlh = &message;
    if (nlh->nlmsg_type != RTM_NEWLINK) return {};
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) {
      return support::Fail("netlink RTM_GETLINK: short link message");
    }
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    LinkAttrs attrs;
    if (mnl_attr_parse(nlh, sizeof(ifinfomsg), collectAttr, &attrs) < 0) {
      return support::Fail("netlink RTM_GETLINK: malformed link attributes");
    }
    if (attrs.name == nullptr || attrs.mtu == nullptr) return {};
    Link link;
    link.index = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    link.mtu = static_cast<int32_t>(mnl_attr_get_u32(attrs.mtu));
    auto* name = static_cast<const char*>(mnl_attr_get_payload(attrs.name));
    link.name.assign(name, ::strnlen(name, mnl_attr_get_payload_len(attrs.name)));
    if (attrs.address != nullptr) {
      link.hardwareAddr.assign(static_cast<const char*>(mnl_attr_get_payload(attrs.address)),
                               mnl_attr_get_payload_len(attrs.address));
    }
    out.push_back(std::move(link));
    return {};
  });
}

support::Status ReadLinkDump(const DatagramReader& reader) {
  struct {
    nlmsghdr nlh;
    ifinfomsg ifi;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = RTM_GETLINK;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nlh.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  return support::netlink::ExchangeDatagrams(support::netlink::Bytes(req.nlh), reader);
}

support::Result<std::vector<Link>> DumpLinks() {
  std::vector<Link> links;
  auto read = ReadLinkDump([&links](std::span<const char> datagram) { return ParseLinkDump(datagram, links); });
  if (!read) return std::unexpected(read.error());
  return links;
}

VtInterface::VtInterface(int64_t seconds, LinkSource source)
    : Periodic(seconds), source_(std::move(source)) {
  auto links = source_();
  if (!links) {
    support::Errorln(links.error());
    return;
  }
  ift = std::move(*links);
}

void VtInterface::Check(vt::Reply& reply) {
  // Sent from a copy: a caller that reads slowly must not hold up the passes.
  std::vector<Link> links;
  {
    support::ReaderLock guard(lock);
    links = ift;
  }
  for (const Link& l : links) {
    if (!l.Up()) {
      reply.Send(vt::ModIfDown, "The " + l.name + " interface status is down.");
    } else if (!l.Loopback() && l.mtu != kStandardMtu) {
      reply.Send(vt::ModIfMtu, "The " + l.name + " interface MTU is not 1500.");
    }
  }
}

void VtInterface::Init() {
  support::WriterLock guard(lock);
  ift.clear();
}

std::vector<std::string> VtInterface::InterfaceNames() {
  support::ReaderLock guard(lock);
  std::vector<std::string> names;
  names.reserve(ift.size());
  for (const Link& l : ift) names.push_back(l.name);
  return names;
}

void VtInterface::pass() {
  const uint64_t taken = order_.Take();
  auto links = source_();
  support::WriterLock guard(lock);
  if (!links) {
    support::Errorln(links.error());
    if (order_.Apply(taken)) ift.clear();
    return;
  }
  if (!order_.Apply(taken)) return;
  std::vector<Link> old = std::move(ift);
  ift = std::move(*links);
  // Compared and logged under the exclusive lock: two passes never both
  // log one change.
  if (!old.empty() && old.size() == ift.size()) {
    // By position, not by name or index: a link removed and another added
    // between two passes is reported under the new one's name.
    for (size_t i = 0; i < ift.size(); i++) compare(old[i], ift[i]);
  } else {
    refresh();
  }
}

void VtInterface::refresh() {
  for (const Link& l : ift) {
    if (!l.Up()) {
      vt::Log(vt::ModIfDown, "The %s interface status is down.", l.name);
    } else if (!l.Loopback() && l.mtu != kStandardMtu) {
      vt::Log(vt::ModIfMtu, "The %s interface MTU is %d ,is not equal to 1500.", l.name, l.mtu);
    }
  }
}

void VtInterface::compare(const Link& old, const Link& now) {
  if (old.Up() != now.Up()) {
    if (old.Up()) {
      vt::Log(vt::ModIfDown, "The %s interface status is down.", now.name);
      return;
    }
    vt::Log(vt::ModIfUp, "The %s interface status is up.", now.name);
  }
  if (old.mtu != now.mtu) {
    vt::Log(vt::ModIfMtu, "The %s interface MTU becomes %d from %d.", now.name, now.mtu, old.mtu);
  }
}

}  // namespace check
