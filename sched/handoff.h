// The day cycle's hand-offs between the scheduler and the rollover.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sched {

// A hand-off without a buffer between two threads: Send waits until a
// receiver has taken the value. Closing it makes every waiting and later
// Send and Receive fail; the daemon never closes its hand-offs, tests do so
// to stop the scheduler.
class Handoff {
 public:
  // Waits until a receiver has taken v. False when the hand-off was closed
  // before that.
  bool Send(int v);

  // Waits for a value. Nothing once the hand-off is closed.
  std::optional<int> Receive();

  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;     // guarded by mu_; a value waits in value_
  int value_ = 0;         // guarded by mu_
  uint64_t sent_ = 0;     // guarded by mu_; values put in so far
  uint64_t taken_ = 0;    // guarded by mu_; values taken so far
  bool closed_ = false;   // guarded by mu_
};

}  // namespace sched
