// The scheduler's signs of life, which the service watchdog reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "check/check.h"

namespace sched {

// Signs of life of the scheduler, for the service watchdog. Each per-check
// task stamps its slot (its check's place in the registry) with the steady
// time at every one-second poll and just before and after each Perform, and
// the scheduler stamps every slot around a rollover, when no per-check task
// runs. A slot therefore grows old only while its check's Perform runs, or
// while the scheduler is held up between days; a check's commands all have
// time-outs, so a slot far older than any of them means a task that is stuck
// for good. Slots past check::kHandlerCount are not kept.
//
// Every slot starts at the time the object is made, so a scheduler that
// never starts is also seen as stuck once the bound has passed.
class Liveness {
 public:
  // Watches the first `tasks` slots (at most check::kHandlerCount): as many
  // as the scheduler runs checks.
  explicit Liveness(size_t tasks = check::kHandlerCount);

  // Stamps the task in slot `task` as alive now.
  void Beat(size_t task);

  // Stamps every slot as alive now.
  void BeatAll();

  // True while every watched slot was stamped less than `bound` ago. Any
  // thread.
  bool Alive(std::chrono::nanoseconds bound) const;

 private:
  const size_t tasks_;
  std::array<std::atomic<int64_t>, check::kHandlerCount> stamps_;  // check::SteadyNanos
};

// The daemon's scheduler's signs of life; made on first use.
Liveness& SchedulerLiveness();

}  // namespace sched
