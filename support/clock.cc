#include "support/clock.h"

#include <atomic>
#include <thread>

namespace support {
namespace {

RealClock realClock;
std::atomic<Clock*> current{&realClock};

}  // namespace

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

SteadyPoint RealClock::SteadyNow() { return std::chrono::steady_clock::now(); }

void RealClock::SleepFor(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

Clock& GetClock() { return *current.load(std::memory_order_acquire); }

void SetClock(Clock* clock) {
  current.store(clock != nullptr ? clock : &realClock, std::memory_order_release);
}

TimePoint FakeClock::Now() {
  MutexLock lock(mu_);
  return now_;
}

SteadyPoint FakeClock::SteadyNow() {
  MutexLock lock(mu_);
  return steady_;
}

void FakeClock::SleepFor(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return;
  SteadyPoint until = steady_ + std::chrono::duration_cast<SteadyPoint::duration>(d);
  auto it = wakeups_.insert(until);
  cv_.notify_all();
  while (steady_ < until) mu_.Wait(cv_);
  wakeups_.erase(it);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyPoint::duration>(d);
  cv_.notify_all();
}

void FakeClock::StepWall(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

void FakeClock::SetWall(TimePoint t) {
  MutexLock lock(mu_);
  now_ = t;
  cv_.notify_all();
}

size_t FakeClock::asleep() {
  // Sleepers whose time has come may not have run yet; they are awake.
  return static_cast<size_t>(std::distance(wakeups_.upper_bound(steady_), wakeups_.end()));
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::nanoseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  MutexLock lock(mu_);
  while (asleep() < n) {
    if (!mu_.WaitUntil(cv_, deadline)) return asleep() >= n;
  }
  return true;
}

size_t FakeClock::Sleepers() {
  MutexLock lock(mu_);
  return asleep();
}

}  // namespace support
