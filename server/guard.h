// The connection guard in front of the RPC server.
//
// The daemon owns the accept loop so that at most two connections are open
// at once: each accepted connection takes a slot before gRPC sees it, and
// gives it back exactly once when the connection ends. While both slots are
// taken the loop stands still; a third client's connect completes in the
// kernel's backlog but nothing on it is answered until a slot frees.
//
// Two slots are few, so none may be held by a caller that does no work:
//   - a connection is handed to gRPC only once its HTTP/2 client preface and
//     its whole first SETTINGS frame (header and payload) are in; without
//     them within kHandshakeTimeout of taking its slot it is closed;
//   - a connection that has begun no call within kFirstCallTimeout of taking
//     its slot is closed, handshake or not;
//   - a connection with no call in flight for kIdleTimeout after its last
//     call is closed;
//   - a call whose caller has read nothing for kStalledReadTimeout while the
//     call had a message to send is cancelled;
//   - a connection that waited for a slot is dropped, and takes none, when
//     its caller has hung up meanwhile.
// Calls are bounded too: at most kCallsPerConnection streams at once on a
// connection (HTTP/2's own limit, so a client queues the rest), and at most
// kCallsInFlight calls running in all; a call past that is refused. The
// second bound matters because a call the caller cancelled keeps running
// (its Refresh must end) after its stream is gone.
//
// Every wait and time-out is measured on support::GetClock(), so tests step
// the guard on a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/fd.h"
#include "support/mutex.h"

namespace server {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// A gRPC client that cannot get its connection going within 20 s gives up
// ("connection attempt timed out before receiving SETTINGS frame"). One that
// queues behind two connections which never call must get a slot well
// before that: both slots are free again at most 10 s after the queued
// client connected, leaving it 10 s for its own handshake. A real client
// begins its call as soon as the daemon's SETTINGS reach it.
inline constexpr std::chrono::seconds kFirstCallTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kStalledReadTimeout{60};
inline constexpr int kCallsPerConnection = 8;
inline constexpr int kCallsInFlight = 16;

// The connection slots: one token per open connection, at most two.
class ConnSlots {
 public:
  // Takes a slot if one is free; never waits.
  bool TryTake() EXCLUDES(mu_);
  // Gives back a slot taken with TryTake.
  void Give() EXCLUDES(mu_);
  // The number of free slots, 0 to 2.
  int Free() EXCLUDES(mu_);

 private:
  support::Mutex mu_;
  int free_ GUARDED_BY(mu_) = 2;
};

// Made once at start-up, before any task starts.
void MakeConnSlots();
ConnSlots& Slots();

// How far the first bytes a client sent are from a whole HTTP/2 client
// handshake: the 24-byte preface, then a SETTINGS frame, its 9-byte header
// and the payload length that header gives. Bytes that cannot begin an
// HTTP/2 handshake (another protocol, a first frame that is not SETTINGS or
// is longer than any SETTINGS frame may be) count as Done: gRPC answers
// them, by hanging up.
enum class Handshake { Waiting, Partial, Done };
Handshake ReadHandshake(std::string_view got);

// The descriptor number in gRPC's name for the peer of a call on a
// connection made from a descriptor ("fd:7" gives 7), or -1 for any other
// name.
int PeerFd(std::string_view peer);

class Guard {
 public:
  // Gives fd, a connection whose handshake is in, to the RPC server, which
  // owns it from then on, serves it under the name "fd:N" (see PeerFd), and
  // shuts the socket down before closing it.
  using HandOver = std::function<void(int fd)>;

  // Takes connection slots from slots, which must outlive the guard.
  Guard(ConnSlots& slots, HandOver handOver);
  // Only once Serve has returned, and no Call is left.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Accepts connections on listenFd (a listening stream socket, made
  // non-blocking here) and keeps the rules above, on the calling thread and
  // one more thread of its own, until Stop is called or accepting fails for
  // good. Returns OK after Stop, the failure otherwise; either way the
  // thread has been joined and every connection the guard still held is
  // closed, its slot given back. Call once.
  [[nodiscard]] support::Status Serve(int listenFd);

  // Makes Serve return promptly; from any thread, also before Serve begins.
  void Stop();

  // One call in flight, from the start of its method to its end: counted
  // against kCallsInFlight and its connection's idleness, and watched for a
  // stalled reader while it writes.
  class Call {
   public:
    // peer is gRPC's name for the call's peer; cancel cancels the call
    // (ServerContext::TryCancel), so that its pending and later writes
    // fail. The guard must outlive the call.
    Call(Guard& guard, std::string_view peer, std::function<void()> cancel);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // False when kCallsInFlight calls were running already: the method
    // must return at once, refusing the call.
    bool Admitted() const { return admitted_; }

    // Runs write, one blocking write of the call's stream, and returns what
    // it returns. A write that is still waiting kStalledReadTimeout after it
    // began has the call cancelled.
    template <typename Fn>
    bool Write(Fn&& write) {
      writingSince_.store(support::GetClock().SteadyNow().time_since_epoch().count());
      bool ok = write();
      writingSince_.store(0);
      return ok;
    }

   private:
    friend class Guard;
    Guard& guard_;
    const std::function<void()> cancel_;
    const int connFd_;             // the connection's descriptor number, or -1
    uint64_t connGeneration_ = 0;  // of its entry counted in; 0: none
    bool admitted_ = false;
    std::atomic<support::SteadyPoint::rep> writingSince_{0};  // 0: not writing
  };

 private:
  struct Conn;
  // Calls in flight on a connection handed to gRPC, known by the number of
  // the descriptor gRPC serves it on. A number is reused once gRPC has
  // closed it, so each hand-over opens a new generation of its entry and
  // only that generation may remove it.
  struct ConnCalls {
    int calls = 0;
    bool called = false;        // a call has begun on it
    support::SteadyPoint since;  // of the last call's start or end, or the hand-over
    uint64_t generation = 0;
  };

  support::Status acceptLoop(int listenFd);
  void watch();
  // Acts on what happened to c by now: hands it over, closes it on a rule
  // above, or leaves it be. False when c is closed.
  bool keep(Conn& c, short revents, support::SteadyPoint now) EXCLUDES(mu_);
  // When c's next rule falls due, or SteadyPoint::max().
  support::SteadyPoint nextDeadline(const Conn& c, support::SteadyPoint now) EXCLUDES(mu_);
  void cancelStalledCalls(support::SteadyPoint now) EXCLUDES(mu_);
  void close(Conn& c) EXCLUDES(mu_);
  // Wakes the watcher so that it looks at its connections and calls again.
  void wake();

  ConnSlots& slots_;
  const HandOver handOver_;
  // Eventfds: stopFd_ is written by Stop and never drained; wakeFd_ wakes
  // the watcher; freedFd_ tells the accept loop a slot was given back.
  support::Fd stopFd_;
  support::Fd wakeFd_;
  support::Fd freedFd_;
  int setupErrno_ = 0;  // why an eventfd could not be made
  std::atomic<bool> stopping_{false};
  std::vector<char> peekBuf_;  // the watcher's alone

  support::Mutex mu_;
  // Accepted, not yet watched.
  std::vector<std::unique_ptr<Conn>> pending_ GUARDED_BY(mu_);
  std::map<int, ConnCalls> conns_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  // The admitted calls, each with whether it was cancelled as stalled.
  struct AdmittedCall {
    Call* call;
    bool cancelled = false;
  };
  std::vector<AdmittedCall> calls_ GUARDED_BY(mu_);
  int inFlight_ GUARDED_BY(mu_) = 0;          // every call, admitted or not
};

}  // namespace server
