// The process's clock: wall-clock time and sleeping, behind one seam so that
// the scheduler and the checks can be driven by a fake in tests (midnight,
// long runs and late rollovers without waiting for them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace support {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() = 0;

  // Block the calling thread until d has passed on this clock. A d of zero
  // or less returns at once.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;

  // Block the calling thread until this clock shows t or later.
  virtual void SleepUntil(TimePoint t) = 0;
};

// The system's wall clock; sleeping uses the thread's real sleep.
class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  void SleepUntil(TimePoint t) override;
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
// Advance or Set has moved the time to their wake-up time; a test steps the
// threads under test deterministically by waiting for them to fall asleep
// (WaitForSleepers) and then moving the time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  void SleepUntil(TimePoint t) override;

  // Moves the time forward by d (or to t) and wakes every sleeper whose
  // wake-up time has come. A sleeper woken here no longer counts as asleep
  // from the moment the time moves, even before its thread runs again.
  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);

  // Blocks until at least n threads are asleep in this clock; true then.
  // False if that has not happened after patience of real time, so that a
  // test whose threads went astray fails instead of hanging.
  bool WaitForSleepers(size_t n, std::chrono::nanoseconds patience = std::chrono::seconds(60));

  // The number of threads asleep in this clock right now.
  size_t Sleepers();

 private:
  size_t asleep();  // REQUIRES: mu_ held

  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;                     // guarded by mu_
  std::multiset<TimePoint> wakeups_;  // guarded by mu_; one per sleeping thread
};

}  // namespace support
