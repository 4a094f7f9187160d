// The sysctl check: the expected-values file ("###" keys expanded over the
// interfaces), then one `sysctl -a` listing compared with it. Input: the
// file, a line "%%", the listing.
#include <cstdlib>

#include "check/sysctl.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::vector<std::string> interfaces{"lo", "eth0", "va"};
  check::VtSysctl sysctl(fuzz::kSeconds, interfaces, fuzz::MemFile(parts[0]), check::TextSource(std::string(parts[1])));
  sysctl.Perform();
  (void)fuzz::CheckAll(sysctl);
  sysctl.Init();
  sysctl.Perform();

  // An expanded key is the key with its first "###" (the one after the
  // conf. or neigh. part) replaced by a name: each interface, maybe "all",
  // then "default".
  check::ForEachSysctl(parts[0], [&](std::string_view key, std::string_view) {
    std::vector<std::string> keys = check::ExpandInterfaceKey(key, interfaces);
    if (keys.empty()) return;
    size_t at = key.find("###");
    if (at == std::string_view::npos || keys.size() < interfaces.size() + 1) abort();
    for (const std::string& k : keys) {
      if (!k.starts_with(key.substr(0, at)) || !k.ends_with(key.substr(at + 3)) || k.size() + 3 <= key.size()) abort();
    }
    if (!keys.back().ends_with("default" + std::string(key.substr(at + 3)))) abort();
  });
  check::ForEachSysctl(parts[1], [&](std::string_view key, std::string_view value) {
    (void)sysctl.IsSameConf(key, value);
  });
  return 0;
}
