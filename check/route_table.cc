/*
 * Keeps a route table packed for size: Add turns each route into a 20-byte RouteRecord in
 * fixed-size blocks, gives each interface name one index, and keeps masks that are no prefix and
 * interface indexes too large for 16 bits in maps by position. Mask, Iface and Message undo that
 * packing. Lookup first builds, once, through Index, a list of positions sorted by mask, greatest
 * first, then by masked destination and then line, cut into groups of one mask; it binary-searches
 * the groups in that order.
 */
#include "check/route_table.h"

#include <algorithm>
#include <bit>

#include "support/format.h"
#include "support/ipv4.h"

namespace check {

std::string RouteMessage::String() const {
  return support::Format("Destination[%s]    Mask[%s]    Gateway[%s]    Iface[%s]", support::FormatIPv4(dst),
                         support::FormatIPv4(mask), support::FormatIPv4(gw), ifi);
}

uint32_t PrefixOf(uint32_t mask) {
  // A prefix mask's complement is a run of low ones, and only such a run has no bit in common with
  // itself plus one: 0xffffff00 gives rest 0xff, rest + 1 = 0x100, nothing shared, so 24;
  // 0xff00ff00 gives 0x00ff00ff & 0x00ff0100 != 0, odd. For mask 0, rest + 1 wraps to 0, giving
  // prefix 0.
  const uint32_t rest = ~mask;
  if ((rest & (rest + 1)) != 0) return RouteRecord::kOddMask;
  return static_cast<uint32_t>(std::popcount(mask));
}

uint32_t RouteTable::Mask(size_t i) const {
  const uint32_t p = (*this)[i].prefix();
  if (p == RouteRecord::kOddMask) return oddMasks_.at(static_cast<uint32_t>(i));
  // A 32-bit shift by 32 is undefined, so prefix 0 is taken apart; prefix 24 gives ~0 << 8 =
  // 0xffffff00.
  return p == 0 ? 0 : ~uint32_t{0} << (32 - p);
}

const std::string& RouteTable::Iface(size_t i) const {
  const uint32_t k = (*this)[i].iface();
  return ifaces_[k == RouteRecord::kFarIface ? farIfaces_.at(static_cast<uint32_t>(i)) : k];
}

void RouteTable::Add(const RouteFields& f, int64_t hash) {
  // Most routes name the interface of the route before.
  uint32_t iface;
  // Comparing with the last name used first saves a hash lookup on runs of one interface.
  if (!ifaces_.empty() && ifaces_[lastIface_] == f.ifi) {
    iface = lastIface_;
  } else {
    auto it = ifaceIndex_.find(f.ifi);
    if (it != ifaceIndex_.end()) {
      iface = it->second;
    } else {
      iface = static_cast<uint32_t>(ifaces_.size());
      ifaces_.emplace_back(f.ifi);
      // The key is a copy of the stored name, and ifaceIndex_ is searched with the line's view
      // through the transparent hash.
      ifaceIndex_.emplace(ifaces_.back(), iface);
    }
    lastIface_ = iface;
  }
  const auto at = static_cast<uint32_t>(size_);
  const uint32_t prefix = PrefixOf(f.mask);
  if (prefix == RouteRecord::kOddMask) oddMasks_[at] = f.mask;
  uint32_t ifaceBits = iface;
  // Index 65535 is kFarIface itself, so it and every greater index go beside the record.
  if (iface >= RouteRecord::kFarIface) {
    farIfaces_[at] = iface;
    ifaceBits = RouteRecord::kFarIface;
  }
  // A block is added whenever the count is a multiple of kBlock, the first Add included; its
  // records start unset and each is written whole below.
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<RouteRecord[]>(kBlock));
  // Through uint64_t the hash splits into two halves that rejoin to the same signed value,
  // negative ones too. The flag needs to fit bits 0-8; bit 9, missArp, starts clear.
  const auto h = static_cast<uint64_t>(hash);
  (*this)[size_] = RouteRecord{f.dst, f.gw, f.flag | (prefix << 10) | (ifaceBits << 16),
                               static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)};
  size_++;
}

RouteMessage RouteTable::Message(size_t i) const {
  const RouteRecord& r = (*this)[i];
  return RouteMessage{.dst = r.dst, .mask = Mask(i), .gw = r.gw, .flag = r.flag(), .hash = r.hash(),
                      .ifi = Iface(i), .missArp = r.missArp()};
}

size_t RouteTable::Lookup(uint32_t dip) const {
  Index();
  // Masks from the greatest down: the first group with a match holds the
  // answer, and its first match by position is the earliest line.
  for (const Group& g : groups_) {
    const uint32_t key = dip & g.mask;
    auto begin = order_.begin() + static_cast<ptrdiff_t>(g.begin);
    auto end = order_.begin() + static_cast<ptrdiff_t>(g.end);
    // Within a group positions are sorted by dst & mask and then by line, so the first key not
    // below dip & mask, if it is equal, is the earliest matching line.
    auto it = std::lower_bound(begin, end, key, [&](uint32_t pos, uint32_t k) {
      return ((*this)[pos].dst & g.mask) < k;
    });
    if (it != end && ((*this)[*it].dst & g.mask) == key) return *it;
  }
  // No group matched; an empty table returns 0, its size.
  return size_;
}

void RouteTable::buildIndex() const {
  order_.resize(size_);
  for (size_t i = 0; i < size_; i++) order_[i] = static_cast<uint32_t>(i);
  std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
    const uint32_t ma = Mask(a), mb = Mask(b);
    if (ma != mb) return ma > mb;
    const uint32_t ka = (*this)[a].dst & ma, kb = (*this)[b].dst & mb;
    if (ka != kb) return ka < kb;
    return a < b;
  });
  // Each group is one run of equal masks in order_.
  for (size_t i = 0; i < order_.size();) {
    const uint32_t mask = Mask(order_[i]);
    size_t j = i;
    while (j < order_.size() && Mask(order_[j]) == mask) j++;
    groups_.push_back(Group{mask, i, j});
    i = j;
  }
}

}  // namespace check
