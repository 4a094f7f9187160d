// VtSysctl: the kernel's net.* parameters (`sysctl -a`) against the
// expected values in /etc/vantorel/sysctlDefault.
#pragma once

#include <string_view>

namespace check {

class VtSysctl;

// The sysctl check's one instance; the first call builds it and loads the
// expected values (a missing file ends start-up with status 10).
VtSysctl& SingleSysctl();

// Whether the check tracks key and its current value equals value. Keys and
// values in their raw form, spaces included: "net.ipv4.conf.all.rp_filter "
// and " 1". Safe from any thread without a lock.
bool IsSameConf(std::string_view key, std::string_view value);

}  // namespace check
