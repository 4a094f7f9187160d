#include "link/ping6.h"

namespace vtlink {

support::Result<Outcome> IP6Ping(const support::Address& target, std::chrono::nanoseconds, uint16_t) {
  return support::Fail("IPv6 probe to " + target.String() + ": not built yet");
}

}  // namespace vtlink
