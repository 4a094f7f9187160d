// What the host's IPv6 settings and state say about one path, each as the
// finding's detail text, or nothing when all is well: read from
// /proc/sys/net/ipv6/conf and over rtnetlink (addresses, neighbours).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/address.h"

namespace vtlink {

// ModIpv6Disabled: "IPv6 is disabled on DEV (net.ipv6.conf.DEV.disable_ipv6
// = 1)" for dev where it holds, else for "all" where that holds.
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

}  // namespace vtlink
