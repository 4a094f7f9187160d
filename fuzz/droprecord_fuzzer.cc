// What the drop watch's BPF program reports, as the daemon reads it: the
// ring buffer's records, each with the function the kernel named.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz/fuzz.h"
#include "trace/drop_event.h"

namespace {

const std::pair<std::string, uint32_t> kEnum[] = {
    {"SKB_NOT_DROPPED_YET", 0},           {"SKB_CONSUMED", 1},
    {"SKB_DROP_REASON_NOT_SPECIFIED", 2}, {"SKB_DROP_REASON_NO_SOCKET", 3},
    {"SKB_DROP_REASON_NETFILTER_DROP", 5}, {"SKB_DROP_REASON_SUBSYS_MASK", 0xffff0000},
};

}  // namespace

// Input: the records back to back (sizeof(vt_drop_record) bytes each, a
// shorter tail too).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const trace::ReasonNames reasons(kEnum);
  for (size_t at = 0; at < size; at += sizeof(vt_drop_record)) {
    std::span<const uint8_t> one(data + at, std::min(size - at, sizeof(vt_drop_record)));
    auto d = trace::DecodeDropRecord(one, reasons);
    if (!d) continue;
    // A reason, and a function of one printable word or the location in hex.
    if (d->reason.empty() || d->function.empty()) abort();
    for (char c : d->function) {
      if (c <= ' ' || c >= 0x7f) abort();
    }
    if (d->function.starts_with("0x")) {
      unsigned long long location;
      std::memcpy(&location, one.data() + offsetof(vt_drop_record, location), sizeof location);
      char hex[2 + 16 + 1];
      std::snprintf(hex, sizeof hex, "0x%llx", location);
      if (d->function != hex) abort();
    }
  }
  return 0;
}
