// A tool that has just timed out, remembered for one time-out's length.
//
// An RPC Check or Detect first refreshes every check and then asks some of
// them to run their tool once more for what they send (the iptables listing,
// the qdiscs). When the refresh's pass has just waited out the tool's
// time-out, a second run would most likely wait as long again and double the
// caller's wait. Such a run is skipped instead: one self-log error and
// nothing sent, as for any failed run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "check/ticker.h"
#include "support/clock.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/error.h"

namespace check {

class RecentTimeout {
 public:
  // command: the tool's command line as the self log names it; timeout:
  // the run's time-out, also how long a time-out is remembered.
  RecentTimeout(std::string command, std::chrono::nanoseconds timeout)
      : command_(std::move(command)), timeout_(timeout.count()) {}

  // Records how a run ended: a time-out is remembered from now, anything
  // else forgets it. Any thread.
  void Record(const support::Result<std::string>& run) {
    timedOutAt_.store(!run && IsTimeout(run.error()) ? now() : 0, std::memory_order_relaxed);
  }

  // True when the last run timed out less than the time-out ago; the self
  // log then says that this run is skipped. Any thread.
  bool Skip() const {
    const int64_t at = timedOutAt_.load(std::memory_order_relaxed);
    if (at == 0) return false;
    const int64_t ago = now() - at;
    if (ago >= timeout_) return false;
    support::Errorln(support::Format("%s timed out %d s ago; not run again for this call", command_,
                                     ago / 1'000'000'000));
    return true;
  }

 private:
  // Steady time in ns; the steady clock starts well after zero, so 0 is
  // free to mean "no time-out".
  static int64_t now() { return support::GetClock().SteadyNow().time_since_epoch().count(); }

  const std::string command_;
  const int64_t timeout_;
  std::atomic<int64_t> timedOutAt_{0};
};

}  // namespace check
