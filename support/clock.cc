/*
 * Provides the process-wide clock behind GetClock. RealClock passes straight through to the system
 * clocks, sleep and poll. A FakeClock installed by SetClock keeps its own wall and steady times,
 * which move only when a test calls Advance, StepWall or SetWall. Every fake sleeper and poller
 * registers its steady wake-up time in wakeups_, so Advance can wake them and WaitForSleepers can
 * tell that a thread has gone to sleep before the test moves time.
 */
#include "support/clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/fd.h"

namespace support {
namespace {

RealClock realClock;
// Starts at the real clock; SetClock(nullptr) returns to it.
std::atomic<Clock*> current{&realClock};

}  // namespace

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

SteadyPoint RealClock::SteadyNow() { return std::chrono::steady_clock::now(); }

void RealClock::SleepFor(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

int RealClock::Poll(std::span<pollfd> fds, std::chrono::nanoseconds timeout) {
  int ms = -1;
  if (timeout >= std::chrono::nanoseconds::zero()) {
    // Rounded up: a wait cut short by rounding would wake before the
    // deadline it waits for and find it not yet come.
    auto up = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    ms = static_cast<int>(std::min<int64_t>(up, INT_MAX));
  }
  return ::poll(fds.data(), fds.size(), ms);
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
  // -1 marks a sleeper without an eventfd: Advance skips it, and cv_ wakes it instead.
  auto it = wakeups_.emplace(until, -1);
  cv_.notify_all();
  while (steady_ < until) mu_.Wait(cv_);
  wakeups_.erase(it);
}

// The descriptors are polled for real, with one more: an eventfd of this
// call's own that Advance writes to when the wake-up time comes, so the
// thread wakes for whichever comes first without polling in slices.
int FakeClock::Poll(std::span<pollfd> fds, std::chrono::nanoseconds timeout) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return -1;
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back(pollfd{wake.get(), POLLIN, 0});
  // Locked by hand because the lock must be released around each poll.
  mu_.lock();
  SteadyPoint until = timeout < std::chrono::nanoseconds::zero()
                          ? SteadyPoint::max()
                          : steady_ + std::chrono::duration_cast<SteadyPoint::duration>(timeout);
  auto it = wakeups_.emplace(until, wake.get());
  cv_.notify_all();
  for (;;) {
    bool due = steady_ >= until;
    mu_.unlock();
    int n = ::poll(all.data(), all.size(), due ? 0 : -1);
    int err = errno;
    mu_.lock();
    if (n < 0) {
      wakeups_.erase(it);
      mu_.unlock();
      errno = err;
      return -1;
    }
    // The eventfd is not one of the caller's descriptors: with n of 2 and the eventfd readable,
    // one caller descriptor is ready.
    int ready = n - (all.back().revents != 0 ? 1 : 0);
    if (ready > 0 || due || steady_ >= until) {
      wakeups_.erase(it);
      mu_.unlock();
      for (size_t i = 0; i < fds.size(); i++) fds[i].revents = all[i].revents;
      return ready;
    }
    uint64_t count;
    // Draining resets the counter, so the next poll blocks again instead of returning at once.
    [[maybe_unused]] ssize_t drained = ::read(wake.get(), &count, sizeof count);
  }
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyPoint::duration>(d);
  cv_.notify_all();
  // Wake-ups are ordered by time, so the walk stops at the first one still in the future.
  for (auto it = wakeups_.begin(); it != wakeups_.end() && it->first <= steady_; ++it) {
    if (it->second < 0) continue;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(it->second, &one, sizeof one);
  }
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

// Needs mu_ held. A sleeper due exactly at steady_ is not counted.
size_t FakeClock::asleep() {
  // Sleepers whose time has come may not have run yet; they are awake.
  return static_cast<size_t>(std::distance(wakeups_.upper_bound(steady_), wakeups_.end()));
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::nanoseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  MutexLock lock(mu_);
  while (asleep() < n) {
    // On timeout the count is checked once more, as a sleeper may have arrived just as the wait
    // ended.
    if (!mu_.WaitUntil(cv_, deadline)) return asleep() >= n;
  }
  return true;
}

size_t FakeClock::Sleepers() {
  MutexLock lock(mu_);
  return asleep();
}

}  // namespace support
