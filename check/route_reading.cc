#include "check/route_reading.h"

#include <algorithm>

#include "check/text.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/utf8.h"
#include "vt/pub.h"

namespace check {

uint32_t RouteFlags(std::string_view flags) {
  static constexpr std::string_view kLetters = "UHGRDMAC!";
  uint32_t bits = 0;
  for (char c : flags) {
    size_t p = kLetters.find(c);
    if (p != std::string_view::npos) bits |= 1u << p;
  }
  return bits;
}

// vt::SimpleHash, with a short way through the ASCII bytes that make up
// every ordinary route line: the hash of a million lines is taken on every
// pass. Any other byte goes the rune way, as SimpleHash takes it.
int64_t RouteLineHash(std::string_view line) {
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

namespace {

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

support::Result<RouteMessage> ParseRouteLine(std::string_view line) {
  auto fields = SplitRouteLine(line, nullptr);
  if (!fields) return std::unexpected(fields.error());
  RouteMessage r;
  r.dst = fields->dst;
  r.gw = fields->gw;
  r.mask = fields->mask;
  r.flag = fields->flag;
  r.ifi = std::string(fields->ifi);
  r.hash = RouteLineHash(line);
  return r;
}

// The debug lines of one reading, held until the reading's end: a run that
// fails writes none, as when its output was read whole first. At most
// kDebugRoutes of each kind are kept.
class RouteReading::DebugLines {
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

RouteReading::RouteReading(Mode mode, const RouteTable& table)
    : mode_(mode),
      table_(table),
      fresh_(mode == Mode::kBuild ? std::make_unique<RouteTable>() : nullptr),
      debug_(std::make_unique<DebugLines>()) {}

RouteReading::~RouteReading() = default;

bool RouteReading::Line(std::string_view line) {
  const size_t index = lines_++;
  if (index < 2) return true;  // title and column header
  if (bad_) return true;       // the rest is drained, not read
  debug_->Line(line);
  if (mode_ == Mode::kCompare) {
    const size_t at = index - 2;
    if (at >= table_.size() || RouteLineHash(line) != table_[at].hash()) {
      changed_ = true;
      return false;
    }
    return true;
  }
  auto fields = SplitRouteLine(line, &badShape_);
  if (!fields) {
    bad_ = std::move(fields.error());
    return true;
  }
  const int64_t hash = RouteLineHash(line);
  if (fresh_) fresh_->Add(*fields, hash);
  debug_->Entry(*fields, hash);
  return true;
}

RouteReading::Outcome RouteReading::End() const {
  if (bad_) return Outcome::kBad;
  if (lines_ < 2) return Outcome::kNoTable;
  switch (mode_) {
    case Mode::kCompare:
      return !changed_ && table_.size() == lines_ - 2 ? Outcome::kSame : Outcome::kChanged;
    case Mode::kBuild:
      return Outcome::kBuilt;
    case Mode::kCheck:
      break;
  }
  return Outcome::kChanged;
}

std::unique_ptr<RouteTable> RouteReading::TakeTable() {
  if (fresh_) fresh_->Index();
  return std::move(fresh_);
}

void RouteReading::WriteDebug() const { debug_->Write(); }

}  // namespace check
