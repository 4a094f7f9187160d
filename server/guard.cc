#include "server/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <thread>

#include "support/thread.h"
#include "support/logger.h"
#include "support/number.h"

namespace server {
namespace {

std::unique_ptr<ConnSlots> slots;

using support::SteadyPoint;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeaderBytes = 9;
constexpr uint8_t kSettingsFrame = 4;
// The largest frame a peer may send before it has seen our SETTINGS
// (SETTINGS_MAX_FRAME_SIZE's initial value). A SETTINGS frame is six bytes
// per setting, so a real one is far smaller.
constexpr size_t kMaxFirstFrame = 16384;
constexpr size_t kMaxHandshakeBytes = kClientPreface.size() + kFrameHeaderBytes + kMaxFirstFrame;

// A connection whose handshake is partly in has bytes waiting that the guard
// does not read, so polling it for input would spin: it is looked at again
// this often instead.
constexpr std::chrono::milliseconds kPartialRelook{50};
// How often the calls in flight are looked at for a stalled reader.
constexpr std::chrono::seconds kCallRelook{1};

constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

void Signal(const support::Fd& fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
}

void Drain(const support::Fd& fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd.get(), &count, sizeof count);
}

// The time from now to deadline as a Poll time-out; negative (wait for the
// descriptors alone) when there is no deadline.
std::chrono::nanoseconds Until(SteadyPoint deadline, SteadyPoint now) {
  if (deadline == SteadyPoint::max()) return std::chrono::nanoseconds(-1);
  return std::max<std::chrono::nanoseconds>(deadline - now, std::chrono::nanoseconds::zero());
}

}  // namespace

bool ConnSlots::TryTake() {
  support::MutexLock lock(mu_);
  if (free_ == 0) return false;
  free_--;
  return true;
}

void ConnSlots::Give() {
  support::MutexLock lock(mu_);
  free_++;
}

int ConnSlots::Free() {
  support::MutexLock lock(mu_);
  return free_;
}

void MakeConnSlots() { slots = std::make_unique<ConnSlots>(); }
ConnSlots& Slots() { return *slots; }

Handshake ReadHandshake(std::string_view got) {
  if (got.empty()) return Handshake::Waiting;
  size_t preface = std::min(got.size(), kClientPreface.size());
  if (got.substr(0, preface) != kClientPreface.substr(0, preface)) return Handshake::Done;
  if (got.size() < kClientPreface.size() + kFrameHeaderBytes) return Handshake::Partial;
  auto header = got.substr(kClientPreface.size(), kFrameHeaderBytes);
  size_t length = static_cast<size_t>(static_cast<uint8_t>(header[0])) << 16 |
                  static_cast<size_t>(static_cast<uint8_t>(header[1])) << 8 |
                  static_cast<uint8_t>(header[2]);
  if (static_cast<uint8_t>(header[3]) != kSettingsFrame || length > kMaxFirstFrame) {
    return Handshake::Done;
  }
  return got.size() < kClientPreface.size() + kFrameHeaderBytes + length ? Handshake::Partial
                                                                          : Handshake::Done;
}

int PeerFd(std::string_view peer) {
  if (!peer.starts_with("fd:")) return -1;
  auto fd = support::ParseUint32(peer.substr(3));
  if (!fd || *fd > static_cast<uint32_t>(INT_MAX)) return -1;
  return static_cast<int>(*fd);
}

// Where an accepted connection is in its life. Until it is Served, fd is
// ours and gRPC has not seen it. Once Served, gRPC owns fd, and watchFd, a
// duplicate polled for hang-up and never read, is what we keep: it stops
// the number from being reused under us once gRPC closes its copy, and
// gRPC shuts the socket down before closing it, so our copy sees the end
// whichever side ends the connection.
enum class Phase {
  Awaiting,  // none of its handshake is in: polled for input
  Partial,   // some of its handshake is in, not all: looked at every kPartialRelook
  Served,    // handed to gRPC
  Closed,    // its slot given back
};

struct Guard::Conn {
  Phase phase = Phase::Awaiting;
  support::Fd fd;  // ours until Served; empty after
  support::Fd watchFd;
  int grpcFd = -1;          // the number gRPC serves it on, once Served
  uint64_t generation = 0;  // of its ConnCalls entry
  SteadyPoint takenAt;      // when it took its slot

  // What the watcher polls for hang-up.
  int pollFd() const { return phase == Phase::Served ? watchFd.get() : fd.get(); }
};

Guard::Guard(ConnSlots& connSlots, HandOver handOver)
    : slots_(connSlots), handOver_(std::move(handOver)) {
  for (support::Fd* fd : {&stopFd_, &wakeFd_, &freedFd_}) {
    fd->Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd->valid() && setupErrno_ == 0) setupErrno_ = errno;
  }
}

Guard::~Guard() = default;

void Guard::Stop() {
  stopping_.store(true);
  if (stopFd_.valid()) Signal(stopFd_);
}

void Guard::wake() { Signal(wakeFd_); }

support::Status Guard::Serve(int listenFd) {
  if (setupErrno_ != 0) return std::unexpected(support::ErrnoError("eventfd", setupErrno_));
  int flags = ::fcntl(listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(support::ErrnoError("fcntl", errno));
  }
  auto watcher = support::StartThread([this] { watch(); });
  if (!watcher) return std::unexpected(watcher.error());
  support::Status served = acceptLoop(listenFd);
  Stop();
  watcher->join();
  return served;
}

support::Status Guard::acceptLoop(int listenFd) {
  support::Clock& clock = support::GetClock();
  for (;;) {
    pollfd ready[] = {{stopFd_.get(), POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (stopping_.load()) return {};
    if (clock.Poll(ready, std::chrono::nanoseconds(-1)) <= 0) continue;  // EINTR
    if (stopping_.load()) return {};
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Retry what passes: interruptions, a peer gone before we took it,
      // and running short of descriptors or memory for a moment.
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO) {
        pollfd stop[] = {{stopFd_.get(), POLLIN, 0}};
        clock.Poll(stop, std::chrono::milliseconds(5));
        continue;
      }
      return std::unexpected(support::ErrnoError("accept", err));
    }
    support::Fd accepted(fd);
    // While both slots are taken the caller may give up; one that has is
    // dropped here instead of being handed the next free slot.
    bool gone = false;
    while (!gone && !slots_.TryTake()) {
      pollfd wait[] = {{stopFd_.get(), POLLIN, 0}, {freedFd_.get(), POLLIN, 0}, {fd, POLLRDHUP, 0}};
      if (clock.Poll(wait, std::chrono::nanoseconds(-1)) <= 0) continue;
      if (stopping_.load()) return {};
      if (wait[1].revents & POLLIN) Drain(freedFd_);
      gone = (wait[2].revents & kGone) != 0;
    }
    if (gone) continue;
    support::Fd watchFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!watchFd.valid()) {
      slots_.Give();
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(accepted);
    conn->watchFd = std::move(watchFd);
    conn->takenAt = clock.SteadyNow();
    {
      support::MutexLock lock(mu_);
      pending_.push_back(std::move(conn));
    }
    wake();
  }
}

// Watches every open connection and the calls in flight, sleeping until the
// next rule falls due or a connection has something to say.
void Guard::watch() {
  support::Clock& clock = support::GetClock();
  std::vector<std::unique_ptr<Conn>> open;
  std::vector<pollfd> fds;
  {
    support::MutexLock lock(mu_);
    watching_ = true;
  }
  for (;;) {
    SteadyPoint now = clock.SteadyNow();
    SteadyPoint next;
    {
      support::MutexLock lock(mu_);
      for (auto& c : pending_) open.push_back(std::move(c));
      pending_.clear();
      next = running_.empty() ? SteadyPoint::max() : now + kCallRelook;
      next = std::min(next, refuseLateCalls(now, false));
    }
    if (stopping_.load()) break;
    fds.assign({pollfd{stopFd_.get(), POLLIN, 0}, pollfd{wakeFd_.get(), POLLIN, 0}});
    for (auto& c : open) {
      // Input is polled for only while none of the handshake is in;
      // hang-up always.
      short events = POLLRDHUP;
      if (c->phase == Phase::Awaiting) events |= POLLIN;
      fds.push_back(pollfd{c->pollFd(), events, 0});
      next = std::min(next, nextDeadline(*c, now));
    }
    if (clock.Poll(fds, Until(next, now)) < 0) continue;  // EINTR
    if (fds[1].revents & POLLIN) Drain(wakeFd_);
    if (stopping_.load()) break;
    now = clock.SteadyNow();
    std::vector<std::unique_ptr<Conn>> still;
    for (size_t i = 0; i < open.size(); i++) {
      if (keep(*open[i], fds[i + 2].revents, now)) still.push_back(std::move(open[i]));
    }
    open.swap(still);
    cancelStalledCalls(now);
  }
  {
    support::MutexLock lock(mu_);
    for (auto& c : pending_) open.push_back(std::move(c));
    pending_.clear();
    // Without the watcher no waiting call could be refused in time.
    watching_ = false;
    refuseLateCalls(clock.SteadyNow(), true);
  }
  for (auto& c : open) {
    ::shutdown(c->pollFd(), SHUT_RDWR);
    close(*c);
  }
}

SteadyPoint Guard::nextDeadline(const Conn& c, SteadyPoint now) {
  switch (c.phase) {
    case Phase::Awaiting:
      return c.takenAt + kHandshakeTimeout;
    case Phase::Partial:
      return std::min(c.takenAt + kHandshakeTimeout, now + kPartialRelook);
    case Phase::Served: {
      support::MutexLock lock(mu_);
      const ConnCalls* e = callsOf(c.grpcFd, c.generation);
      if (e == nullptr) return SteadyPoint::max();
      if (!e->called) return c.takenAt + kFirstCallTimeout;
      if (e->calls == 0) return e->since + kIdleTimeout;
      return SteadyPoint::max();
    }
    case Phase::Closed:
      break;
  }
  return SteadyPoint::max();
}

bool Guard::keep(Conn& c, short revents, SteadyPoint now) {
  if (revents & kGone) {
    close(c);
    return false;
  }
  if (c.phase != Phase::Served) {
    // Looked at without taking it off the socket: gRPC reads it all again.
    peekBuf_.resize(kMaxHandshakeBytes);
    ssize_t n = ::recv(c.fd.get(), peekBuf_.data(), peekBuf_.size(), MSG_PEEK | MSG_DONTWAIT);
    Handshake h = ReadHandshake(std::string_view(peekBuf_.data(), n > 0 ? static_cast<size_t>(n) : 0));
    if (h == Handshake::Done) {
      // gRPC owns the descriptor from here and closes it when the
      // connection ends.
      c.grpcFd = c.fd.Release();
      c.phase = Phase::Served;
      {
        support::MutexLock lock(mu_);
        c.generation = ++generation_;
        conns_[c.grpcFd] = ConnCalls{0, false, c.takenAt, c.generation};
      }
      handOver_(c.grpcFd);
      // The first-call rule may be due already, for a handshake that took
      // nearly all its time: looked at on the next round.
      return true;
    }
    if (now >= c.takenAt + kHandshakeTimeout) {
      support::Warnln(EventText(GuardEvent::NoHandshake));
      ::shutdown(c.fd.get(), SHUT_RDWR);
      close(c);
      return false;
    }
    c.phase = h == Handshake::Partial ? Phase::Partial : Phase::Awaiting;
    return true;
  }
  std::optional<GuardEvent> due;
  {
    support::MutexLock lock(mu_);
    if (const ConnCalls* e = callsOf(c.grpcFd, c.generation)) {
      if (!e->called && now >= c.takenAt + kFirstCallTimeout) due = GuardEvent::NoFirstCall;
      if (e->called && e->calls == 0 && now >= e->since + kIdleTimeout) due = GuardEvent::Idle;
    }
  }
  if (!due) return true;
  support::Infof("%s", EventText(*due));
  ::shutdown(c.watchFd.get(), SHUT_RDWR);
  close(c);
  return false;
}

void Guard::cancelStalledCalls(SteadyPoint now) {
  auto limit = std::chrono::duration_cast<SteadyPoint::duration>(kStalledReadTimeout).count();
  auto at = now.time_since_epoch().count();
  support::MutexLock lock(mu_);
  for (Running& r : running_) {
    auto since = r.call->writingSince_.load();
    if (since == 0 || r.cancelled || at - since < limit) continue;
    r.cancelled = true;
    r.call->cancel_();
    support::Warnln(EventText(GuardEvent::StalledReader));
  }
}

void Guard::close(Conn& c) {
  if (c.phase == Phase::Closed) return;
  if (c.phase == Phase::Served) {
    support::MutexLock lock(mu_);
    if (callsOf(c.grpcFd, c.generation) != nullptr) conns_.erase(c.grpcFd);
  }
  c.phase = Phase::Closed;
  c.grpcFd = -1;
  c.fd.Reset();
  c.watchFd.Reset();
  slots_.Give();
  Signal(freedFd_);
}

Guard::ConnCalls* Guard::callsOf(int fd, uint64_t generation) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return nullptr;
  if (generation != kAnyGeneration && it->second.generation != generation) return nullptr;
  return &it->second;
}

SteadyPoint Guard::expectedTurn(size_t ahead, SteadyPoint now) {
  std::vector<SteadyPoint> ends;
  for (const Running& r : running_) ends.push_back(std::max(r.expectedEnd, now));
  if (ends.empty()) return now;
  std::sort(ends.begin(), ends.end());
  return ends[std::min(ahead, ends.size() - 1)];
}

void Guard::run(Call& call, SteadyPoint now) { running_.push_back({&call, now + call.expected_}); }

void Guard::runWaiting(SteadyPoint now) {
  bool ran = false;
  while (!waiting_.empty() && running_.size() < static_cast<size_t>(kCallsInFlight)) {
    run(*waiting_.front().call, now);
    waiting_.pop_front();
    ran = true;
  }
  if (ran) turnChanged_.notify_all();
}

bool Guard::isWaiting(const Call& call) {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.call == &call; });
}

bool Guard::isRunning(const Call& call) {
  return std::any_of(running_.begin(), running_.end(), [&](const Running& r) { return r.call == &call; });
}

SteadyPoint Guard::refuseLateCalls(SteadyPoint now, bool everyone) {
  SteadyPoint next = SteadyPoint::max();
  size_t before = waiting_.size();
  std::erase_if(waiting_, [&](const Waiter& w) {
    if (everyone || w.giveUpAt <= now) return true;
    next = std::min(next, w.giveUpAt);
    return false;
  });
  if (waiting_.size() != before) turnChanged_.notify_all();
  return next;
}

size_t Guard::Waiting() {
  support::MutexLock lock(mu_);
  return waiting_.size();
}

namespace {

// The latest a call may begin so that it still ends well inside the time it
// has left; SteadyPoint::max() without a deadline.
SteadyPoint LatestStart(SteadyPoint now, std::chrono::nanoseconds timeLeft, std::chrono::nanoseconds expected) {
  if (timeLeft == kNoDeadline) return SteadyPoint::max();
  auto inside = std::chrono::duration_cast<std::chrono::nanoseconds>(timeLeft * kWellInside);
  return now + inside - expected;
}

}  // namespace

Guard::Call::Call(Guard& guard, std::string_view peer, std::function<void()> cancel,
                  std::chrono::nanoseconds timeLeft, std::chrono::nanoseconds expected)
    : guard_(guard), cancel_(std::move(cancel)), connFd_(PeerFd(peer)), expected_(expected) {
  {
    support::MutexLock lock(guard_.mu_);
    const SteadyPoint now = support::GetClock().SteadyNow();
    if (ConnCalls* e = guard_.callsOf(connFd_, kAnyGeneration)) {
      e->calls++;
      e->called = true;
      e->since = now;
      connGeneration_ = e->generation;
    }
    const SteadyPoint latestStart = LatestStart(now, timeLeft, expected);
    // On a daemon with nothing else to do a call runs whatever its
    // deadline: it may still answer in time, and "too busy" would be
    // untrue. Beside other calls, one that cannot end well inside its
    // deadline is refused at once, also when a place is free: its caller
    // may have held it back behind its other calls until little time was
    // left, and it would only take a place from those behind it.
    const bool busy = !guard_.running_.empty() || !guard_.waiting_.empty();
    if (busy && latestStart < now) {
      refusal_ = kTooBusy;
    } else if (guard_.waiting_.empty() && guard_.running_.size() < static_cast<size_t>(kCallsInFlight)) {
      guard_.run(*this, now);
    } else if (!guard_.watching_ || guard_.waiting_.size() >= static_cast<size_t>(kCallsWaiting)) {
      refusal_ = kTooManyCalls;
    } else if (guard_.expectedTurn(guard_.waiting_.size(), now) > latestStart) {
      refusal_ = kTooBusy;
    } else {
      guard_.waiting_.push_back({this, latestStart});
      // The watcher refuses the call at latestStart, if its turn has not
      // come by then.
      guard_.wake();
      while (guard_.isWaiting(*this)) guard_.mu_.Wait(guard_.turnChanged_);
      if (!guard_.isRunning(*this)) refusal_ = guard_.watching_ ? kTooBusy : kTooManyCalls;
    }
  }
  // The watcher looks at calls for a stalled reader only while there are
  // any; it may be asleep with none.
  if (Admitted()) guard_.wake();
}

Guard::Call::~Call() {
  support::MutexLock lock(guard_.mu_);
  const SteadyPoint now = support::GetClock().SteadyNow();
  if (Admitted()) {
    std::erase_if(guard_.running_, [this](const Running& r) { return r.call == this; });
    guard_.runWaiting(now);
  }
  // A call may outlive its connection, whose number may serve another
  // connection by now: that one's count is not this call's.
  if (connGeneration_ != 0) {
    if (ConnCalls* e = guard_.callsOf(connFd_, connGeneration_)) {
      e->calls--;
      e->since = now;
    }
  }
}

}  // namespace server
