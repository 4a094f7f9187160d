// VtRoute: the host's IPv4 routing table as `route -n` prints it, a missing
// default route, and gateways without an ARP entry; and FetchFib, the route
// one address takes, for path detection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace check {

// One route line of `route -n`. Fixed once made, but for missArp, which
// only the route check reads and writes under its lock.
struct RouteMessage {
  uint32_t dst = 0;   // Destination, first dotted part most significant
  uint32_t mask = 0;  // Genmask
  uint32_t gw = 0;    // Gateway, 0 for 0.0.0.0
  uint32_t flag = 0;  // bit p set for letter p of "UHGRDMAC!" in Flags
  int64_t hash = 0;   // SimpleHash of the whole line, line end included
  std::string ifi;    // Iface
  bool missArp = false;

  // "Destination[%s]    Mask[%s]    Gateway[%s]    Iface[%s]", addresses dotted.
  std::string String() const;
};

inline constexpr uint32_t kRouteFlagGateway = 0x4;  // G

// The getters of a route that may be absent: 0 or "" without one.
uint32_t GetDst(const RouteMessage* r);
uint32_t GetMask(const RouteMessage* r);
uint32_t GetGw(const RouteMessage* r);
uint32_t GetFlag(const RouteMessage* r);
std::string GetIfi(const RouteMessage* r);

class VtRoute;

// The route check's one instance, made on first demand as the registry
// makes it (interval from the "route" setting).
VtRoute& SingleRoute();

// The entry that routes dip (longest mask; among equal masks the first
// line), or nullptr when none matches or the table is empty. The entry stays
// valid for its holder after the table is read again.
std::shared_ptr<const RouteMessage> FetchFib(uint32_t dip);

}  // namespace check
