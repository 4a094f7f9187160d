// Dotted IPv4 text as the checks and the client read it, and the line hash.
#include <cstdlib>

#include "check/route.h"
#include "client/args.h"
#include "fuzz/fuzz.h"
#include "vt/pub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto ip = vt::ConvertIPToInt(text);
  // What reads as an address prints as one that reads back the same.
  if (ip) {
    auto again = vt::ConvertIPToInt(check::DottedAddress(*ip));
    if (!again || *again != *ip) abort();
  }
  (void)client::ParseAddress(text);
  (void)vt::SimpleHash(text);
  return 0;
}
