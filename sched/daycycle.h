// The day cycle: at each local midnight it rolls the daily logs and the
// checks over, hand in hand with the scheduler (HandlerPerform).
//
// The scheduler runs the checks until the day's deadline; once all its
// per-check threads have ended it sends on dayEnded and waits. The day cycle
// then takes the new day's start from the clock (after midnight, so a late
// rollover still names the new date), deletes expired logs, opens the new
// day's, re-initialises every check, and answers on goOn; the scheduler
// refreshes every check and starts the new day. RPC calls are not stopped
// meanwhile: the checks and the logs guard themselves.
#pragma once

#include <span>

#include "check/check.h"
#include "sched/handoff.h"
#include "support/clock.h"

namespace sched {

class DayCycle {
 public:
  // handlers: the checks, in registry order. dayStart: when the current
  // day began; the daily logs of its date must already be open.
  DayCycle(std::span<check::Handler* const> handlers, support::TimePoint dayStart);

  // Every check's Init. Call once before Run; the daemon calls it before it
  // serves any RPC, because Init sets up state that Check and Perform use.
  void Init();

  // Starts the scheduler for dayStart's day on a thread of its own
  // (support::StartThread; while the host has no thread to give, the self
  // log says so and it is asked again every second) and rolls over at every
  // day's end, on the calling thread. Never returns in the daemon. After Stop it
  // returns once the scheduler has reached its next hand-off (the end of the
  // day under way) and returned.
  void Run();

  // Closes both hand-offs (tests).
  void Stop();

 private:
  const std::span<check::Handler* const> handlers_;
  support::TimePoint dayStart_;  // only Run's thread touches it once Run starts
  Handoff dayEnded_;
  Handoff goOn_;
};

}  // namespace sched
