// The day cycle's hand-offs between the scheduler and the rollover.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "support/mutex.h"

namespace sched {

// A hand-off without a buffer between two threads, carrying no value: the
// meeting is the message. Send waits until a receiver has taken it.
// Closing it makes every waiting and later Send and Receive fail; the
// daemon never closes its hand-offs, tests do so to stop the scheduler.
class Handoff {
 public:
  // Waits until a receiver has taken this send. False when the hand-off was
  // closed before that.
  bool Send() EXCLUDES(mu_);

  // Waits for a send and takes it. False once the hand-off is closed.
  bool Receive() EXCLUDES(mu_);

  void Close() EXCLUDES(mu_);

 private:
  support::Mutex mu_;
  std::condition_variable cv_;
  bool full_ GUARDED_BY(mu_) = false;  // a send waits to be taken
  uint64_t sent_ GUARDED_BY(mu_) = 0;   // values put in so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;  // values taken so far
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace sched
