#include "sched/scheduler.h"

#include <chrono>
#include <thread>
#include <vector>

#include "support/thread.h"
#include "support/date.h"
#include "support/logger.h"

namespace sched {
namespace {

using namespace std::chrono_literals;
using check::Handler;
using support::TimePoint;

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

void HandlerInit() { HandlerInit(check::Registry()); }

void HandlerInit(std::span<Handler* const> handlers) {
  for (Handler* h : handlers) h->Init();
}

support::Status Refresh() { return Refresh(check::Registry()); }

support::Status Refresh(std::span<Handler* const> handlers) {
  support::Trace();
  std::vector<std::thread> runs;
  runs.reserve(handlers.size());
  support::Status status;
  for (Handler* h : handlers) {
    auto t = support::StartThread([h] { h->PerformFresh(); });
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

void HandlerPerform(TimePoint start, Handoff& dayEnded, Handoff& goOn) {
  HandlerPerform(check::Registry(), start, dayEnded, goOn);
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
        auto t = support::StartThread([h, deadline, &live, i] { perCheckTask(h, deadline, live, i); });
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
    if (!dayEnded.Send()) return;
    if (!goOn.Receive()) return;
    live.BeatAll();
    deadline = support::NextLocalMidnight(deadline);
    // A Refresh that could not start every check has said so in the self
    // log; the per-check threads below run them soon enough.
    (void)Refresh(handlers);
    live.BeatAll();
  }
}

}  // namespace sched
