// The readers of the kernel's IPv6 rtnetlink answers that path detection
// asks: a route (a dump's message, a matched-route or kernel lookup's
// answer), a policy rule for the probe's IPv6 flow, an address, and a
// neighbour entry. The first byte picks the reader; the rest is the
// message.
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <span>

#include "fuzz/fuzz.h"
#include "link/host6.h"
#include "link/kernel_route.h"
#include "link/route6.h"
#include "support/address.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> message(data + 1, size - 1);
  support::Address target;
  target.family = AF_INET6;
  target.v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  switch (data[0] % 5) {
    case 0: {
      auto route = vtlink::ParseRoute6Message(message);
      if (route && *route) {
        const vtlink::MainRoute6& r = **route;
        if (r.prefixLen > 128) abort();
        // The destination keeps the prefix's own bits only.
        for (unsigned bit = r.prefixLen; bit < 128; bit++) {
          if (r.prefix[bit / 8] & (0x80 >> (bit % 8))) abort();
        }
        if (vtlink::Covers(r, target) != vtlink::InPrefix6(target.v6, r.prefix, r.prefixLen)) abort();
        if (r.String().find('\n') != std::string::npos) abort();
      }
      break;
    }
    case 1: {
      auto lookup = vtlink::ParseRouteReply(message);
      if (lookup) {
        if (lookup->route.has_value() == (lookup->err != 0)) abort();
        if (vtlink::FormatKernelRoute6(target, *lookup).find('\n') != std::string::npos) abort();
      }
      break;
    }
    case 2: {
      vtlink::ProbeFlow flow;
      flow.family = AF_INET6;
      flow.dst6 = target.v6;
      (void)vtlink::ParseRule(message, flow);
      break;
    }
    case 3: {
      auto address = vtlink::ParseAddress6Message(message);
      if (address && *address) {
        std::vector<vtlink::Address6> all{**address};
        auto text = vtlink::JudgeSourceAddress(all, (*address)->ifindex, "a0", target,
                                               [](int) { return std::string("b0"); });
        if (text && text->find('\n') != std::string::npos) abort();
      }
      break;
    }
    default: {
      auto entry = vtlink::ParseNeighbourReply(message);
      if (entry) (void)vtlink::JudgeNeighbour(*entry, target.v6, "a0");
      break;
    }
  }
  return 0;
}
