/*
 * Runs the watch: a thread calls RunRound once per interval, which probes every target outside the
 * lock and then folds each result into that target's PathState with Apply under mu_. Apply decides
 * the log lines, which are written only after the lock is released, so RPC readers of States,
 * ReportDown, ReportAll and Samples wait at most for the application step. A probe that could not
 * be made leaves its target's state alone and is reported in the self log once per distinct error.
 */
#include "watch/watcher.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "support/date.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/thread.h"
#include "vt/log.h"

namespace watch {
namespace {

// Atomic, so RPC and export threads can read the pointer set at start-up without a lock.
std::atomic<Watcher*> daemonWatcher{nullptr};

std::string DownSince(const PathState& s) {
  return support::Format("path to %s down since %s: %s", s.target,
                         support::FormatLocal(s.downSince, "%Y-%m-%d %H:%M:%S"), s.cause);
}

}  // namespace

std::optional<PathLine> Apply(PathState& s, const ProbeResult& r, support::TimePoint wallNow,
                              support::SteadyPoint steadyNow) {
  // A failed first round counts as going down, but a first answer is not logged as "up again".
  const bool wasProbed = std::exchange(s.probed, true);
  s.probes++;
  if (r.answered) {
    s.rtt = r.rtt;
    // A fresh state has up false without ever having been down, hence the check on wasProbed.
    const bool wasDown = wasProbed && !s.up;
    s.up = true;
    s.cause.clear();
    s.label.clear();
    if (!wasDown) return std::nullopt;
    // Steady time keeps wall-clock jumps out of the length; e.g. down at steady 100 s, answered at
    // 161.6 s, llround gives "up again after 62 s".
    const auto down = std::chrono::duration<double>(steadyNow - s.downSteady).count();
    return PathLine{vt::ModPathUp, support::Format("path to %s up again after %lld s", s.target,
                                                   static_cast<long long>(std::llround(down)))};
  }
  // Counted for every failed probe, even when no line is logged.
  s.failures[r.label]++;
  const bool wentDown = !wasProbed || s.up;
  // Still down with the same cause: silent. A new cause logs again but keeps downSince from the
  // first failed round.
  if (!wentDown && s.cause == r.cause) return std::nullopt;
  if (wentDown) {
    s.up = false;
    s.downSince = wallNow;
    s.downSteady = steadyNow;
  }
  s.cause = r.cause;
  s.label = r.label;
  return PathLine{vt::ModPathDown, support::Format("path to %s down: %s", s.target, s.cause)};
}

Watcher::Watcher(std::vector<support::Address> targets, std::chrono::seconds interval, RoundFn probe,
                 std::function<void()> roundEnded)
    : targets_(std::move(targets)),
      interval_(interval),
      probe_(std::move(probe)),
      roundEnded_(std::move(roundEnded)),
      probeErrors_(targets_.size()) {
  // states_ is guarded by mu_, so it is filled under the lock even though no thread exists yet.
  support::MutexLock lock(mu_);
  for (const support::Address& a : targets_) {
    PathState s;
    s.target = a.String();
    states_.push_back(std::move(s));
  }
}

Watcher::~Watcher() { Stop(); }

support::Status Watcher::Start() {
  auto started = support::StartThread([this] { run(); });
  if (!started) return std::unexpected(started.error());
  thread_ = std::move(*started);
  return {};
}

void Watcher::Stop() {
  {
    support::MutexLock lock(mu_);
    // Set under the lock so run cannot check stop_, miss the notify, and then wait a full
    // interval.
    stop_ = true;
  }
  wake_.notify_all();
  // The joinable check lets Stop run twice or without Start.
  if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
  using Steady = std::chrono::steady_clock;
  Steady::time_point next = Steady::now();
  for (;;) {
    {
      support::MutexLock lock(mu_);
      while (!stop_ && Steady::now() < next) mu_.WaitUntil(wake_, next);
      if (stop_) return;
    }
    const Steady::time_point start = Steady::now();
    RunRound();
    const Steady::time_point end = Steady::now();
    support::Infof("watch: a round of %d targets took %.3f s", static_cast<int>(targets_.size()),
                   std::chrono::duration<double>(end - start).count());
    // Timed from the round's start, so its length does not shift the rhythm; e.g. interval 60 s,
    // start 0, end 75 s: next 60 ≤ 75 becomes 120.
    next = start + interval_;
    if (end > next) {
      // Late rounds are not run back to back to catch up: the next one
      // due is skipped, and the rhythm kept.
      while (next <= end) next += interval_;
      // The overrun is said only the first time in this watcher's life.
      if (!std::exchange(overrunSaid_, true)) {
        support::Errorf("watch: a round took %.1f s, longer than watchinterval (%lld s): the next round is skipped",
                        std::chrono::duration<double>(end - start).count(),
                        static_cast<long long>(interval_.count()));
      }
    }
  }
}

void Watcher::RunRound() {
  support::Clock& clock = support::GetClock();
  // Read before probing, so downSince is the round's start, not when its results came back.
  const support::TimePoint wallNow = clock.Now();
  const support::SteadyPoint steadyNow = clock.SteadyNow();
  const size_t n = targets_.size();
  std::vector<support::Result<ProbeResult>> results = probe_(targets_);
  // Pads a short result list with errors so each index still matches its target and state.
  if (results.size() != n) results.resize(n, std::unexpected(support::Error{"no result"}));

  std::vector<PathLine> lines;
  {
    support::MutexLock lock(mu_);
    for (size_t i = 0; i < n; i++) {
      if (!results[i]) continue;
      if (auto line = Apply(states_[i], *results[i], wallNow, steadyNow)) lines.push_back(std::move(*line));
    }
  }
  for (size_t i = 0; i < n; i++) {
    // A probe that could not be made says nothing about the path: its
    // target keeps its state, and the self log says why once.
    std::string error = results[i] ? "" : results[i].error().message;
    // An empty string after a success resets the memory, so an error that returns later is logged
    // again.
    if (!error.empty() && error != probeErrors_[i]) {
      support::Errorf("watch: no probe of %s: %s", targets_[i].String(), error);
    }
    probeErrors_[i] = std::move(error);
  }
  // Logged after mu_ is released, so logging never holds up readers of the state.
  for (const PathLine& line : lines) vt::LogText(line.mod, line.text);
  if (roundEnded_) roundEnded_();
}

std::vector<PathState> Watcher::States() const {
  support::MutexLock lock(mu_);
  return states_;
}

// The state is copied out first: a caller that reads slowly must not hold
// up the next round's results.
void Watcher::ReportDown(vt::Reply& reply) const {
  for (const PathState& s : States()) {
    if (s.probed && !s.up) reply.Send(vt::ModPathDown, DownSince(s));
  }
}

void Watcher::ReportAll(vt::Reply& reply) const {
  for (const PathState& s : States()) {
    if (!s.probed) continue;
    if (s.up) {
      reply.Send(vt::ModPathState, support::Format("path to %s up: rtt %.3f ms", s.target,
                                                   std::chrono::duration<double, std::milli>(s.rtt).count()));
    } else {
      reply.Send(vt::ModPathDown, DownSince(s));
    }
  }
}

std::vector<PathSample> Watcher::Samples() const {
  std::vector<PathSample> out;
  for (const PathState& s : States()) {
    if (!s.probed) continue;
    out.push_back(PathSample{
        .target = s.target,
        .up = s.up,
        .rttSeconds = std::chrono::duration<double>(s.rtt).count(),
        .downSinceSeconds = s.up ? 0 : std::chrono::duration<double>(s.downSince.time_since_epoch()).count(),
        .probes = s.probes,
        .failures = s.failures,
    });
  }
  return out;
}

void SetDaemonWatcher(Watcher* w) { daemonWatcher.store(w); }

Watcher* DaemonWatcher() { return daemonWatcher.load(); }

std::unique_ptr<Watcher> StartDaemonWatch(const std::vector<support::Address>& targets, uint32_t interval,
                                          bool nfttrace, std::function<void()> roundEnded) {
  if (targets.empty() || interval == 0) return nullptr;
  auto w = std::make_unique<Watcher>(
      targets, std::chrono::seconds(interval),
      [prober = HostProber(nfttrace)](const std::vector<support::Address>& t) { return ProbeRound(t, prober); },
      std::move(roundEnded));
  SetDaemonWatcher(w.get());
  if (auto started = w->Start(); !started) {
    // Cleared before returning, because w is destroyed on return and the pointer would dangle.
    SetDaemonWatcher(nullptr);
    support::Errorf("watch: off: %s", started.error());
    return nullptr;
  }
  return w;
}

}  // namespace watch
