// The registry: the one place that knows the concrete checks. Everything
// else (the scheduler, the RPC methods) sees only Handler.
#include "check/backlog.h"
#include "check/check.h"
#include "check/conntrack.h"
#include "check/ethtool.h"
#include "check/placeholder.h"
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
  // The slots of checks still to be written hold switched-off placeholders.
  registry = {
      new Placeholder("VtInterface"),
      new Placeholder("VtSysctl"),
      new VtEthtool(),
      new Placeholder("Arp"),
      new Placeholder("VtRoute"),
      new Placeholder("Iptables"),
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
