// Iptables: DROP rules of the IPv4 filter table that have dropped packets.
#pragma once

#include <cstdint>

#include "vt/reply.h"

namespace check {

// The all-addresses value of dip: every DROP rule with packets matches.
inline constexpr uint32_t kAllAddresses = 0xffffffff;

class Iptables;

// The iptables check's one instance, made on first demand as the registry
// makes it (interval from the "iptables" setting).
Iptables& SingleIptables();

// One listing of `iptables -nvL -t filter` (8 s time-out). With a reply,
// every DROP rule with packets that concerns dip is sent on it under
// ModIptablesFilter and nothing is logged or remembered; without one, the
// rules not seen by the previous periodic run are logged and the set of
// rules seen is renewed.
void MatchIptablesRule(uint32_t dip, vt::Reply* reply);

}  // namespace check
