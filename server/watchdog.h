// The service manager's side of the daemon: readiness and the watchdog.
//
// Under systemd (Type=notify, WatchdogSec=) the daemon says READY=1 once its
// socket listens and then WATCHDOG=1 every half watchdog interval, but only
// while the check scheduler shows signs of life (sched::Liveness). A
// scheduler task stuck far past every command's time-out stops the
// keep-alives, and systemd restarts the service. Outside systemd
// (NOTIFY_SOCKET unset) nothing is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string_view>
#include <thread>

#include "sched/liveness.h"
#include "support/mutex.h"

namespace server {

// How long a scheduler task may go without a sign of life before the daemon
// counts it as stuck. Far longer than any command's time-out, and than a
// legitimately slow pass over a large host, which take seconds to tens of
// seconds.
inline constexpr std::chrono::nanoseconds kStuckAfter = std::chrono::minutes(10);

// Sends one state line ("READY=1", "WATCHDOG=1", "STOPPING=1") to the
// service manager as one datagram on NOTIFY_SOCKET (a path, or "@name" in
// the abstract namespace); does nothing when NOTIFY_SOCKET is unset or names
// no such socket. Never waits: when the manager's queue is full the line is
// dropped. Safe from any thread. Once "STOPPING=1" has been sent,
// "WATCHDOG=1" is not sent again.
void Notify(const char* state);

// The watchdog interval the service manager asks of this process
// (WATCHDOG_USEC, when WATCHDOG_PID is unset or names this process), or zero
// when it asks for none.
std::chrono::microseconds WatchdogInterval();

// Starts the daemon's own Watchdog over sched::SchedulerLiveness() with
// kStuckAfter, when the service manager asks for keep-alives
// (WatchdogInterval() is not zero), sending through Notify. Called once the
// daemon has said READY=1; later calls do nothing. It runs until the process
// ends.
void StartWatchdog();

// A thread that, every `interval / 2`, calls send("WATCHDOG=1") when
// live.Alive(bound), and sends nothing otherwise. Stops and joins when
// destroyed; the daemon never destroys its own.
class Watchdog {
 public:
  using Send = std::function<void(const char*)>;

  Watchdog(const sched::Liveness& live, std::chrono::nanoseconds bound,
           std::chrono::microseconds interval, Send send);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void run() EXCLUDES(mu_);

  const sched::Liveness& live_;
  const std::chrono::nanoseconds bound_;
  const std::chrono::microseconds interval_;
  const Send send_;
  support::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace server
