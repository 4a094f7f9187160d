// Dotted IPv4 text as the checks and the client read it, and the line hash.
#include <cstdlib>

#include "client/args.h"
#include "fuzz/fuzz.h"
#include "support/ipv4.h"
#include "vt/pub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto ip = vt::ConvertIPToInt(text);
  // The checks' reader and the shared one take the same texts, and what
  // reads as an address prints as one that reads back the same.
  auto parsed = support::ParseIPv4(text);
  if (ip.has_value() != parsed.has_value() || (ip && *ip != *parsed)) abort();
  if (ip) {
    auto again = support::ParseIPv4(support::FormatIPv4(*ip));
    if (!again || *again != *ip) abort();
  }
  (void)client::ParseAddress(text);
  (void)vt::SimpleHash(text);
  return 0;
}
