// The configuration file: read whole by vt::CfgInit into the settings, and
// every line's value through each of the conversions.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "support/conf.h"
#include "support/logger.h"
#include "vt/conf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  vt::Cfg() = vt::Settings{};
  vt::CfgInit(fuzz::MemFile(text));
  if (vt::Cfg().logpath.empty() || vt::Cfg().logpath.back() != '/') abort();
  support::SetSelfLogLevel(0);

  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    support::Section s(std::string(support::TrimSpace(eq == std::string_view::npos ? line : line.substr(eq + 1))));
    (void)s.String();
    auto i = s.Int();
    auto u = s.UInt();
    (void)s.Bool();
    // A value UInt takes (digits only, 32 bits) is a valid Int of the same value.
    if (u && (!i || *i != static_cast<int64_t>(*u))) abort();
  }
  return 0;
}
