#include "check/check.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "check/command.h"
#include "support/date.h"
#include "support/logger.h"

namespace check {
namespace {

using namespace std::chrono_literals;

std::atomic<void (*)()> passObserver{nullptr};

// One check's thread for one day. Every pass begins by looking at the
// clock, so a run under way at the deadline ends first and the thread ends
// in its next pass; a deadline already past ends it in its first.
void perCheckTask(Handler* h, TimePoint deadline, Liveness& live, size_t slot) {
  support::Clock& clock = support::GetClock();
  for (;;) {
    live.Beat(slot);
    // The deadline is a wall-clock midnight; the one-second pacing is
    // steady time, so a stepped wall clock cannot stall or rush the polls.
    if (clock.Now() > deadline) return;
    support::SteadyPoint passStart = clock.SteadyNow();
    if (h->IsSleep()) {
      clock.SleepFor(1s);
      continue;
    }
    live.Beat(slot);
    h->Perform();
    live.Beat(slot);
    auto spent = clock.SteadyNow() - passStart;
    if (spent < 1s) clock.SleepFor(1s - spent);
  }
}

}  // namespace

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             support::GetClock().SteadyNow().time_since_epoch())
      .count();
}

Periodic::Periodic(int64_t seconds) : sleep(seconds * 1000000000) {}

bool Periodic::IsSleep() {
  if (sleep == 0) return true;
  int64_t ended = last.load();
  if (ended == 0) return false;
  return SteadyNanos() - ended < sleep;
}

void Periodic::Perform() {
  if (sleep == 0) return;
  uint64_t number;
  {
    std::lock_guard guard(passMu_);
    number = beginPass(false);
  }
  runPass(number);
}

// A caller that came when `seen` passes had begun is served by a pass whose
// `settled` is seen or more: it began after the call, and no reading taken
// before the call can be applied after its own.
void Periodic::PerformFresh() {
  if (sleep == 0) return;
  uint64_t number;
  {
    std::unique_lock guard(passMu_);
    const uint64_t seen = begun_;
    auto served = [&] { return servedUpTo_ > seen; };
    auto mayBegin = [&] {
      return std::none_of(running_.begin(), running_.end(), [&](const Running& r) {
        // One that began before the call, one that may serve it, or another
        // caller's: each is waited for.
        return r.number <= seen || r.settled >= seen || r.fresh;
      });
    };
    waiting_++;
    passEnded_.wait(guard, [&] { return served() || mayBegin(); });
    waiting_--;
    if (served()) return;
    number = beginPass(true);
  }
  runPass(number);
}

size_t Periodic::Waiting() {
  std::lock_guard guard(passMu_);
  return waiting_;
}

uint64_t Periodic::beginPass(bool fresh) {
  uint64_t number = ++begun_;
  uint64_t settled = number - 1;
  for (const Running& r : running_) settled = std::min(settled, r.number - 1);
  running_.push_back({number, settled, fresh});
  return number;
}

void Periodic::runPass(uint64_t number) {
  struct RecordEnd {
    Periodic& p;
    PassStats& stats;
    uint64_t number;
    int64_t start = SteadyNanos();
    ~RecordEnd() {
      int64_t end = SteadyNanos();
      p.last.store(end);
      stats.duration.store(end - start);
      stats.lastEnd.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              support::GetClock().Now().time_since_epoch())
                              .count());
      {
        std::lock_guard guard(p.passMu_);
        auto self = std::find_if(p.running_.begin(), p.running_.end(),
                                 [&](const Running& r) { return r.number == number; });
        p.servedUpTo_ = std::max(p.servedUpTo_, self->settled + 1);
        p.running_.erase(self);
        p.passEnded_.notify_all();
      }
      if (auto observer = passObserver.load()) observer();
    }
  } recordEnd{*this, Stats(), number};
  CommandFailureScope failures(&Stats().commandFailures);
  pass();
}

Liveness::Liveness(size_t tasks) : tasks_(std::min(tasks, kHandlerCount)) { BeatAll(); }

void Liveness::Beat(size_t task) {
  if (task < stamps_.size()) stamps_[task].store(SteadyNanos());
}

void Liveness::BeatAll() {
  int64_t now = SteadyNanos();
  for (auto& stamp : stamps_) stamp.store(now);
}

bool Liveness::Alive(std::chrono::nanoseconds bound) const {
  int64_t now = SteadyNanos();
  for (size_t i = 0; i < tasks_; i++) {
    if (now - stamps_[i].load() >= bound.count()) return false;
  }
  return true;
}

Liveness& SchedulerLiveness() {
  static Liveness live;
  return live;
}

void RunCheck(Handler& h, vt::Reply& reply) {
  CommandFailureScope failures(&h.Stats().commandFailures);
  h.Check(reply);
}

void SetPassObserver(void (*observer)()) { passObserver.store(observer); }

void HandlerInit() { HandlerInit(Registry()); }

void HandlerInit(std::span<Handler* const> handlers) {
  for (Handler* h : handlers) h->Init();
}

namespace {

support::Result<std::thread> DefaultStartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return support::Fail(std::string("cannot start a thread: ") + e.what());
  }
}

std::atomic<ThreadStarter> threadStarter{DefaultStartThread};

}  // namespace

support::Result<std::thread> StartThread(std::function<void()> fn) {
  return threadStarter.load()(std::move(fn));
}

void SetThreadStarter(ThreadStarter starter) {
  threadStarter.store(starter != nullptr ? starter : DefaultStartThread);
}

support::Status Refresh() { return Refresh(Registry()); }

support::Status Refresh(std::span<Handler* const> handlers) {
  support::Trace();
  std::vector<std::thread> runs;
  runs.reserve(handlers.size());
  support::Status status;
  for (Handler* h : handlers) {
    auto t = StartThread([h] { h->PerformFresh(); });
    if (!t) {
      support::Errorln(t.error());
      status = std::unexpected(t.error());
      break;
    }
    runs.push_back(std::move(*t));
  }
  for (std::thread& t : runs) t.join();
  return status;
}

bool Handoff::Send(int v) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !full_ || closed_; });
  if (closed_) return false;
  full_ = true;
  value_ = v;
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
  return taken_ >= mine;
}

std::optional<int> Handoff::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ || closed_; });
  if (!full_) return std::nullopt;
  full_ = false;
  taken_++;
  cv_.notify_all();
  return value_;
}

void Handoff::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void HandlerPerform(TimePoint start, Handoff& dayEnded, Handoff& goOn) {
  HandlerPerform(Registry(), start, dayEnded, goOn);
}

void HandlerPerform(std::span<Handler* const> handlers, TimePoint start, Handoff& dayEnded,
                    Handoff& goOn, Liveness& live) {
  // By the calendar, not by adding 24 hours: the day after a change to or
  // from summer time is 23 or 25 hours long. Taking the next date's
  // midnight rather than the same clock time keeps a deadline that had to
  // move off a skipped midnight from staying off it for good.
  TimePoint deadline = support::NextLocalMidnight(start);
  support::Clock& clock = support::GetClock();
  for (;;) {
    std::vector<std::thread> tasks;
    tasks.reserve(handlers.size());
    std::vector<size_t> waiting(handlers.size());
    for (size_t i = 0; i < handlers.size(); i++) waiting[i] = i;
    for (;;) {
      std::vector<size_t> failed;
      for (size_t i : waiting) {
        Handler* h = handlers[i];
        auto t = StartThread([h, deadline, &live, i] { perCheckTask(h, deadline, live, i); });
        if (t) {
          tasks.push_back(std::move(*t));
        } else {
          support::Errorln(t.error());
          failed.push_back(i);
        }
      }
      waiting.swap(failed);
      if (waiting.empty() || clock.Now() > deadline) break;
      live.BeatAll();
      clock.SleepFor(1s);
    }
    for (std::thread& t : tasks) t.join();

    // Between days no per-check task stamps: the rollover itself, and the
    // Refresh after it, stand for all of them.
    live.BeatAll();
    if (!dayEnded.Send(1)) return;
    if (!goOn.Receive()) return;
    live.BeatAll();
    deadline = support::NextLocalMidnight(deadline);
    // A Refresh that could not start every check has said so in the self
    // log; the per-check threads below run them soon enough.
    (void)Refresh(handlers);
    live.BeatAll();
  }
}

}  // namespace check
