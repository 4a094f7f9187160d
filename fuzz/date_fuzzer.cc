// Dates as callers give them: the daemon's strict reader, the client's
// check, and the history log's lookup of a date's file.
#include <chrono>
#include <cstdlib>
#include <string>

#include "client/args.h"
#include "fuzz/fuzz.h"
#include "support/date.h"
#include "vt/log.h"

namespace {

class CountingLogStream final : public vt::rpcLogStream {
 public:
  bool Send(const vt::LogResponse& msg) override {
    bytes += msg.description.size();
    return true;
  }
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietSelfLog();
  fuzz::DailyLogsInTemp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::Text(data, size));
  auto t = support::ParseDate(text);
  // A date read strictly is a real calendar date: its local midnight prints
  // back as the same text. (system_clock counts nanoseconds, so only years
  // from 1678 to 2261 can be printed through it.)
  constexpr time_t kClockRange = 9'000'000'000;
  if (t && *t > -kClockRange && *t < kClockRange &&
      support::FormatDate(std::chrono::system_clock::from_time_t(*t)) != text) {
    abort();
  }
  (void)client::CheckDate(text);

  CountingLogStream stream;
  vt::LogReply reply{&stream};
  for (int32_t level : {1, 2, 4}) vt::LogSend(level, text, reply);
  return 0;
}
