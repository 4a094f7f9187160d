// The watched paths: every target of the `watch` setting probed once a
// round, all at once, on a thread of the watcher's own, every
// `watchinterval` seconds; what each round found kept per target, and the
// changes written into the daily logs:
//
//   ModPathDown (43), error log: "path to A down: CAUSE", when a target
//     goes down (its first failed round after an answer, or its first
//     round after the start) and again when, still down, its cause changes;
//   ModPathUp (44), info log: "path to A up again after N s", when a
//     target that was down answers, N the whole seconds since it went down.
//
// The state is read without probing: Check and Paths send 43 for each
// target down now, "path to A down since YYYY-MM-DD HH:MM:SS: CAUSE"
// (local time), Paths also 45 for each that answers, "path to A up: rtt
// X ms" (X with three decimals, microseconds). A target not probed yet
// gives nothing. The metrics export reads it as Samples.
//
// Rounds never overlap, and a round takes no lock that a call waits for
// while it probes: the state is only locked to read it or to apply a
// round's results. A round that ends after the next was due skips that one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/address.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/mutex.h"
#include "vt/module.h"
#include "vt/reply.h"
#include "watch/path_probe.h"

namespace watch {

// One target's state.
struct PathState {
  std::string target;  // the address as findings and labels show it
  bool probed = false; // a round has judged it
  bool up = false;
  // Down: when its first failed round began (wall clock, and steady time
  // for the length of the episode). Up: unset.
  support::TimePoint downSince{};
  support::SteadyPoint downSteady{};
  std::string cause;   // down: the cause now
  std::string label;   // down: its label
  std::chrono::nanoseconds rtt{0};  // the last answer's round trip
  uint64_t probes = 0;              // probes judged
  std::map<std::string, uint64_t> failures;  // failed probes by cause label
};

// A line for a daily log.
struct PathLine {
  vt::ModType mod = 0;
  std::string text;
  bool operator==(const PathLine&) const = default;
};

// Applies one probe's result, from a round that began at wallNow (steady
// time steadyNow), to s; the line to log, if any (see above).
std::optional<PathLine> Apply(PathState& s, const ProbeResult& r, support::TimePoint wallNow,
                              support::SteadyPoint steadyNow);

// One target's figures for the metrics file; only targets a round judged.
struct PathSample {
  std::string target;
  bool up = false;
  double rttSeconds = 0;       // the last answer's; 0 before any
  double downSinceSeconds = 0; // Unix time; 0 when up
  uint64_t probes = 0;
  std::map<std::string, uint64_t> failures;
};

class Watcher {
 public:
  // One round of probes of targets, a result for each in order:
  // ProbeRound with HostProber in the daemon.
  using RoundFn =
      std::function<std::vector<support::Result<ProbeResult>>(const std::vector<support::Address>& targets)>;

  // targets in the setting's order; roundEnded (may be empty) is called on
  // the watcher's thread after each round's results are applied.
  Watcher(std::vector<support::Address> targets, std::chrono::seconds interval, RoundFn probe,
          std::function<void()> roundEnded = {});
  // Stop.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread: a first round at once, then one every interval.
  // Fails when no thread can be started. Call once.
  support::Status Start();

  // Ends the thread once the round under way, if any, is over (its probes
  // end within their wait), so no probe, socket, table or drop watch is
  // left. Safe to call twice, and without Start.
  void Stop() EXCLUDES(mu_);

  // One round on the calling thread: every target probed (at once, by
  // ProbeRound), then the results applied and the lines logged with
  // vt::LogText. Rounds must not overlap: the watcher's thread runs them,
  // and tests that call it run no thread.
  void RunRound() EXCLUDES(mu_);

  // Check: 43 for each target down now, in the setting's order.
  void ReportDown(vt::Reply& reply) const EXCLUDES(mu_);
  // Paths: 43 or 45 for each target probed, in the setting's order.
  void ReportAll(vt::Reply& reply) const EXCLUDES(mu_);

  std::vector<PathState> States() const EXCLUDES(mu_);
  std::vector<PathSample> Samples() const EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  const std::vector<support::Address> targets_;
  const std::chrono::seconds interval_;
  const RoundFn probe_;
  const std::function<void()> roundEnded_;

  mutable support::Mutex mu_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<PathState> states_ GUARDED_BY(mu_);  // one per target, same order
  // Per target: the last failure of the probe itself, said once in the
  // self log until it changes. Used by the round alone.
  std::vector<std::string> probeErrors_;
  bool overrunSaid_ = false;  // used by the watcher's thread alone
  std::thread thread_;
};

// The daemon's watcher, for the RPC methods and the export; null while the
// watch is off. Set at start-up before the server starts.
void SetDaemonWatcher(Watcher* w);
Watcher* DaemonWatcher();

// The daemon's watch from its settings: off (nullptr, nothing started)
// without targets or with an interval of 0; else a Watcher probing with
// HostProber(nfttrace) that calls roundEnded after each round, made the
// daemon's watcher (SetDaemonWatcher) and then started. A thread that
// cannot start is a self-log line and no watch. The caller keeps it alive
// for as long as the process may read DaemonWatcher(): Stop it at the end,
// never destroy it.
std::unique_ptr<Watcher> StartDaemonWatch(const std::vector<support::Address>& targets, uint32_t interval,
                                          bool nfttrace, std::function<void()> roundEnded);

}  // namespace watch
