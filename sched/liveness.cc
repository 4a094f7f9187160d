/*
 * Each slot holds the steady nanoseconds of its task's last beat, and Alive compares the watched
 * slots against now.
 */
#include "sched/liveness.h"

#include <algorithm>

namespace sched {

using check::SteadyNanos;

// Clamping keeps Alive's loop inside stamps_, and stamping every slot now lets a scheduler that
// never starts age from construction.
Liveness::Liveness(size_t tasks) : tasks_(std::min(tasks, check::kHandlerCount)) { BeatAll(); }

void Liveness::Beat(size_t task) {
  if (task < stamps_.size()) stamps_[task].store(SteadyNanos());
}

void Liveness::BeatAll() {
  int64_t now = SteadyNanos();
  for (auto& stamp : stamps_) stamp.store(now);
}

bool Liveness::Alive(std::chrono::nanoseconds bound) const {
  int64_t now = SteadyNanos();
  for (size_t i = 0; i < tasks_; i++) {
    if (now - stamps_[i].load() >= bound.count()) return false;
  }
  return true;
}

Liveness& SchedulerLiveness() {
  static Liveness live;
  return live;
}

}  // namespace sched
