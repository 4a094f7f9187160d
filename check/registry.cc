// The registry: the one place that knows the concrete checks. Everything
// else (the scheduler, the RPC methods) sees only Handler.
//
// Every check is made the same way: once, on first use, from its setting,
// and never destroyed (scheduler and RPC threads may still use it at exit).
// The instances that path detection and the sysctl check reach directly
// (SingleInterface, SingleSysctl, SingleRoute, SingleIptables) are the
// registry's own.
#include <chrono>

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
#include "vt/conf.h"

namespace check {
namespace {

using namespace std::chrono_literals;

VtEthtool& SingleEthtool() {
  static VtEthtool* const instance = new VtEthtool(vt::Cfg().ethtool);
  return *instance;
}

Arp& SingleArp() {
  static Arp* const instance = new Arp(vt::Cfg().arp);
  return *instance;
}

Conntrack& SingleConntrack() {
  static Conntrack* const instance = new Conntrack(vt::Cfg().nf_conntrack);
  return *instance;
}

TCPSyn& SingleTCPSyn() {
  static TCPSyn* const instance = new TCPSyn(vt::Cfg().tcp_syn);
  return *instance;
}

Backlog& SingleBacklog() {
  static Backlog* const instance = new Backlog(vt::Cfg().netdev_max_backlog);
  return *instance;
}

Tc& SingleTc() {
  static Tc* const instance = new Tc(vt::Cfg().tc);
  return *instance;
}

// Written once by Init before any thread that reads it starts.
std::array<Handler*, kHandlerCount> registry{};
bool built = false;

}  // namespace

VtInterface& SingleInterface() {
  static VtInterface* const instance = new VtInterface(vt::Cfg().interface);
  return *instance;
}

VtSysctl& SingleSysctl() {
  static VtSysctl* const instance = new VtSysctl(vt::Cfg().sysctl, SingleInterface().InterfaceNames(),
                                                 SysctlDefaultPath(), CommandSource(5s, "sysctl", {"-a"}));
  return *instance;
}

VtRoute& SingleRoute() {
  static VtRoute* const instance = new VtRoute(vt::Cfg().route);
  return *instance;
}

Iptables& SingleIptables() {
  static Iptables* const instance = new Iptables(vt::Cfg().iptables);
  return *instance;
}

void Init() {
  support::Trace();
  if (built) return;
  registry = {
      &SingleInterface(), &SingleSysctl(), &SingleEthtool(), &SingleArp(),     &SingleRoute(),
      &SingleIptables(),  &SingleConntrack(), &SingleTCPSyn(), &SingleBacklog(), &SingleTc(),
  };
  built = true;
}

PassStats* StatsOf(std::string_view name) {
  if (!built) return nullptr;
  for (size_t i = 0; i < kHandlerCount; i++) {
    if (kCheckNames[i] == name) return &registry[i]->Stats();
  }
  return nullptr;
}

std::span<Handler* const> Registry() {
  if (!built) return {};
  return registry;
}

}  // namespace check
