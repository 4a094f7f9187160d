// The day cycle's hand-offs between the scheduler and the rollover.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>

#include "support/mutex.h"

namespace sched {

// A hand-off without a buffer between two threads: Send waits until a
// receiver has taken the value. Closing it makes every waiting and later
// Send and Receive fail; the daemon never closes its hand-offs, tests do so
// to stop the scheduler.
class Handoff {
 public:
  // Waits until a receiver has taken v. False when the hand-off was closed
  // before that.
  bool Send(int v) EXCLUDES(mu_);

  // Waits for a value. Nothing once the hand-off is closed.
  std::optional<int> Receive() EXCLUDES(mu_);

  void Close() EXCLUDES(mu_);

 private:
  support::Mutex mu_;
  std::condition_variable cv_;
  bool full_ GUARDED_BY(mu_) = false;  // a value waits in value_
  int value_ GUARDED_BY(mu_) = 0;
  uint64_t sent_ GUARDED_BY(mu_) = 0;   // values put in so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;  // values taken so far
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace sched
