// The registry: the one place that knows the concrete checks. Everything
// else (the scheduler, the RPC methods) sees only Handler.
#include "check/arp.h"
#include "check/backlog.h"
#include "check/check.h"
#include "check/conntrack.h"
#include "check/ethtool.h"
#include "check/interface.h"
#include "check/iptables.h"
#include "check/route.h"
#include "check/sysctl.h"
#include "check/tc.h"
#include "check/tcpsyn.h"
#include "support/logger.h"

namespace check {
namespace {

// Written once by Init before any thread that reads it starts.
std::array<Handler*, kHandlerCount> registry{};
bool built = false;

}  // namespace

void Init() {
  support::Trace();
  if (built) return;
  registry = {
      &SingleInterface(),
      &SingleSysctl(),
      new VtEthtool(),
      new Arp(),
      &SingleRoute(),
      &SingleIptables(),
      new Conntrack(),
      new TCPSyn(),
      new Backlog(),
      new Tc(),
  };
  built = true;
}

std::span<Handler* const> Registry() {
  if (!built) return {};
  return registry;
}

}  // namespace check
