#include "server/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// One accepted connection as the guard sees it. Until its handshake is in,
// fd is ours and gRPC has not seen it. After that, gRPC owns fd and
// watchFd, a duplicate polled for hang-up and never read, is what we keep:
// it stops the number from being reused under us once gRPC closes its copy,
// and gRPC shuts the socket down before closing it, so our copy sees the
// end whichever side ends the connection.
struct Guard::Conn {
  support::Fd fd;  // ours until handed to gRPC; empty after
  support::Fd watchFd;
  int grpcFd = -1;          // the number gRPC serves it on, once handed over
  uint64_t generation = 0;  // of its ConnCalls entry
  SteadyPoint takenAt;      // when it took its slot
  bool partial = false;     // some of the handshake is in, not all of it
  bool holdsSlot = true;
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
  for (;;) {
    bool anyCall;
    {
      support::MutexLock lock(mu_);
      for (auto& c : pending_) open.push_back(std::move(c));
      pending_.clear();
      anyCall = !calls_.empty();
    }
    if (stopping_.load()) break;
    SteadyPoint now = clock.SteadyNow();
    SteadyPoint next = anyCall ? now + kCallRelook : SteadyPoint::max();
    fds.assign({pollfd{stopFd_.get(), POLLIN, 0}, pollfd{wakeFd_.get(), POLLIN, 0}});
    for (auto& c : open) {
      // Input is polled for only while the handshake is awaited and none of
      // it is in; hang-up always.
      short events = POLLRDHUP;
      if (c->fd.valid() && !c->partial) events |= POLLIN;
      fds.push_back(pollfd{c->fd.valid() ? c->fd.get() : c->watchFd.get(), events, 0});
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
  }
  for (auto& c : open) {
    ::shutdown(c->fd.valid() ? c->fd.get() : c->watchFd.get(), SHUT_RDWR);
    close(*c);
  }
}

SteadyPoint Guard::nextDeadline(const Conn& c, SteadyPoint now) {
  if (c.fd.valid()) {
    SteadyPoint by = c.takenAt + kHandshakeTimeout;
    return c.partial ? std::min(by, now + kPartialRelook) : by;
  }
  support::MutexLock lock(mu_);
  auto it = conns_.find(c.grpcFd);
  if (it == conns_.end() || it->second.generation != c.generation) return SteadyPoint::max();
  const ConnCalls& e = it->second;
  if (!e.called) return c.takenAt + kFirstCallTimeout;
  if (e.calls == 0) return e.since + kIdleTimeout;
  return SteadyPoint::max();
}

bool Guard::keep(Conn& c, short revents, SteadyPoint now) {
  if (revents & kGone) {
    close(c);
    return false;
  }
  if (c.fd.valid()) {
    // Looked at without taking it off the socket: gRPC reads it all again.
    peekBuf_.resize(kMaxHandshakeBytes);
    ssize_t n = ::recv(c.fd.get(), peekBuf_.data(), peekBuf_.size(), MSG_PEEK | MSG_DONTWAIT);
    Handshake h = ReadHandshake(std::string_view(peekBuf_.data(), n > 0 ? static_cast<size_t>(n) : 0));
    if (h == Handshake::Done) {
      // gRPC owns the descriptor from here and closes it when the
      // connection ends.
      c.grpcFd = c.fd.Release();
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
      support::Warnln("a connection sent no HTTP/2 handshake within 10 s; closed");
      ::shutdown(c.fd.get(), SHUT_RDWR);
      close(c);
      return false;
    }
    c.partial = h == Handshake::Partial;
    return true;
  }
  bool firstCallLate = false, idle = false;
  {
    support::MutexLock lock(mu_);
    auto it = conns_.find(c.grpcFd);
    if (it != conns_.end() && it->second.generation == c.generation) {
      const ConnCalls& e = it->second;
      firstCallLate = !e.called && now >= c.takenAt + kFirstCallTimeout;
      idle = e.called && e.calls == 0 && now >= e.since + kIdleTimeout;
    }
  }
  if (!firstCallLate && !idle) return true;
  if (firstCallLate) {
    support::Infof("closing a connection with no call within 10 s");
  } else {
    support::Infof("closing a connection with no call for 60 s");
  }
  ::shutdown(c.watchFd.get(), SHUT_RDWR);
  close(c);
  return false;
}

void Guard::cancelStalledCalls(SteadyPoint now) {
  auto limit = std::chrono::duration_cast<SteadyPoint::duration>(kStalledReadTimeout).count();
  auto at = now.time_since_epoch().count();
  support::MutexLock lock(mu_);
  for (AdmittedCall& a : calls_) {
    auto since = a.call->writingSince_.load();
    if (since == 0 || a.cancelled || at - since < limit) continue;
    a.cancelled = true;
    a.call->cancel_();
    support::Warnln("a caller read nothing for 60 s while its call had more to send; call cancelled");
  }
}

void Guard::close(Conn& c) {
  if (c.grpcFd >= 0) {
    support::MutexLock lock(mu_);
    auto it = conns_.find(c.grpcFd);
    if (it != conns_.end() && it->second.generation == c.generation) conns_.erase(it);
  }
  c.grpcFd = -1;
  c.fd.Reset();
  c.watchFd.Reset();
  if (c.holdsSlot) {
    c.holdsSlot = false;
    slots_.Give();
    Signal(freedFd_);
  }
}

Guard::Call::Call(Guard& guard, std::string_view peer, std::function<void()> cancel)
    : guard_(guard), cancel_(std::move(cancel)), connFd_(PeerFd(peer)) {
  {
    support::MutexLock lock(guard_.mu_);
    auto it = guard_.conns_.find(connFd_);
    if (it != guard_.conns_.end()) {
      it->second.calls++;
      it->second.called = true;
      it->second.since = support::GetClock().SteadyNow();
      connGeneration_ = it->second.generation;
    }
    admitted_ = guard_.inFlight_++ < kCallsInFlight;
    if (admitted_) guard_.calls_.push_back({this});
  }
  // The watcher looks at calls for a stalled reader only while there are
  // any; it may be asleep with none.
  if (admitted_) guard_.wake();
}

Guard::Call::~Call() {
  support::MutexLock lock(guard_.mu_);
  if (admitted_) std::erase_if(guard_.calls_, [this](const AdmittedCall& a) { return a.call == this; });
  guard_.inFlight_--;
  // A call may outlive its connection, whose number may serve another
  // connection by now: that one's count is not this call's.
  auto it = guard_.conns_.find(connFd_);
  if (it != guard_.conns_.end() && it->second.generation == connGeneration_) {
    it->second.calls--;
    it->second.since = support::GetClock().SteadyNow();
  }
}

}  // namespace server
