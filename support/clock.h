// The process's clock: wall-clock time, steady time and sleeping, behind one
// seam so that the scheduler and the checks can be driven by a fake in tests
// (midnight, long runs and late rollovers without waiting for them).
//
// Two clocks, for two questions. The wall clock says what day it is and
// stamps log lines; an operator or NTP may step it either way. The steady
// clock only moves forward at the rate of real time, so intervals (is a
// check due? how long did a pass take?) are measured on it: a wall clock
// stepped back an hour must not silence every check for an hour.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <span>

#include "support/mutex.h"

namespace support {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyPoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() = 0;

  // The current steady time: never goes back, unaffected by steps of the
  // wall clock.
  virtual SteadyPoint SteadyNow() = 0;

  // Block the calling thread until d has passed on the steady clock. A d of
  // zero or less returns at once.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;

  // Waits as poll(2) does until one of fds is ready or timeout has passed
  // on the steady clock; a negative timeout waits for the descriptors alone,
  // and a timeout of zero looks once without waiting. Fills in each pollfd's
  // revents and returns the number of ready descriptors, 0 when the time ran
  // out, or -1 with errno set (EINTR included: the caller retries).
  virtual int Poll(std::span<pollfd> fds, std::chrono::nanoseconds timeout) = 0;
};

// The system's clocks; sleeping uses the thread's real sleep.
class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  SteadyPoint SteadyNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  int Poll(std::span<pollfd> fds, std::chrono::nanoseconds timeout) override;
};

// The clock every check and the scheduler read. The real clock unless a test
// has installed another with SetClock.
Clock& GetClock();

// Installs clock as the process's clock; nullptr puts the real clock back.
// The caller keeps ownership and must keep clock alive, and asleep in it no
// thread, until it has been replaced. Meant for tests, before the threads
// that use it start.
void SetClock(Clock* clock);

// A clock that stands still until the test moves it. Sleepers block until
// Advance has moved the steady time to their wake-up time; a test steps the
// threads under test deterministically by waiting for them to fall asleep
// (WaitForSleepers) and then moving the time. A thread in Poll is asleep in
// the clock too (whatever its timeout) until one of its descriptors is ready
// or its time has come.
class FakeClock final : public Clock {
 public:
  // The steady time starts at an arbitrary point well after zero.
  explicit FakeClock(TimePoint start) : now_(start), steady_(std::chrono::hours(1000)) {}

  TimePoint Now() override;
  SteadyPoint SteadyNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  int Poll(std::span<pollfd> fds, std::chrono::nanoseconds timeout) override;

  // Moves both clocks forward by d and wakes every sleeper whose wake-up
  // time has come. A sleeper woken here no longer counts as asleep from the
  // moment the time moves, even before its thread runs again.
  void Advance(std::chrono::nanoseconds d);

  // Steps the wall clock alone, by d (either sign) or to t, as an operator
  // or NTP would: the steady clock and the sleepers are not touched.
  void StepWall(std::chrono::nanoseconds d);
  void SetWall(TimePoint t);

  // Blocks until at least n threads are asleep in this clock; true then.
  // False if that has not happened after patience of real time, so that a
  // test whose threads went astray fails instead of hanging.
  bool WaitForSleepers(size_t n, std::chrono::nanoseconds patience = std::chrono::seconds(60));

  // The number of threads asleep in this clock right now.
  size_t Sleepers();

 private:
  size_t asleep() REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ GUARDED_BY(mu_);
  SteadyPoint steady_ GUARDED_BY(mu_);
  // One per sleeping thread: its wake-up time, and for a thread in Poll the
  // eventfd that Advance writes to once that time has come (-1 for one in
  // SleepFor, which waits on cv_).
  std::multimap<SteadyPoint, int> wakeups_ GUARDED_BY(mu_);
};

}  // namespace support
