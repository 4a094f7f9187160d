// The route check on a `route -n` listing: the table read twice (the second
// pass compares line by line), its gateways looked up in an `arp -n`
// listing, and route lookups. The same listing is also handed in pieces,
// cut every few bytes as a pipe may cut it: that check must end up with
// the same findings and the same lookups as the one that read it whole,
// and each lookup must be the longest-mask scan over the lines parsed one
// by one. Input: the route listing, optionally a line "%%" and the arp
// listing.
#include <cstdlib>
#include <vector>

#include "check/route.h"
#include "check/text.h"
#include "fuzz/fuzz.h"
#include "vt/pub.h"

namespace {

constexpr std::string_view kArp =
    "Address                  HWtype  HWaddress           Flags Mask            Iface\n"
    "10.64.0.2                ether   96:78:4b:d6:12:fd   C                     va\n"
    "198.18.5.10                      (incomplete)                              d0\n";

// The findings' texts in order, at every level.
class TextStream final : public vt::rpcStream {
 public:
  bool Send(const vt::Response& msg) override {
    texts.push_back(msg.detail);
    return true;
  }
  std::vector<std::string> texts;
};

std::vector<std::string> Findings(check::VtRoute& route) {
  TextStream stream;
  vt::Reply reply{0, 7, &stream};
  route.Check(reply);
  return stream.texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  std::string_view arp = parts[1].empty() ? kArp : parts[1];
  const std::string routeText(parts[0]);
  const std::string arpText(arp);
  check::VtRoute route(fuzz::kSeconds, check::TextSource(routeText), check::TextSource(arpText));
  const size_t piece = 1 + size % 11;
  check::VtRoute streamed(fuzz::kSeconds, check::StreamOf(check::TextSource(routeText), piece),
                          check::StreamOf(check::TextSource(arpText), piece));
  const uint32_t addresses[] = {0u, 0x0a400001u, 0xc61205d4u, 0xac100001u, 0xffffffffu};
  auto same = [&] {
    if (Findings(route) != Findings(streamed)) abort();
    for (uint32_t dip : addresses) {
      auto a = route.FetchFib(dip);
      auto b = streamed.FetchFib(dip);
      if ((a == nullptr) != (b == nullptr)) abort();
      if (a && (a->String() != b->String() || a->hash != b->hash || a->flag != b->flag)) abort();
      if (a && (dip & a->mask) != (a->dst & a->mask)) abort();
    }
  };
  route.Perform();
  streamed.Perform();
  same();
  route.Perform();
  streamed.Perform();
  same();
  (void)fuzz::CheckAll(route);

  // A table built from the listing answers as the scan over its lines.
  std::vector<check::RouteMessage> lines;
  bool whole = true;
  size_t n = 0;
  check::ForEachLine(parts[0], check::LastLine::kKeepUnterminated, [&](std::string_view line) {
    auto r = check::ParseRouteLine(line);
    if (r) {
      if (r->hash != vt::SimpleHash(line)) abort();
      (void)r->String();
    }
    if (n++ < 2 || !line.ends_with('\n')) return true;
    if (r) {
      lines.push_back(*r);
    } else {
      whole = false;
    }
    return true;
  });
  if (whole && n >= 2) {
    for (uint32_t dip : addresses) {
      const check::RouteMessage* best = nullptr;
      for (const check::RouteMessage& r : lines) {
        if ((r.dst & r.mask) == (dip & r.mask) && (best == nullptr || r.mask > best->mask)) best = &r;
      }
      auto got = streamed.FetchFib(dip);
      if ((got == nullptr) != (best == nullptr)) abort();
      if (got && got->String() != best->String()) abort();
    }
  }

  route.Init();
  streamed.Init();
  route.Perform();
  streamed.Perform();
  same();
  return 0;
}
