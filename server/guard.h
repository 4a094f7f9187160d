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
// kCallsInFlight calls running in all. A call past that waits for a place,
// served in the order the calls came; at most kCallsWaiting wait, and one
// past them is refused. The second bound matters because a call the caller
// cancelled keeps running (its Refresh must end) after its stream is gone.
//
// No caller waits for ever, nor until its deadline has passed: a call that
// cannot be served well inside its deadline (its wait for a place and its
// own work ending within kWellInside of the time it has left) is refused at
// once, unless no other call is running or waiting (then it runs), and a call that has waited for a place until it could no longer
// end well inside is refused then. A refused call ends at once, and its
// stream with it, so the calls a client queued behind it move on.
//
// Every wait and time-out is measured on support::GetClock(), so tests step
// the guard on a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
inline constexpr int kCallsWaiting = 16;
// The share of the time a call has left before its deadline within which it
// must be expected to end: the rest is room for an estimate that falls
// short, and for the calls a client holds back behind it.
inline constexpr double kWellInside = 0.75;
// A call without a deadline.
inline constexpr std::chrono::nanoseconds kNoDeadline = std::chrono::nanoseconds::max();

// What the guard writes to the self log when it acts on one of the rules
// above. Each text names its rule's time-out as set here ("10 s"). Inline,
// so that tests which only talk to the daemon build the same texts.
enum class GuardEvent { NoHandshake, NoFirstCall, Idle, StalledReader };
inline std::string SecondsText(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }
inline std::string EventText(GuardEvent e) {
  switch (e) {
    case GuardEvent::NoHandshake:
      return "a connection sent no HTTP/2 handshake within " + SecondsText(kHandshakeTimeout) + "; closed";
    case GuardEvent::NoFirstCall:
      return "closing a connection with no call within " + SecondsText(kFirstCallTimeout);
    case GuardEvent::Idle:
      return "closing a connection with no call for " + SecondsText(kIdleTimeout);
    case GuardEvent::StalledReader:
      return "a caller read nothing for " + SecondsText(kStalledReadTimeout) +
             " while its call had more to send; call cancelled";
  }
  return "";
}

// Why a call was refused, as the RESOURCE_EXHAUSTED status says it.
inline constexpr const char* kTooManyCalls = "too many calls in flight";
inline constexpr const char* kTooBusy = "too busy to serve the call well within its deadline";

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

  // One call, from the start of its method to its end: counted against
  // kCallsInFlight and its connection's idleness, and watched for a stalled
  // reader while it writes.
  class Call {
   public:
    // peer is gRPC's name for the call's peer; cancel cancels the call
    // (ServerContext::TryCancel), so that its pending and later writes
    // fail. timeLeft is how long the caller gives it (kNoDeadline: no
    // deadline); expected, how long its own work may take once it runs (a
    // Check's Refresh, say; nothing for a call that only reads). Returns
    // once the call is admitted or refused: a call past kCallsInFlight waits
    // here for its turn. The guard must outlive the call.
    Call(Guard& guard, std::string_view peer, std::function<void()> cancel,
         std::chrono::nanoseconds timeLeft = kNoDeadline, std::chrono::nanoseconds expected = {});
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // False when the call was refused: the method must return at once with
    // RESOURCE_EXHAUSTED and Refusal() as the message.
    bool Admitted() const { return refusal_ == nullptr; }
    // kTooManyCalls or kTooBusy; null for an admitted call.
    const char* Refusal() const { return refusal_; }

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
    const std::chrono::nanoseconds expected_;
    uint64_t connGeneration_ = 0;  // of its entry counted in; 0: none
    const char* refusal_ = nullptr;  // set before the constructor returns
    std::atomic<support::SteadyPoint::rep> writingSince_{0};  // 0: not writing
  };

  // The calls waiting for a place (for tests).
  size_t Waiting() EXCLUDES(mu_);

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
  // Matches the entry of a descriptor number whatever its generation.
  static constexpr uint64_t kAnyGeneration = 0;

  support::Status acceptLoop(int listenFd);
  void watch();
  // Acts on what happened to c by now: hands it over, closes it on a rule
  // above, or leaves it be. False when c is closed.
  bool keep(Conn& c, short revents, support::SteadyPoint now) EXCLUDES(mu_);
  // When c's next rule falls due, or SteadyPoint::max().
  support::SteadyPoint nextDeadline(const Conn& c, support::SteadyPoint now) EXCLUDES(mu_);
  void cancelStalledCalls(support::SteadyPoint now) EXCLUDES(mu_);
  void close(Conn& c) EXCLUDES(mu_);
  // The calls of the connection served on fd, in the given generation (or
  // any), or null.
  ConnCalls* callsOf(int fd, uint64_t generation) REQUIRES(mu_);
  // When a call that has `ahead` calls waiting before it may expect to run:
  // when that many and one more of the running calls will have ended, by
  // what they expected (one that has run longer counts as ending now).
  support::SteadyPoint expectedTurn(size_t ahead, support::SteadyPoint now) REQUIRES(mu_);
  // Runs call; runs the first waiting calls while there is a place.
  void run(Call& call, support::SteadyPoint now) REQUIRES(mu_);
  void runWaiting(support::SteadyPoint now) REQUIRES(mu_);
  bool isWaiting(const Call& call) REQUIRES(mu_);
  bool isRunning(const Call& call) REQUIRES(mu_);
  // Refuses the waiting calls whose time is up (every one with everyone
  // true); returns when the next one's is, or SteadyPoint::max().
  support::SteadyPoint refuseLateCalls(support::SteadyPoint now, bool everyone) REQUIRES(mu_);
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
  // The running calls, each with when it expects to end and whether it was
  // cancelled as stalled.
  struct Running {
    Call* call;
    support::SteadyPoint expectedEnd;
    bool cancelled = false;
  };
  std::vector<Running> running_ GUARDED_BY(mu_);
  // The calls waiting for a place, first come first, each with the time
  // past which it could no longer begin and end well inside its deadline.
  // Empty whenever fewer than kCallsInFlight calls run.
  struct Waiter {
    Call* call;
    support::SteadyPoint giveUpAt;
  };
  std::deque<Waiter> waiting_ GUARDED_BY(mu_);
  // Tells the waiting calls that one of them was run or refused.
  std::condition_variable turnChanged_;
  // The watcher runs: it refuses waiting calls whose time is up, and no
  // call may wait without it.
  bool watching_ GUARDED_BY(mu_) = false;
};

}  // namespace server
