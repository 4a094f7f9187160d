// What the drop watch's BPF program reports, as the daemon reads it: the
// ring buffer's records and the /proc/kallsyms text that names their
// functions.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "trace/drop_event.h"

namespace {

const std::pair<std::string, uint32_t> kEnum[] = {
    {"SKB_NOT_DROPPED_YET", 0},           {"SKB_CONSUMED", 1},
    {"SKB_DROP_REASON_NOT_SPECIFIED", 2}, {"SKB_DROP_REASON_NO_SOCKET", 3},
    {"SKB_DROP_REASON_NETFILTER_DROP", 5}, {"SKB_DROP_REASON_SUBSYS_MASK", 0xffff0000},
};

}  // namespace

// Input: the records back to back (16 bytes each, a shorter tail too),
// "%%", the kallsyms text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const trace::ReasonNames reasons(kEnum);
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  std::string_view records = parts[0];
  std::vector<uint64_t> locations;
  for (size_t at = 0; at < records.size(); at += sizeof(vt_drop_record)) {
    std::string_view one = records.substr(at, sizeof(vt_drop_record));
    auto d = trace::DecodeDropRecord(
        {reinterpret_cast<const uint8_t*>(one.data()), one.size()}, reasons);
    if (!d) continue;
    if (d->drop.reason.empty() || !d->drop.function.empty()) abort();
    locations.push_back(d->location);
  }
  trace::SymbolResolver resolver(locations);
  std::string_view kallsyms = parts[1];
  for (size_t start = 0; start < kallsyms.size();) {
    size_t nl = kallsyms.find('\n', start);
    if (nl == std::string_view::npos) nl = kallsyms.size();
    resolver.Line(kallsyms.substr(start, nl - start));
    start = nl + 1;
  }
  for (size_t i = 0; i < locations.size(); i++) {
    // A function's name, one word, or the address in hex.
    std::string name = resolver.Name(i);
    if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) abort();
  }
  return 0;
}
