// The check framework: the interface every host check implements, the
// interval bookkeeping they share (Periodic), and the registry of the ten
// checks in their fixed order. What runs them when is sched/.
//
// Threads: one check's Perform can run on its scheduler thread and in
// several Refresh threads at once while RPC threads call its Check; each
// check guards its own state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/error.h"
#include "support/mutex.h"
#include "vt/reply.h"

namespace check {

// Findings by module (indexed by vt::ModType): how many a Check with every
// level would send.
using FindingCounts = std::array<uint32_t, vt::ModCount>;

// What a check's passes and commands leave for the metrics export, which
// reads nothing else. Each atomic field is stored and loaded whole, from any
// thread; when passes overlap, lastEnd and duration may come from two
// different passes.
struct PassStats {
  // The check's setting in seconds, fixed when it is built; 0: switched
  // off (or not a Periodic).
  std::atomic<int64_t> interval{0};
  // Wall-clock end of the last completed pass, in ns since the Unix epoch;
  // 0: no pass has completed.
  std::atomic<int64_t> lastEnd{0};
  // How long that pass took, in ns of steady time.
  std::atomic<int64_t> duration{0};
  // Host commands run for this check (in its passes and its Check) that
  // failed or timed out since the daemon started.
  std::atomic<uint64_t> commandFailures{0};

  // What the last completed pass found (see Periodic::found); all zero until
  // a pass has published. Any thread; never waits for a pass or a Check.
  FindingCounts Found() const EXCLUDES(foundMu_);

  // Stores what count returns as what was found. Publishers run one at a
  // time, each count under the same lock as its store, so of two passes that
  // end together the one that counted last is what stays; Found does not
  // wait for a count under way.
  void Publish(const std::function<FindingCounts()>& count) EXCLUDES(publishMu_, foundMu_);

 private:
  support::Mutex publishMu_;  // held across count and store
  mutable support::Mutex foundMu_;
  FindingCounts found_ GUARDED_BY(foundMu_){};
};

// One host check. Every check class has one instance in the daemon, made at
// start-up and never destroyed. Each holds its interval (its setting in
// seconds times 1e9 ns, fixed when built; a setting of 0 switches the check's
// runs off) and the time its last run ended (zero when built, which counts as
// long ago).
class Handler {
 public:
  virtual ~Handler() = default;

  // Sends the check's findings on reply, from the state the runs left (a
  // few checks run their command again). Does not look at the setting: a
  // switched-off check reports from whatever state it has. Called from RPC
  // threads, at the same time as Perform and Init.
  virtual void Check(vt::Reply& reply) = 0;

  // Resets what the check remembers per day (what it has logged), so each
  // day's logs show the conditions that last. Leaves the interval and the
  // time of the last run alone.
  virtual void Init() = 0;

  // True when the check is switched off; otherwise true while less than the
  // interval has passed since the end of the last run. A check that has
  // never run answers false.
  virtual bool IsSleep() = 0;

  // One run: reads the host, writes findings with vt::Log, and records the
  // time it ended, also when reading failed. A switched-off check returns at
  // once without recording anything. May overlap with itself.
  virtual void Perform() = 0;

  // What Refresh calls: returns once a run that began after this call did
  // has ended, so what the check holds then was read after the call began.
  // By default Perform; a check whose runs may already be under way on
  // other threads can share one that began late enough with other callers.
  virtual void PerformFresh() { Perform(); }

  // Filled by Periodic::Perform and by RunCheck; a check that is not a
  // Periodic leaves lastEnd and duration at 0.
  PassStats& Stats() { return stats_; }

 private:
  PassStats stats_;
};

inline constexpr size_t kHandlerCount = 10;

// The checks' names in registry order: the keys of their intervals in the
// configuration file, and the check label of their metrics.
inline constexpr std::array<std::string_view, kHandlerCount> kCheckNames = {
    "interface", "sysctl",       "ethtool", "arp",                "route",
    "iptables",  "nf_conntrack", "tcp_syn", "netdev_max_backlog", "tc",
};

// The stats of the registry's check named name (one of kCheckNames), or
// nullptr when there is none (before Init, or an unknown name). For code
// outside the checks that runs a check's commands (path detection).
PassStats* StatsOf(std::string_view name);

// h's Check on reply, with every host command it runs charged to
// h.Stats().commandFailures when it fails. The Check RPC calls Check
// through this; the metrics export runs no Check, it reads what the passes
// published (Stats).
void RunCheck(Handler& h, vt::Reply& reply);

// Sets the function every Periodic calls, on the pass's own thread, after
// each completed pass once its stats are recorded (nullptr: none). It must
// be quick and must not run a check. Set at start-up before the scheduler
// starts, or by tests.
void SetPassObserver(void (*observer)());

// The process's steady clock (support::GetClock().SteadyNow()) in
// nanoseconds: how the checks store the end of their last run. Never 0 on a
// running host, so 0 can stand for "never ran".
int64_t SteadyNanos();

// The interval bookkeeping that every check shares. A check built on it
// supplies pass(), one reading of the host; the base decides when a pass is
// due and records when it ended.
//
// The interval is measured on the steady clock: stepping the wall clock (an
// operator, NTP, a VM resumed) neither silences a check nor makes it run
// early. Only midnight and the times on log lines follow the wall clock.
class Periodic : public Handler {
 public:
  // True when the check is switched off (interval 0); otherwise true while
  // less than the interval has passed since the last pass ended. A check
  // that never ran answers false.
  bool IsSleep() final;

  // Returns at once when switched off, recording nothing. Otherwise runs
  // pass() and records its end on every way out, however the pass ended:
  // in last, and with the pass's duration in stats. The commands the pass
  // runs on its thread count their failures in stats. Then publishes found()
  // in stats and tells the pass observer.
  void Perform() final;

  // Returns once a pass has ended that began after this call did and after
  // every pass that was under way when the call began had ended; so a
  // reading taken before the call (a pass that had begun, or one that
  // overlapped it) never stands for this call's, and never lands after it.
  // Callers share passes: one that began late enough for a caller, from
  // any thread, serves it; otherwise the caller waits for the passes under
  // way to end and then runs one, which every caller waiting by then
  // shares. Two passes from PerformFresh never run at once, so a hanging
  // tool costs a caller at most the pass under way and one of its own,
  // however many call. Returns at once when switched off.
  void PerformFresh() final;

  // The callers of PerformFresh waiting right now for a pass, run by
  // another thread, to end. Tests use it to know a call has arrived.
  size_t Waiting() EXCLUDES(passMu_);

 protected:
  // seconds: the check's setting; the interval is seconds * 1e9 ns.
  explicit Periodic(int64_t seconds);

  // One reading of the host: logs what it finds with vt::Log, reports its
  // own failures in the self log. Passes overlap (scheduler and Refresh
  // threads), so it guards the check's state itself.
  virtual void pass() = 0;

  bool switchedOff() const { return sleep == 0; }

  // What the pass that just ended found, for the metrics export: by default
  // what Check sends now, on a reply with every level, from the state the
  // passes left. A check whose Check reads the host again instead of its
  // state overrides this to count what its passes saw, so the export never
  // runs a command. Called on the pass's thread after each pass; must not
  // run a command.
  virtual FindingCounts found();

 private:
  // A pass under way. Passes are numbered 1, 2, ... as they begin.
  struct Running {
    uint64_t number;
    // Every pass numbered up to settled had ended when this one began.
    uint64_t settled;
    bool fresh;  // run by PerformFresh
  };

  // Numbers a new pass and counts it as under way.
  uint64_t beginPass(bool fresh) REQUIRES(passMu_);
  // pass() with its end recorded. REQUIRES: the pass numbered `number`
  // begun with beginPass.
  void runPass(uint64_t number);

  const int64_t sleep;           // ns between passes; 0: switched off
  std::atomic<int64_t> last{0};  // end of the last pass, SteadyNanos; 0: never
  support::Mutex passMu_;
  std::condition_variable passEnded_;             // notified whenever a pass ends
  uint64_t begun_ GUARDED_BY(passMu_) = 0;        // passes begun so far
  std::vector<Running> running_ GUARDED_BY(passMu_);  // passes under way
  // The largest `settled` of the passes that have ended, plus 1; 0 while
  // none has.
  uint64_t servedUpTo_ GUARDED_BY(passMu_) = 0;
  size_t waiting_ GUARDED_BY(passMu_) = 0;  // PerformFresh callers waiting
};

// Builds the ten checks, each from its setting, and fills the registry in
// its fixed order: VtInterface, VtSysctl, VtEthtool, Arp, VtRoute, Iptables,
// Conntrack, TCPSyn, Backlog, Tc. Called once at start-up, after the
// settings are read and before any thread that uses the registry starts; a
// second call builds nothing new.
void Init();

// The registry, in its fixed order. Empty until Init has run; read-only
// afterwards, so any thread may read it without a lock.
std::span<Handler* const> Registry();

}  // namespace check
