// VtRoute: the host's IPv4 routing table as `route -n` prints it, a missing
// default route, and gateways without an ARP entry; and FetchFib, the route
// one address takes, for path detection.
//
// `route -n` (net-tools 2.10) prints a title, the column header and one line
// per route, in the kernel's order:
//
//   Kernel IP routing table
//   Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
//   0.0.0.0         10.64.0.18      0.0.0.0         UG    0      0        0 vb4a
//   10.64.0.0       0.0.0.0         255.255.255.252 U     0      0        0 vb0a
//   198.18.5.212    0.0.0.0         255.255.255.255 UH    0      0        0 vb492a
//
// The lines are read by a RouteReading (route_reading.h), into a
// RouteTable (route_table.h). Each line is kept by its hash; while the lines
// stay the same the table is not parsed again. A change (any column, the
// order, a line more or less) reads the table afresh. After every complete reading the gateway routes'
// gateways are looked up in one `arp -n` listing: a gateway without a
// resolved entry is logged once (module 14), and again when its entry comes
// back (module 15); a missing default route through a gateway likewise
// (modules 12, 13).
//
// A router carries the whole Internet table, a million routes and 80 MB of
// `route -n`. So the output is read as it arrives, never held whole; each
// route is a fixed 20-byte record; a new table is built aside and takes the
// old one's place only when its reading is complete; and the longest-prefix
// lookup goes through an index, not over every route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check/arp.h"
#include "check/check.h"
#include "check/route_reading.h"
#include "check/route_table.h"
#include "check/ticker.h"
#include "check/source.h"
#include "support/error.h"
#include "support/mutex.h"

namespace check {

// The time-out of `route -n`.
inline constexpr std::chrono::seconds kRouteTimeout{5};
// The most `route -n` may print. A line takes 77 bytes with a short
// interface name and up to 87 with a long one; a full Internet table of
// about a million routes is then some 80-90 MB, and this leaves room for it
// to grow by half.
inline constexpr size_t kRouteOutputLimit = 128 * 1024 * 1024;

class VtRoute final : public Periodic {
 public:
  // seconds: the "route" setting (see Periodic). route gives the output of
  // `route -n` (5 s time-out) and arpListing the `arp -n` listing that the
  // gateways are looked up in, each as it arrives.
  explicit VtRoute(int64_t seconds,
                   OutputStream route = CommandStream(kRouteTimeout, "route", {"-n"}, kRouteOutputLimit),
                   OutputStream arpListing = ArpStream());
  // The same over whole texts: tests hand canned text.
  VtRoute(int64_t seconds, Source route, Source arpListing);
  ~VtRoute() override;

  // Sends module 14 for each gateway route whose gateway was found without
  // an ARP entry, and module 12 while the default route is missing. Under
  // the read lock; reads nothing from the host.
  void Check(vt::Reply& reply) override;

  // Forgets what was logged: the table counts as not built and the default
  // route as not missing. The entries stay, so FetchFib keeps answering; the
  // next pass reads the table afresh, so the day's logs name each gateway
  // still without an ARP entry again. Takes no lock and runs no tool: the
  // rebuild is left to the next pass, so the rollover never waits on a
  // pass's route -n.
  void Init() override;

  // The entry that routes dip: of the entries with dst & mask == dip & mask,
  // the one with the greatest mask (unsigned), the first line among equal
  // masks; nullptr when none matches. A copy made for the caller, so it
  // stays as it is whatever happens to the table. Under the read lock; a
  // lookup costs a binary search per distinct mask in the table's index,
  // which the reading that built the table sorted.
  std::shared_ptr<const RouteMessage> FetchFib(uint32_t dip) const;

 private:
  // How the next reading treats the table in place: compared with it
  // while initFinish; after Init over a table of routes (readAgain), only
  // checked; otherwise (no complete reading stands behind it) replaced by
  // a new one.
  RouteReading::Mode readingMode() const REQUIRES_SHARED(lock);

  // One pass under the write lock: getRoute; its error goes to the self log.
  void pass() override;

  // Runs `route -n` and brings the table up to date with it; after a
  // complete reading, gatewayCheck. A failed run leaves the table and its
  // state as they were; a line that does not parse empties it.
  support::Status getRoute() REQUIRES(lock);
  // Gateways against one arp listing, then the default route.
  void gatewayCheck() REQUIRES(lock);
  // The table to the self log at debug level, at most kDebugRoutes
  // entries; nothing is formatted below that level.
  void debugTable() const REQUIRES_SHARED(lock);

  mutable support::SharedMutex lock;
  // In the order of route -n's lines; one entry per line after a complete
  // reading. Never null. A given-up table still answers FetchFib until a
  // complete reading replaces it.
  std::unique_ptr<RouteTable> routes GUARDED_BY(lock);
  // The table holds one complete reading, route -n's last: the next reading
  // compares its lines with it, and builds only when they differ.
  bool initFinish GUARDED_BY(lock) = false;
  // Init came over a table of routes: its entries no longer count, so the
  // next reading only parses the lines and finds the table changed, and the
  // one after it builds. The day's first pass reads route -n twice.
  bool readAgain GUARDED_BY(lock) = false;
  // Written under the write lock by passes, and by Init without it.
  std::atomic<bool> missDefault{false};
  std::atomic<bool> needInit{false};  // Init came; the next pass rebuilds
  const OutputStream routeSource_;
  const OutputStream arpSource_;
};

// The getters of a route that may be absent: 0 or "" without one.
uint32_t GetDst(const RouteMessage* r);
uint32_t GetMask(const RouteMessage* r);
uint32_t GetGw(const RouteMessage* r);
uint32_t GetFlag(const RouteMessage* r);
std::string GetIfi(const RouteMessage* r);

// The route check's one instance, made on first demand as the registry
// makes it (interval from the "route" setting).
VtRoute& SingleRoute();

// The entry that routes dip (longest mask; among equal masks the first
// line), or nullptr when none matches or the table is empty. The entry stays
// valid for its holder after the table is read again.
std::shared_ptr<const RouteMessage> FetchFib(uint32_t dip);

}  // namespace check
