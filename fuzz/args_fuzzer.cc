// The client's command line: the input cut at NUL bytes into arguments.
#include <cstdlib>
#include <vector>

#include "client/args.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::vector<std::string_view> words;
  // Cuts at each NUL and keeps empty words between adjacent NULs: "a\0\0b" gives "a", "", "b". A
  // final NUL adds no empty word, and at most 64 words are taken.
  while (!text.empty() && words.size() < 64) {
    size_t nul = text.find('\0');
    words.push_back(text.substr(0, nul));
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
  }
  auto opt = client::ParseArgs(words);
  if (opt) {
    // A successful parse must leave a socket, a Check mask within 1..7 and a History level of 1, 2
    // or 4.
    if (opt->socket.empty()) abort();
    if (opt->command == client::Command::Check && (opt->mask < 1 || opt->mask > 7)) abort();
    if (opt->command == client::Command::History && opt->level != 1 && opt->level != 2 && opt->level != 4) abort();
  }
  for (std::string_view w : words) {
    (void)client::ParseLevelMask(w);
    (void)client::ParseLevel(w);
    (void)client::ParseAddress(w);
    (void)client::CheckDate(w);
  }
  return 0;
}
