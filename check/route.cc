#include "check/route.h"

#include <mutex>

#include "check/text.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/log.h"
#include "vt/pub.h"

namespace check {

std::string RouteMessage::String() const {
  return support::Format("Destination[%s]    Mask[%s]    Gateway[%s]    Iface[%s]", support::FormatIPv4(dst),
                         support::FormatIPv4(mask), support::FormatIPv4(gw), ifi);
}

uint32_t GetDst(const RouteMessage* r) { return r != nullptr ? r->dst : 0; }
uint32_t GetMask(const RouteMessage* r) { return r != nullptr ? r->mask : 0; }
uint32_t GetGw(const RouteMessage* r) { return r != nullptr ? r->gw : 0; }
uint32_t GetFlag(const RouteMessage* r) { return r != nullptr ? r->flag : 0; }
std::string GetIfi(const RouteMessage* r) { return r != nullptr ? r->ifi : std::string(); }

uint32_t RouteFlags(std::string_view flags) {
  static constexpr std::string_view kLetters = "UHGRDMAC!";
  uint32_t bits = 0;
  for (char c : flags) {
    size_t p = kLetters.find(c);
    if (p != std::string_view::npos) bits |= 1u << p;
  }
  return bits;
}

// route -n, net-tools 2.10; the title and the column header come first:
//
//   Kernel IP routing table
//   Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
//   0.0.0.0         10.1.0.2        0.0.0.0         UG    100    0        0 veth0
//   10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0
//   10.9.0.0        10.1.0.2        255.255.0.0     UG    0      0        0 veth0
//   10.1.0.77       0.0.0.0         255.255.255.255 UH    0      0        0 veth0
//   198.51.100.0    -               255.255.255.0   !     0      -        0 -
support::Result<RouteMessage> ParseRouteLine(std::string_view line) {
  std::string_view f[8];
  size_t n = 0;
  ForEachField(line, [&](std::string_view field) {
    if (n < 8) f[n] = field;
    n++;
    return true;
  });
  if (n != 8) return support::Fail(OutsideLine(line) + ": the ss length is not 7,parse route failed");
  RouteMessage r;
  auto dst = vt::ConvertIPToInt(f[0]);
  if (!dst) return std::unexpected(dst.error());
  // A reject route (unreachable, prohibit) has no gateway, and route
  // prints "-" in its place; such a route is real and must not stop the
  // reading of the table.
  auto gw = f[1] == "-" ? support::Result<uint32_t>(0) : vt::ConvertIPToInt(f[1]);
  if (!gw) return std::unexpected(gw.error());
  auto mask = vt::ConvertIPToInt(f[2]);
  if (!mask) return std::unexpected(mask.error());
  r.dst = *dst;
  r.gw = *gw;
  r.mask = *mask;
  r.flag = RouteFlags(f[3]);
  r.ifi = std::string(f[7]);
  r.hash = vt::SimpleHash(line);
  return r;
}

VtRoute::VtRoute(int64_t seconds, Source route, Source arpListing)
    : Periodic(seconds), routeSource_(std::move(route)), arpSource_(std::move(arpListing)) {}

void VtRoute::Check(vt::Reply& reply) {
  // Sent after the lock is released: a caller that reads slowly, or not at
  // all, must not hold up the passes, the day cycle's Init or FetchFib.
  std::vector<uint32_t> gateways;
  bool noDefault;
  {
    std::shared_lock guard(lock);
    for (const auto& r : routes) {
      if ((r->flag & kRouteFlagGateway) != 0 && r->missArp) gateways.push_back(r->gw);
    }
    noDefault = missDefault;
  }
  for (uint32_t gw : gateways) {
    reply.Send(vt::ModGatewayArpMissing,
               support::Format("the gateway %s arp is missing", support::FormatIPv4(gw)));
  }
  if (noDefault) reply.Send(vt::ModNoDefaultRoute, "missing default route");
}

void VtRoute::Init() {
  // Without the lock: a pass holds it while route -n and arp -n run, and
  // the midnight rollover must not wait on them. The pass applies the
  // rebuild when it takes the lock next.
  missDefault.store(false);
  needInit.store(true);
}

std::shared_ptr<const RouteMessage> VtRoute::FetchFib(uint32_t dip) const {
  std::shared_lock guard(lock);
  const std::shared_ptr<RouteMessage>* best = nullptr;
  for (const auto& r : routes) {
    if ((r->dst & r->mask) != (dip & r->mask)) continue;
    if (best == nullptr || r->mask > (*best)->mask) best = &r;
  }
  return best != nullptr ? *best : nullptr;
}

void VtRoute::pass() {
  std::unique_lock guard(lock);
  if (needInit.exchange(false)) initFinish = false;
  auto status = getRoute();
  if (!status) support::Errorln(status.error());
}

support::Status VtRoute::getRoute() {
  support::Trace();
  // A reading that meets a changed line, or ends with a count that differs
  // from the table's, empties the table and reads once more; that second
  // reading only appends, so its count matches unless the output itself is
  // broken.
  for (int reading = 0;; reading++) {
    auto output = routeSource_();
    if (!output) return std::unexpected(output.error());

    size_t counter = 0;
    bool changed = false;
    support::Status status;
    ForEachLine(*output, LastLine::kSkipUnterminated, [&](std::string_view line) {
      size_t index = counter++;
      if (index < 2) return true;  // title and column header
      support::Debugf("route: %v", OutsideLine(line));
      if (!initFinish) {
        status = initRoute(line);
        return status.has_value();
      }
      if (compareRoute(line, index - 2)) {
        changed = true;
        return false;
      }
      return true;
    });

    if (!status) {
      // A reading that stops at a bad line leaves no half table behind:
      // readings that keep failing must not make it grow.
      routes.clear();
      initFinish = false;
      return support::Fail("route -n: " + status.error().message);
    }
    if (!changed && counter >= 2 && routes.size() == counter - 2) {
      if (!initFinish) debugTable();
      initFinish = true;
      gatewayCheck();
      return {};
    }
    if (counter < 2) {
      // Not route's table at all; no reading again would make it one.
      // The start of it is enough to tell what printed it.
      return support::Fail(support::Format("route -n printed no routing table: %v",
                                           support::QuoteOutside(*output, kQuotedLine)));
    }
    initFinish = false;
    routes.clear();
    if (reading > 0) {
      // Cannot happen with a table read from scratch; kept from looping.
      return support::Fail("route -n: the table changed while it was read");
    }
  }
}

support::Status VtRoute::initRoute(std::string_view line) {
  support::Trace();
  auto entry = ParseRouteLine(line);
  if (!entry) {
    // A line of the wrong shape is written here and again by Perform; an
    // address that does not convert only by Perform.
    if (Fields(line).size() != 8) support::Errorln(entry.error().message);
    return std::unexpected(entry.error());
  }
  routes.push_back(std::make_shared<RouteMessage>(std::move(*entry)));
  if (support::SelfLogLevel() <= 0) {
    const RouteMessage& r = *routes.back();
    support::Debugf("route: %v \n",
                    support::Format("{dst:%d mask:%d gw:%d flag:%d hash:%d ifi:%s missArp:%v}", r.dst,
                                    r.mask, r.gw, r.flag, r.hash, r.ifi, r.missArp));
  }
  return {};
}

bool VtRoute::compareRoute(std::string_view line, size_t index) const {
  support::Trace();
  return index >= routes.size() || vt::SimpleHash(line) != routes[index]->hash;
}

void VtRoute::debugTable() const {
  // At 50,000 routes this is 50,000 lines: once per table built, and only
  // when the self log takes debug lines at all.
  if (support::SelfLogLevel() > 0) return;
  for (const auto& r : routes) support::Debugf("route: %v \n", r->String());
}

void VtRoute::gatewayCheck() {
  support::Trace();
  // One listing answers every gateway: the table may hold tens of
  // thousands of gateway routes through a handful of gateways.
  std::optional<support::Result<std::string>> listing;
  std::optional<ArpEntries> entries;
  bool haveDefault = false;
  for (const auto& r : routes) {
    if ((r->flag & kRouteFlagGateway) == 0) continue;
    if (!listing) {
      listing = arpSource_();
      if (*listing) {
        entries.emplace(**listing);
      } else {
        // One line for the whole table. Taking a failed listing for "no
        // entry" would log every gateway route as missing, then as added.
        support::Errorln("arp -n failed, gateways not checked:", listing->error());
      }
    }
    if (entries) {
      std::string gw = support::FormatIPv4(r->gw);
      bool has = entries->Has(gw);
      if (!has && !r->missArp) {
        vt::Log(vt::ModGatewayArpMissing, "the gateway %s arp is missing", gw);
        r->missArp = true;
      } else if (has && r->missArp) {
        vt::Log(vt::ModGatewayArpAdded, "the gateway %s arp has added", gw);
        r->missArp = false;
      }
    }
    if (r->mask == 0) {
      if (missDefault.load()) {
        vt::LogText(vt::ModDefaultRouteAdded, r->String());
        missDefault.store(false);
      }
      haveDefault = true;
    }
  }
  if (!haveDefault && !missDefault.load()) {
    missDefault.store(true);
    vt::LogText(vt::ModNoDefaultRoute, "missing default route.");
  }
}

std::shared_ptr<const RouteMessage> FetchFib(uint32_t dip) { return SingleRoute().FetchFib(dip); }

}  // namespace check
