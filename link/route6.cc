#include "link/route6.h"

namespace vtlink {

std::string MainRoute6::String() const {
  return "Destination[" + destination + "]    Gateway[" + gateway + "]    Iface[" + dev + "]";
}

support::Result<std::optional<MainRoute6>> LookUpMainRoute6(const support::Address&) {
  return support::Fail("IPv6 main route: not built yet");
}

RouteLookup LookUpKernelRoute6(const support::Address&) {
  RouteLookup l;
  l.failure = "not built yet";
  return l;
}

std::string FormatKernelRoute6(const support::Address& target, const RouteLookup& lookup) {
  return "kernel route to " + target.String() + ": none (" + lookup.failure + ")";
}

}  // namespace vtlink
