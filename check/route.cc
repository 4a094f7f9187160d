#include "check/route.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "check/text.h"
#include "support/format.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "support/quote.h"
#include "support/utf8.h"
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

namespace {

// vt::SimpleHash, with a short way through the ASCII bytes that make up
// every ordinary route line: the hash of a million lines is taken on every
// pass. Any other byte goes the rune way, as SimpleHash takes it.
int64_t LineHash(std::string_view line) {
  uint64_t h = 5381;
  size_t i = 0;
  const size_t n = line.size();
  const auto byte = [&](size_t k) { return static_cast<uint64_t>(static_cast<unsigned char>(line[k])); };
  while (i < n) {
    // Four ASCII bytes at a time: h*33^4 + a*33^3 + b*33^2 + c*33 + d is
    // the same number as four steps, with one multiply on the chain.
    if (i + 4 <= n && ((byte(i) | byte(i + 1) | byte(i + 2) | byte(i + 3)) & 0x80) == 0) {
      h = h * (33 * 33 * 33 * 33) + byte(i) * (33 * 33 * 33) + byte(i + 1) * (33 * 33) + byte(i + 2) * 33 +
          byte(i + 3);
      i += 4;
      continue;
    }
    if (byte(i) < 0x80) {
      h = h * 33 + byte(i);
      i++;
      continue;
    }
    const support::Rune r = support::DecodeRune(line.substr(i));
    h = h * 33 + r.rune;
    i += r.size;
  }
  return static_cast<int64_t>(h);
}

// The fields of a route line, or how it failed, without making an entry.
struct RouteFields {
  uint32_t dst = 0;
  uint32_t gw = 0;
  uint32_t mask = 0;
  uint32_t flag = 0;
  std::string_view ifi;
};

// ParseRouteLine's work; wrongShape tells a line of the wrong field count
// (which initRoute also writes to the self log) from a bad address.
support::Result<RouteFields> SplitRouteLine(std::string_view line, bool* wrongShape) {
  std::string_view f[8];
  size_t n = 0;
  ForEachField(line, [&](std::string_view field) {
    if (n < 8) f[n] = field;
    n++;
    return n <= 8;
  });
  if (n != 8) {
    if (wrongShape != nullptr) *wrongShape = true;
    return support::Fail(OutsideLine(line) + ": the ss length is not 7,parse route failed");
  }
  RouteFields r;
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
  r.ifi = f[7];
  return r;
}

}  // namespace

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
  auto fields = SplitRouteLine(line, nullptr);
  if (!fields) return std::unexpected(fields.error());
  RouteMessage r;
  r.dst = fields->dst;
  r.gw = fields->gw;
  r.mask = fields->mask;
  r.flag = fields->flag;
  r.ifi = std::string(fields->ifi);
  r.hash = LineHash(line);
  return r;
}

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

// The prefix length of a mask made of leading ones, or kOddMask.
uint32_t PrefixOf(uint32_t mask) {
  const uint32_t rest = ~mask;
  if ((rest & (rest + 1)) != 0) return RouteRecord::kOddMask;
  return static_cast<uint32_t>(std::popcount(mask));
}

// The routes of one reading in line order, with the interface names each
// kept once and an index for longest-prefix lookups (4 bytes a route). The records are held in blocks of 8,192 (160 KiB, each mapped on
// its own), so the table grows without copying and gives its memory back
// when dropped.
class RouteTable {
 public:
  size_t size() const { return size_; }
  RouteRecord& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const RouteRecord& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  uint32_t Mask(size_t i) const {
    const uint32_t p = (*this)[i].prefix();
    if (p == RouteRecord::kOddMask) return oddMasks_.at(static_cast<uint32_t>(i));
    return p == 0 ? 0 : ~uint32_t{0} << (32 - p);
  }
  const std::string& Iface(size_t i) const {
    const uint32_t k = (*this)[i].iface();
    return ifaces_[k == RouteRecord::kFarIface ? farIfaces_.at(static_cast<uint32_t>(i)) : k];
  }

  // Appends the route.
  void Add(const RouteFields& f, int64_t hash) {
    uint32_t iface;
    if (!ifaces_.empty() && ifaces_[lastIface_] == f.ifi) {
      iface = lastIface_;
    } else {
      auto it = ifaceIndex_.find(f.ifi);
      if (it != ifaceIndex_.end()) {
        iface = it->second;
      } else {
        iface = static_cast<uint32_t>(ifaces_.size());
        ifaces_.emplace_back(f.ifi);
        ifaceIndex_.emplace(ifaces_.back(), iface);
      }
      lastIface_ = iface;
    }
    const auto at = static_cast<uint32_t>(size_);
    const uint32_t prefix = PrefixOf(f.mask);
    if (prefix == RouteRecord::kOddMask) oddMasks_[at] = f.mask;
    uint32_t ifaceBits = iface;
    if (iface >= RouteRecord::kFarIface) {
      farIfaces_[at] = iface;
      ifaceBits = RouteRecord::kFarIface;
    }
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<RouteRecord[]>(kBlock));
    const auto h = static_cast<uint64_t>(hash);
    (*this)[size_] = RouteRecord{f.dst, f.gw, f.flag | (prefix << 10) | (ifaceBits << 16),
                                 static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)};
    size_++;
  }

  RouteMessage Message(size_t i) const {
    const RouteRecord& r = (*this)[i];
    return RouteMessage{.dst = r.dst, .mask = Mask(i), .gw = r.gw, .flag = r.flag(), .hash = r.hash(),
                        .ifi = Iface(i), .missArp = r.missArp()};
  }

  // Makes the index of Lookup, once the table is complete: its memory is
  // then the table's from the start, not taken at the first Detect.
  void Index() const { std::call_once(indexed_, [this] { buildIndex(); }); }

  // The position of the entry that routes dip, or size() for none. Safe
  // from many readers at once.
  size_t Lookup(uint32_t dip) const {
    Index();
    // Masks from the greatest down: the first group with a match holds the
    // answer, and its first match by position is the earliest line.
    for (const Group& g : groups_) {
      const uint32_t key = dip & g.mask;
      auto begin = order_.begin() + static_cast<ptrdiff_t>(g.begin);
      auto end = order_.begin() + static_cast<ptrdiff_t>(g.end);
      auto it = std::lower_bound(begin, end, key, [&](uint32_t pos, uint32_t k) {
        return ((*this)[pos].dst & g.mask) < k;
      });
      if (it != end && ((*this)[*it].dst & g.mask) == key) return *it;
    }
    return size_;
  }

 private:
  static constexpr size_t kBlock = 8192;

  struct Group {
    uint32_t mask;
    size_t begin, end;  // in order_
  };

  // Positions sorted by mask (greatest first), then dst & mask, then line.
  void buildIndex() const {
    order_.resize(size_);
    for (size_t i = 0; i < size_; i++) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
      const uint32_t ma = Mask(a), mb = Mask(b);
      if (ma != mb) return ma > mb;
      const uint32_t ka = (*this)[a].dst & ma, kb = (*this)[b].dst & mb;
      if (ka != kb) return ka < kb;
      return a < b;
    });
    for (size_t i = 0; i < order_.size();) {
      const uint32_t mask = Mask(order_[i]);
      size_t j = i;
      while (j < order_.size() && Mask(order_[j]) == mask) j++;
      groups_.push_back(Group{mask, i, j});
      i = j;
    }
  }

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
  if (needInit.exchange(false)) initFinish = false;
  auto status = getRoute();
  if (!status) support::Errorln(status.error());
}

namespace {

// The debug lines of one reading, held until the reading's end: a run that
// fails writes none, as when its output was read whole first. At most
// kDebugRoutes of each kind are kept.
class DebugLines {
 public:
  DebugLines() : on_(support::SelfLogLevel() <= 0) {}
  bool on() const { return on_; }

  void Line(std::string_view line) { add(lines_, linesPast_, [&] { return OutsideLine(line); }); }
  void Entry(const RouteFields& f, int64_t hash) {
    add(entries_, entriesPast_, [&] {
      return support::Format("{dst:%d mask:%d gw:%d flag:%d hash:%d ifi:%s missArp:%v}", f.dst, f.mask, f.gw,
                             f.flag, hash, std::string(f.ifi), false);
    });
  }

  // Writes what was kept, in the order it came; the line read and the
  // entry made of it alternate as they did.
  void Write() const {
    if (!on_) return;
    for (size_t i = 0; i < std::max(lines_.size(), entries_.size()); i++) {
      if (i < lines_.size()) support::Debugf("route: %v", lines_[i]);
      if (i < entries_.size()) support::Debugf("route: %v \n", entries_[i]);
    }
    if (linesPast_ > 0) support::Debugf("route: %d more lines of route -n not written\n", linesPast_);
    if (entriesPast_ > 0) support::Debugf("route: %d more entries not written\n", entriesPast_);
  }

 private:
  template <typename Make>
  void add(std::vector<std::string>& to, size_t& past, Make make) {
    if (!on_) return;
    if (to.size() < kDebugRoutes) {
      to.push_back(make());
    } else {
      past++;
    }
  }

  const bool on_;
  std::vector<std::string> lines_;
  std::vector<std::string> entries_;
  size_t linesPast_ = 0;
  size_t entriesPast_ = 0;
};

}  // namespace

support::Status VtRoute::getRoute() {
  support::Trace();
  // A reading that meets a changed line, or ends with a count that differs
  // from the table's, reads once more from scratch; that second reading
  // counts only its own lines, so its count matches unless the output itself
  // is broken. Readings build aside: the table in place stays until a
  // complete reading replaces it.
  for (int reading = 0;; reading++) {
    // Building: the entries go into a new table, unless the table's own
    // entries still count (after Init): then the count cannot come out
    // right and the lines are only checked, for a line that does not parse
    // ends the reading all the same.
    const bool building = !initFinish;
    const bool keep = building && counted == 0;
    auto fresh = keep ? std::make_unique<RouteTable>() : nullptr;
    size_t counter = 0;
    bool changed = false;
    std::optional<support::Error> bad;  // the line that stopped the reading
    bool badShape = false;
    std::string head;                    // the output's first bytes, for an error
    DebugLines debug;
    LineSplitter lines;

    // Compared against through a reference taken here: the lines arrive in
    // callbacks, where the analysis cannot see that this function holds the
    // write lock throughout; the table is replaced only after the reading.
    const RouteTable& before = *routes;
    auto onLine = [&](std::string_view line) {
      const size_t index = counter++;
      if (index < 2) return true;  // title and column header
      if (bad) return true;        // the rest is drained, not read
      debug.Line(line);
      if (building) {
        auto fields = SplitRouteLine(line, &badShape);
        if (!fields) {
          bad = std::move(fields.error());
          return true;
        }
        const int64_t hash = LineHash(line);
        if (fresh) fresh->Add(*fields, hash);
        debug.Entry(*fields, hash);
        return true;
      }
      const size_t at = index - 2;
      if (at >= before.size() || LineHash(line) != before[at].hash()) {
        changed = true;
        return false;
      }
      return true;
    };
    support::Status run = routeSource_([&](std::string_view piece) {
      if (head.size() <= kQuotedLine) head.append(piece.substr(0, kQuotedLine + 1 - head.size()));
      return lines.Feed(piece, onLine);
    });
    // A reading stopped at a changed line goes on below; any other failure
    // of the run leaves everything as it was.
    if (!run && !(changed && run.error().kind == support::ErrorKind::kStopped)) {
      return std::unexpected(std::move(run.error()));
    }
    debug.Write();

    if (bad) {
      // A reading that stops at a bad line leaves no table behind:
      // readings that keep failing must not make it grow. A line of the
      // wrong shape is written here and again by Perform; an address that
      // does not convert only by Perform.
      if (badShape) support::Errorln(bad->message);
      routes = std::make_unique<RouteTable>();
      counted = 0;
      initFinish = false;
      return support::Fail("route -n: " + bad->message);
    }
    const size_t read = counter >= 2 ? counter - 2 : 0;
    const bool complete = building ? (counted == 0 && fresh && fresh->size() == read) : routes->size() == read;
    if (!changed && counter >= 2 && complete) {
      if (fresh) {
        fresh->Index();
        routes = std::move(fresh);
        counted = routes->size();
        debugTable();
      }
      initFinish = true;
      gatewayCheck();
      return {};
    }
    if (counter < 2) {
      // Not route's table at all; no reading again would make it one.
      // The start of it is enough to tell what printed it.
      return support::Fail(support::Format("route -n printed no routing table: %v",
                                           support::QuoteOutside(head, kQuotedLine)));
    }
    // The table is given up; it answers FetchFib until the next complete
    // reading replaces it.
    initFinish = false;
    counted = 0;
    if (reading > 0) {
      // Cannot happen with a table read from scratch; kept from looping.
      return support::Fail("route -n: the table changed while it was read");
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
