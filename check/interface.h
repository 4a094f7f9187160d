// VtInterface: whether each network interface is administratively up and
// whether its MTU is the standard 1500.
//
// Each pass lists the links with one netlink RTM_GETLINK dump, in the order
// the kernel lists them, and compares the list with the previous pass's. A
// list of the same length is compared entry by entry, by position:
//
//   "The eth0 interface status is down."           ModIfDown, error log
//   "The eth0 interface status is up."             ModIfUp, error log
//   "The eth0 interface MTU becomes 9000 from 1500."  ModIfMtu, info log
//
// Otherwise (first pass of the day, a link added or removed) the pass logs
// the full picture: every link that is down, and every up link other than
// loopback whose MTU is not 1500 ("The eth0 interface MTU is 9000 ,is not
// equal to 1500.", blank before the comma). "Up" is IFF_UP, the
// administrative flag; carrier plays no part.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/sequence.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/netlink.h"

namespace check {

// One network interface as the kernel describes it.
struct Link {
  int32_t index = 0;
  int32_t mtu = 0;
  std::string name;
  std::string hardwareAddr;  // raw bytes of IFLA_ADDRESS; empty when none
  uint32_t flags = 0;        // IFF_* of ifi_flags

  bool Up() const;        // IFF_UP
  bool Loopback() const;  // IFF_LOOPBACK
  bool operator==(const Link&) const = default;
};

// Reads the messages of one answer datagram of an RTM_GETLINK dump into out,
// in message order, through support::netlink::ReadDatagram (its errors are
// named "netlink RTM_GETLINK"). A message of another type than RTM_NEWLINK
// is skipped; NLMSG_DONE says the dump is complete; NLMSG_ERROR, or a
// message cut short, is an error. A link without IFLA_IFNAME or IFLA_MTU is
// skipped.
//
// An RTM_NEWLINK message carries struct ifinfomsg (index, flags) followed by
// attributes; of those IFLA_IFNAME (text with its NUL, at most 15 bytes of
// name), IFLA_MTU (u32) and IFLA_ADDRESS (the hardware address) are read.
using DumpPart = support::netlink::Part;
support::Result<DumpPart> ParseLinkDump(std::span<const char> datagram, std::vector<Link>& out);

// Asks for one RTM_GETLINK dump in the caller's network namespace and hands
// each answer datagram, as the kernel sent it, to reader until reader says
// kDone or fails: support::netlink::ExchangeDatagrams, with its errors.
using DatagramReader = support::netlink::DatagramReader;
support::Status ReadLinkDump(const DatagramReader& reader);

// The kernel's list of links in its own order: ReadLinkDump through
// ParseLinkDump.
support::Result<std::vector<Link>> DumpLinks();

// Where a VtInterface gets its list: DumpLinks in the daemon, canned lists
// in tests.
using LinkSource = std::function<support::Result<std::vector<Link>>()>;

class VtInterface final : public Periodic {
 public:
  // seconds: the "interface" setting (see Periodic). The list is fetched
  // at once, so InterfaceNames answers before the first pass; a failed
  // fetch is written to the self log and leaves the list empty.
  explicit VtInterface(int64_t seconds, LinkSource source = DumpLinks);

  // One finding per link of the stored list that is down ("The eth0
  // interface status is down.", ModIfDown) or up, not loopback and with an
  // MTU other than 1500 ("The eth0 interface MTU is not 1500.", ModIfMtu).
  // Fetches nothing. Takes the shared lock.
  void Check(vt::Reply& reply) override;

  // Empties the list, so the next pass logs the full picture. Takes the
  // exclusive lock.
  void Init() override;

  // The names of the stored list in its order, loopback and down links
  // included; empty between Init and the next pass and after a failed
  // fetch. Takes the shared lock.
  std::vector<std::string> InterfaceNames();

 private:
  // One pass: the list is fetched without the lock; then, under the
  // exclusive lock, it replaces the old one and is compared with it by
  // position when both have the same non-zero length, otherwise refreshed.
  // A failed fetch empties the list and logs nothing. A fetch overtaken by
  // a newer pass's (ReadingOrder) is dropped, so an old list never comes
  // back to be logged as a change.
  void pass() override;
  void refresh() REQUIRES_SHARED(lock);
  static void compare(const Link& old, const Link& now);

  const LinkSource source_;
  support::SharedMutex lock;
  std::vector<Link> ift GUARDED_BY(lock);
  ReadingOrder order_;    // Apply under the exclusive lock
};

// The interface check's one instance, built (and its list fetched) on the
// first call. The first call comes from the registry at start-up, on the
// only thread there is then.
VtInterface& SingleInterface();

}  // namespace check
