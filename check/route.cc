#include "check/route.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "check/text.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/log.h"

namespace check {
uint32_t GetDst(const RouteMessage* r) { return r != nullptr ? r->dst : 0; }
uint32_t GetMask(const RouteMessage* r) { return r != nullptr ? r->mask : 0; }
uint32_t GetGw(const RouteMessage* r) { return r != nullptr ? r->gw : 0; }
uint32_t GetFlag(const RouteMessage* r) { return r != nullptr ? r->flag : 0; }
std::string GetIfi(const RouteMessage* r) { return r != nullptr ? r->ifi : std::string(); }

RouteReading::Mode VtRoute::readingMode() const {
  if (initFinish) return RouteReading::Mode::kCompare;
  return readAgain ? RouteReading::Mode::kCheck : RouteReading::Mode::kBuild;
}

VtRoute::VtRoute(int64_t seconds, OutputStream route, OutputStream arpListing)
    : Periodic(seconds),
      routes(std::make_unique<RouteTable>()),
      routeSource_(std::move(route)),
      arpSource_(std::move(arpListing)) {}

VtRoute::VtRoute(int64_t seconds, Source route, Source arpListing)
    : VtRoute(seconds, StreamOf(std::move(route)), StreamOf(std::move(arpListing))) {}

VtRoute::~VtRoute() = default;

void VtRoute::Check(vt::Reply& reply) {
  // Sent after the lock is released: a caller that reads slowly, or not at
  // all, must not hold up the passes, the day cycle's Init or FetchFib.
  std::vector<uint32_t> gateways;
  bool noDefault;
  {
    support::ReaderLock guard(lock);
    const RouteTable& table = *routes;
    for (size_t i = 0; i < table.size(); i++) {
      const RouteRecord& r = table[i];
      if ((r.flag() & kRouteFlagGateway) != 0 && r.missArp()) gateways.push_back(r.gw);
    }
    noDefault = missDefault;
  }
  // Many routes share a few gateways: each text is made once in a row.
  std::string text;
  uint32_t textFor = 0;
  for (uint32_t gw : gateways) {
    if (text.empty() || gw != textFor) {
      text = support::Format("the gateway %s arp is missing", support::FormatIPv4(gw));
      textFor = gw;
    }
    reply.Send(vt::ModGatewayArpMissing, text);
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
  support::ReaderLock guard(lock);
  const size_t at = routes->Lookup(dip);
  if (at == routes->size()) return nullptr;
  return std::make_shared<const RouteMessage>(routes->Message(at));
}

void VtRoute::pass() {
  support::WriterLock guard(lock);
  if (needInit.exchange(false) && initFinish) {
    initFinish = false;
    readAgain = routes->size() > 0;
  }
  auto status = getRoute();
  if (!status) support::Errorln(status.error());
}

support::Status VtRoute::getRoute() {
  support::Trace();
  // A reading that finds the table changed gives it up and reads once more,
  // building; that reading meets no change of its own, so a pass ends after
  // two readings at most. Readings build aside: the table in place stays
  // until a complete reading replaces it.
  for (int reading = 0;; reading++) {
    RouteReading read(readingMode(), *routes);
    std::string head;  // the output's first bytes, for an error
    LineSplitter lines;
    // The lines arrive in callbacks, where the analysis cannot see that
    // this function holds the write lock throughout; the reading holds the
    // table it compares with, which is replaced only after it.
    support::Status run = routeSource_([&](std::string_view piece) {
      if (head.size() <= kQuotedLine) head.append(piece.substr(0, kQuotedLine + 1 - head.size()));
      return lines.Feed(piece, [&read](std::string_view line) { return read.Line(line); });
    });
    const RouteReading::Outcome outcome = read.End();
    // A reading stopped at a changed line goes on below; any other failure
    // of the run leaves everything as it was.
    if (!run && !(outcome == RouteReading::Outcome::kChanged && run.error().kind == support::ErrorKind::kStopped)) {
      return std::unexpected(std::move(run.error()));
    }
    read.WriteDebug();

    switch (outcome) {
      case RouteReading::Outcome::kSame:
        gatewayCheck();
        return {};
      case RouteReading::Outcome::kBuilt:
        routes = read.TakeTable();
        initFinish = true;
        readAgain = false;
        debugTable();
        gatewayCheck();
        return {};
      case RouteReading::Outcome::kBad:
        // A reading that stops at a bad line leaves no table behind:
        // readings that keep failing must not make it grow. A line of the
        // wrong shape is written here and again by Perform; an address
        // that does not convert only by Perform.
        if (read.BadShape()) support::Errorln(read.Bad().message);
        routes = std::make_unique<RouteTable>();
        initFinish = false;
        readAgain = false;
        return support::Fail("route -n: " + read.Bad().message);
      case RouteReading::Outcome::kNoTable:
        // Not route's table at all; no reading again would make it one.
        // The start of it is enough to tell what printed it.
        return support::Fail(support::Format("route -n printed no routing table: %v",
                                             support::QuoteOutside(head, kQuotedLine)));
      case RouteReading::Outcome::kChanged:
        // The table is given up; it answers FetchFib until the next
        // complete reading replaces it.
        initFinish = false;
        readAgain = false;
        if (reading > 0) {
          // Cannot happen with a table read from scratch; kept from looping.
          return support::Fail("route -n: the table changed while it was read");
        }
        break;
    }
  }
}

void VtRoute::debugTable() const {
  if (support::SelfLogLevel() > 0) return;
  const size_t n = std::min(routes->size(), kDebugRoutes);
  for (size_t i = 0; i < n; i++) support::Debugf("route: %v \n", routes->Message(i).String());
  if (routes->size() > n) support::Debugf("route: %d more routes not written\n", routes->size() - n);
}

void VtRoute::gatewayCheck() {
  support::Trace();
  RouteTable& table = *routes;
  // The gateways of the table's gateway routes, each once: the table may
  // hold a million gateway routes through a handful of gateways. One
  // listing answers for all of them.
  std::vector<uint32_t> gateways;
  {
    std::unordered_set<uint32_t> seen;
    uint32_t previous = 0;
    bool any = false;
    for (size_t i = 0; i < table.size(); i++) {
      const RouteRecord& r = table[i];
      if ((r.flag() & kRouteFlagGateway) == 0 || (any && r.gw == previous)) continue;
      any = true;
      previous = r.gw;
      if (seen.insert(r.gw).second) gateways.push_back(r.gw);
    }
  }
  // Whether each gateway has a resolved entry; nothing when the listing
  // failed or there is no gateway route to ask about.
  std::unordered_map<uint32_t, bool> has;
  bool answered = false;
  if (!gateways.empty()) {
    std::vector<std::string> texts;
    texts.reserve(gateways.size());
    for (uint32_t gw : gateways) texts.push_back(support::FormatIPv4(gw));
    ArpAnswers answers(texts);
    if (auto read = answers.Read(arpSource_); !read) {
      // One line for the whole table. Taking a failed listing for "no
      // entry" would log every gateway route as missing, then as added.
      support::Errorln("arp -n failed, gateways not checked:", read.error());
    } else {
      answered = true;
      for (size_t k = 0; k < gateways.size(); k++) has[gateways[k]] = answers.Has(texts[k]);
    }
  }

  bool haveDefault = false;
  uint32_t lastGw = 0;
  bool lastHas = false;
  bool cached = false;
  for (size_t i = 0; i < table.size(); i++) {
    RouteRecord& r = table[i];
    if ((r.flag() & kRouteFlagGateway) == 0) continue;
    if (answered) {
      if (!cached || r.gw != lastGw) {
        lastGw = r.gw;
        lastHas = has[r.gw];
        cached = true;
      }
      if (!lastHas && !r.missArp()) {
        vt::Log(vt::ModGatewayArpMissing, "the gateway %s arp is missing", support::FormatIPv4(r.gw));
        r.setMissArp(true);
      } else if (lastHas && r.missArp()) {
        vt::Log(vt::ModGatewayArpAdded, "the gateway %s arp has added", support::FormatIPv4(r.gw));
        r.setMissArp(false);
      }
    }
    if (r.prefix() == 0) {
      if (missDefault.load()) {
        vt::LogText(vt::ModDefaultRouteAdded, table.Message(i).String());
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
