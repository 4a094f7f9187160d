// What the host's IPv6 settings and state say about one path, each as the
// finding's detail text, or nothing when all is well: read from
// /proc/sys/net/ipv6/conf and over rtnetlink (addresses, neighbours).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "support/address.h"
#include "support/error.h"

namespace vtlink {

// ModIpv6Disabled: "IPv6 is disabled on DEV (net.ipv6.conf.DEV.disable_ipv6
// = 1)" for dev where it holds; for "all" where dev is "" (no route names
// an interface) and that holds. A dev that is no plain interface name is
// never read.
std::optional<std::string> Ipv6Disabled(const std::string& dev);

// ModSourceAddress: "no usable IPv6 source address on DEV" when dev has no
// address of a scope that can reach target, or "source address S on DEV is
// tentative" / "source address S on DEV is dadfailed" when the one it would
// use is.
std::optional<std::string> SourceAddressProblem(const std::string& dev, const support::Address& target);

// ModRouterAdvertisements: "DEV ignores router advertisements (forwarding =
// 1, accept_ra = 1)" for each interface that is up and where both hold.
std::vector<std::string> RouterAdvertisementsIgnored();

// ModNeighbour: "neighbour G on DEV is FAILED" / "neighbour G on DEV is
// INCOMPLETE", or "no neighbour entry for G on DEV", for the next hop G
// (the gateway, or the target on a direct route) on interface oif (named
// dev); nothing when its entry is usable.
std::optional<std::string> NeighbourProblem(const std::array<uint8_t, 16>& hop, int oif, const std::string& dev);

// Whether name can be an interface's name, and so be put in a path: one to
// 15 bytes, not "." or "..", no "/", ":", blank or control byte.
bool PlainInterfaceName(std::string_view name);

// One IPv6 address as RTM_NEWADDR lists it.
struct Address6 {
  std::array<uint8_t, 16> address{};
  int ifindex = 0;
  uint8_t scope = 0;   // RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_HOST
  uint32_t flags = 0;  // IFA_F_*, the whole word from IFA_FLAGS where given
};

// Reads one message of an RTM_GETADDR dump: nullopt for an address of
// another family; an error for another message type or one cut short.
support::Result<std::optional<Address6>> ParseAddress6Message(std::span<const uint8_t> message);

// SourceAddressProblem's judgement over the host's IPv6 addresses: a
// link-local target needs a usable link-local address on oif; any other
// target a usable global one on any interface (the kernel takes a source
// from any; a link-local or loopback one would not be answered). Usable:
// neither dadfailed nor tentative (unless optimistic). When every one of
// the needed scope is stuck, the first such on oif (else anywhere) is
// named, with its interface's name from nameOf.
std::optional<std::string> JudgeSourceAddress(std::span<const Address6> addresses, int oif, const std::string& dev,
                                              const support::Address& target,
                                              const std::function<std::string(int)>& nameOf);

// One neighbour entry as RTM_NEWNEIGH gives it.
struct Neighbour6 {
  std::array<uint8_t, 16> address{};
  int ifindex = 0;
  uint16_t state = 0;  // NUD_*
};

// Reads the kernel's answer to one RTM_GETNEIGH: the entry, or nullopt for
// ENOENT (no entry); an error for any other refusal, another message type
// or a message cut short.
support::Result<std::optional<Neighbour6>> ParseNeighbourReply(std::span<const uint8_t> reply);

// NeighbourProblem's text for the entry found (or none).
std::optional<std::string> JudgeNeighbour(const std::optional<Neighbour6>& entry, const std::array<uint8_t, 16>& hop,
                                          const std::string& dev);

}  // namespace vtlink
