// The IPv4 routing table as the route check keeps it: one fixed record per
// route, in the order of route -n's lines, and the longest-prefix lookup
// behind FetchFib.
//
// A router carries the whole Internet table, a million routes: each route
// is a 20-byte record (interface names kept once), the records are held in
// blocks that are mapped on their own, so the table grows without copying
// and gives its memory back when dropped, and the lookup goes through an
// index (4 bytes a route), not over every route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace check {

// One route as FetchFib hands it out. Fixed once made, but for missArp,
// which only the route check reads and writes under its lock.
struct RouteMessage {
  uint32_t dst = 0;   // Destination, first dotted part most significant
  uint32_t mask = 0;  // Genmask
  uint32_t gw = 0;    // Gateway, 0 for 0.0.0.0
  uint32_t flag = 0;  // bit p set for letter p of "UHGRDMAC!" in Flags
  int64_t hash = 0;   // SimpleHash of the whole line, line end included
  std::string ifi;    // Iface
  bool missArp = false;

  // "Destination[%s]    Mask[%s]    Gateway[%s]    Iface[%s]", addresses dotted.
  std::string String() const;
};

inline constexpr uint32_t kRouteFlagGateway = 0x4;  // G

// One route's columns as read from its line; ifi points into the line.
struct RouteFields {
  uint32_t dst = 0;
  uint32_t gw = 0;
  uint32_t mask = 0;
  uint32_t flag = 0;
  std::string_view ifi;
};

// One route as the table keeps it: 20 bytes, a million of them in 20 MB.
// A kernel route's Genmask is always a prefix, so its length is kept; a
// mask that is not one, and an interface past the 65,535th, are kept
// beside the table, by position.
struct RouteRecord {
  uint32_t dst;
  uint32_t gw;
  // bits 0-8 the flag bits, bit 9 missArp, bits 10-15 the prefix length
  // (kOddMask: see the table), bits 16-31 the interface's index in the
  // table's names (kFarIface: see the table)
  uint32_t bits;
  uint32_t hashLow;
  uint32_t hashHigh;

  static constexpr uint32_t kOddMask = 63;
  static constexpr uint32_t kFarIface = 0xffff;

  uint32_t flag() const { return bits & 0x1ffu; }
  bool missArp() const { return (bits & 0x200u) != 0; }
  void setMissArp(bool miss) { bits = miss ? bits | 0x200u : bits & ~0x200u; }
  uint32_t prefix() const { return (bits >> 10) & 63u; }
  uint32_t iface() const { return bits >> 16; }
  int64_t hash() const { return static_cast<int64_t>((uint64_t{hashHigh} << 32) | hashLow); }
};
static_assert(sizeof(RouteRecord) == 20);

// The prefix length of a mask made of leading ones (0 to 32), or
// RouteRecord::kOddMask for any other mask.
uint32_t PrefixOf(uint32_t mask);

// The routes of one reading in line order. Built by one thread with Add,
// then Index; from then on only missArp changes (under the route check's
// lock), and Lookup is safe from many readers at once.
class RouteTable {
 public:
  size_t size() const { return size_; }
  RouteRecord& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const RouteRecord& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  // Route i's Genmask and Iface as they were read.
  uint32_t Mask(size_t i) const;
  const std::string& Iface(size_t i) const;

  // Appends the route, with missArp false.
  void Add(const RouteFields& f, int64_t hash);

  // Route i whole, as FetchFib hands it out.
  RouteMessage Message(size_t i) const;

  // Makes the index of Lookup, once the table is complete: its memory is
  // then the table's from the start, not taken at the first Detect. Later
  // calls do nothing; Add after it is not allowed.
  void Index() const { std::call_once(indexed_, [this] { buildIndex(); }); }

  // The position of the route for dip: of the routes with dst & mask ==
  // dip & mask, the one with the greatest mask (unsigned), the first line
  // among equal masks; size() when none matches. Indexes first if need be.
  size_t Lookup(uint32_t dip) const;

 private:
  static constexpr size_t kBlock = 8192;  // records per block: 160 KiB

  struct Group {
    uint32_t mask;
    size_t begin, end;  // in order_
  };

  // Positions sorted by mask (greatest first), then dst & mask, then line.
  void buildIndex() const;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::vector<std::unique_ptr<RouteRecord[]>> blocks_;
  size_t size_ = 0;
  std::vector<std::string> ifaces_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> ifaceIndex_;
  uint32_t lastIface_ = 0;
  std::unordered_map<uint32_t, uint32_t> oddMasks_;   // position -> mask
  std::unordered_map<uint32_t, uint32_t> farIfaces_;  // position -> interface index
  mutable std::once_flag indexed_;
  mutable std::vector<uint32_t> order_;
  mutable std::vector<Group> groups_;
};

}  // namespace check
