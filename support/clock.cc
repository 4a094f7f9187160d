#include "support/clock.h"

#include <atomic>
#include <thread>

namespace support {
namespace {

RealClock realClock;
std::atomic<Clock*> current{&realClock};

}  // namespace

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

void RealClock::SleepFor(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

void RealClock::SleepUntil(TimePoint t) { std::this_thread::sleep_until(t); }

Clock& GetClock() { return *current.load(std::memory_order_acquire); }

void SetClock(Clock* clock) {
  current.store(clock != nullptr ? clock : &realClock, std::memory_order_release);
}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::SleepFor(std::chrono::nanoseconds d) {
  TimePoint until;
  {
    std::lock_guard lock(mu_);
    if (d <= std::chrono::nanoseconds::zero()) return;
    until = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  }
  SleepUntil(until);
}

void FakeClock::SleepUntil(TimePoint t) {
  std::unique_lock lock(mu_);
  if (now_ >= t) return;
  auto it = wakeups_.insert(t);
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= t; });
  wakeups_.erase(it);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

size_t FakeClock::asleep() {
  // Sleepers whose time has come may not have run yet; they are awake.
  return static_cast<size_t>(std::distance(wakeups_.upper_bound(now_), wakeups_.end()));
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::nanoseconds patience) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, patience, [&] { return asleep() >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return asleep();
}

}  // namespace support
