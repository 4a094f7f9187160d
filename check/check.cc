#include "check/check.h"

#include <ctime>
#include <thread>
#include <vector>

#include "support/date.h"
#include "support/logger.h"

namespace check {
namespace {

using namespace std::chrono_literals;

// One check's thread for one day. Every pass begins by looking at the
// clock, so a run under way at the deadline ends first and the thread ends
// in its next pass; a deadline already past ends it in its first.
void perCheckTask(Handler* h, TimePoint deadline) {
  support::Clock& clock = support::GetClock();
  for (;;) {
    // The deadline is a wall-clock midnight; the one-second pacing is
    // steady time, so a stepped wall clock cannot stall or rush the polls.
    if (clock.Now() > deadline) return;
    support::SteadyPoint passStart = clock.SteadyNow();
    if (h->IsSleep()) {
      clock.SleepFor(1s);
      continue;
    }
    h->Perform();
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
  {
    std::lock_guard guard(passMu_);
    running_++;
  }
  runPass();
}

void Periodic::PerformOrJoin() {
  if (sleep == 0) return;
  {
    std::unique_lock guard(passMu_);
    if (running_ > 0) {
      const uint64_t seen = ended_;
      passEnded_.wait(guard, [&] { return ended_ != seen; });
      return;
    }
    running_++;
  }
  runPass();
}

void Periodic::runPass() {
  struct RecordEnd {
    Periodic& p;
    ~RecordEnd() {
      p.last.store(SteadyNanos());
      std::lock_guard guard(p.passMu_);
      p.running_--;
      p.ended_++;
      p.passEnded_.notify_all();
    }
  } recordEnd{*this};
  pass();
}

void HandlerInit() { HandlerInit(Registry()); }

void HandlerInit(std::span<Handler* const> handlers) {
  for (Handler* h : handlers) h->Init();
}

void Refresh() { Refresh(Registry()); }

void Refresh(std::span<Handler* const> handlers) {
  support::Trace();
  std::vector<std::thread> runs;
  runs.reserve(handlers.size());
  for (Handler* h : handlers) runs.emplace_back([h] { h->PerformOrJoin(); });
  for (std::thread& t : runs) t.join();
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
                    Handoff& goOn) {
  // By the calendar, not by adding 24 hours: the day after a change to or
  // from summer time is 23 or 25 hours long. Taking the next date's
  // midnight rather than the same clock time keeps a deadline that had to
  // move off a skipped midnight from staying off it for good.
  TimePoint deadline = support::NextLocalMidnight(start);
  for (;;) {
    std::vector<std::thread> tasks;
    tasks.reserve(handlers.size());
    for (Handler* h : handlers) tasks.emplace_back(perCheckTask, h, deadline);
    for (std::thread& t : tasks) t.join();

    if (!dayEnded.Send(1)) return;
    if (!goOn.Receive()) return;
    deadline = support::NextLocalMidnight(deadline);
    Refresh(handlers);
  }
}

}  // namespace check
