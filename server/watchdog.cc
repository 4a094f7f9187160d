#include "server/watchdog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/fd.h"

namespace server {

namespace {

// NOTIFY_SOCKET as an address: a path, or "@name" for the abstract
// namespace. False for anything else (unset, empty, too long, another kind
// of address), and then nothing is sent.
bool NotifyAddress(sockaddr_un& addr, socklen_t& len) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return false;
  const std::string_view path(env);
  if (path.size() < 2 || (path[0] != '/' && path[0] != '@') || path.size() > sizeof addr.sun_path) {
    return false;
  }
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

// One datagram to the manager, never waiting: a manager that does not read
// (a full queue) loses the message rather than stopping the daemon.
void SendState(std::string_view state) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!NotifyAddress(addr, len)) return;
  support::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return;
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  // A failure to reach the manager (EAGAIN included) changes nothing for
  // the daemon's work; systemd notices a missing keep-alive by itself.
}

// No keep-alive after STOPPING=1: the watchdog's thread may be about to send
// one while the daemon stops. Every line is sent under this lock, so a
// keep-alive either went out before STOPPING=1 or finds stopping set and
// stays unsent. A send never waits (MSG_DONTWAIT), so neither does a line
// queued behind another.
support::Mutex notifyMu;
bool stopping GUARDED_BY(notifyMu) = false;

}  // namespace

void Notify(const char* state) {
  const std::string_view said(state);
  support::MutexLock lock(notifyMu);
  if (said == "WATCHDOG=1" && stopping) return;
  if (said == "STOPPING=1") stopping = true;
  SendState(said);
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
    support::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::run() {
  // Half the interval, as systemd advises, so one late wake-up does not
  // cost a restart. The waits are real time: the manager's clock is.
  const auto period = std::max<std::chrono::microseconds>(interval_ / 2, std::chrono::milliseconds(1));
  support::MutexLock lock(mu_);
  for (;;) {
    if (live_.Alive(bound_)) send_("WATCHDOG=1");
    const auto next = std::chrono::steady_clock::now() + period;
    while (!stop_ && mu_.WaitUntil(cv_, next)) {
    }
    if (stop_) return;
  }
}

}  // namespace server
