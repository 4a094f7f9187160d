#include "server/watchdog.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <mutex>
#include <string_view>

namespace server {

void Notify(const char* state) {
  // One message at a time, and no keep-alive after STOPPING=1: the
  // watchdog's thread may be about to send one while the daemon stops.
  static std::mutex mu;
  static bool stopping = false;
  std::lock_guard lock(mu);
  const std::string_view said(state);
  if (stopping && said == "WATCHDOG=1") return;
  if (said == "STOPPING=1") stopping = true;
  // A failure to reach the manager changes nothing for the daemon's work;
  // systemd notices the missing message by itself.
  (void)sd_notify(0, state);
}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void StartWatchdog() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto interval = WatchdogInterval(); interval.count() > 0) {
      // Never destroyed: it keeps watching while the process lives.
      new Watchdog(sched::SchedulerLiveness(), kStuckAfter, interval, Notify);
    }
  });
}

Watchdog::Watchdog(const sched::Liveness& live, std::chrono::nanoseconds bound,
                   std::chrono::microseconds interval, Send send)
    : live_(live), bound_(bound), interval_(interval), send_(std::move(send)), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::run() {
  // Half the interval, as systemd advises, so one late wake-up does not
  // cost a restart. The waits are real time: the manager's clock is.
  const auto period = std::max<std::chrono::microseconds>(interval_ / 2, std::chrono::milliseconds(1));
  std::unique_lock lock(mu_);
  for (;;) {
    if (live_.Alive(bound_)) send_("WATCHDOG=1");
    if (cv_.wait_for(lock, period, [this] { return stop_; })) return;
  }
}

}  // namespace server
